/*
 * Compares GetErrorCodeString with a separate table of the expected texts, in which a text's
 * position is its code. One test walks through every value a uint8_t can hold, the other ties
 * named constants to their texts, so a renumbered constant is noticed even when the table still
 * matches. Constructing a driver is enough for this; Initialize is not called.
 */
#include "HW/HWSoundDriver.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// The texts a user sees for each driver error code, in code order.
const char* const EXPECTED_TEXTS[] = {
    "No Error",
    "Unable to fill parms",
    "Unable to set access type",
    "Unable to set format",
    "Unable to set sample rate",
    "Unable to set number of channels",
    "Unable to set buffer time",
    "Unable to set buffer size",
    "Unable to set period time",
    "Unable to set period size",
    "Unable to set parameters",
    "Unable to open playback device",
    "Unable to open capture device",
    "Unable to open mixer device",
    "Write error",
    "Not all frames written",
    "Read error",
    "Not all frames read",
    "Too many poll descriptors",
    "Unable to get poll descriptors",
    "Unable to start capture",
    "Unable to open capture file",
    "Unable to recover",
    "Underrun unknown state",
    "Unable to attach mixer",
    "Unable to register mixer",
    "Unable to load mixer",
    "Unable to find control element",
    "Unable to get control value",
    "Unable to set control value",
    "Unable to create capture file mutex",
};
constexpr unsigned KNOWN_CODES = sizeof(EXPECTED_TEXTS) / sizeof(EXPECTED_TEXTS[0]);
} // namespace

TEST(ErrorCodeString, EveryCodeHasItsTextAndAllOthersAreUnknown)
{
    // Adding or removing a text stops the build here until the number is changed deliberately; the
    // known codes run from 0 to 30.
    static_assert(KNOWN_CODES == 31);
    CHWSoundDriver driver;
    // The counter is wider than uint8_t on purpose: a uint8_t would wrap from 255 to 0 and the
    // loop would never end.
    for (unsigned code = 0; code < 256; ++code)
    {
        // The table is indexed only below KNOWN_CODES: code 30 gives the mutex text, code 31
        // already expects "Unknown error".
        const std::string expected = code < KNOWN_CODES ? EXPECTED_TEXTS[code] : "Unknown error";
        EXPECT_EQ(expected, driver.GetErrorCodeString(static_cast<uint8_t>(code))) << "code " << code;
    }
}

TEST(ErrorCodeString, NamedCodesMatchTheirTexts)
{
    CHWSoundDriver driver;
    // The maximum is one past the last real code, so it has no text of its own, as the last check
    // confirms.
    EXPECT_EQ(31, CHWSoundDriver::ERROR_CODE_MAX_VALUE);
    EXPECT_EQ("Unable to open playback device",
              driver.GetErrorCodeString(CHWSoundDriver::ERROR_CODE_UNABLE_TO_OPEN_PLAYBACK_DEVICE));
    EXPECT_EQ("Unable to attach mixer", driver.GetErrorCodeString(CHWSoundDriver::ERROR_CODE_UNABLE_TO_ATTACH_MIXER));
    EXPECT_EQ("Unable to create capture file mutex",
              driver.GetErrorCodeString(CHWSoundDriver::ERROR_CODE_UNABLE_TO_CREATE_CAPTURE_FILE_MUTEX));
    EXPECT_EQ("Unknown error", driver.GetErrorCodeString(CHWSoundDriver::ERROR_CODE_MAX_VALUE));
}
