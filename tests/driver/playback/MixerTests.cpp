// The driver's mixer operations against the virtual codec's controls: what reaches the codec,
// what comes back, the error codes, and the element listing.

#include "codec_state.h"
#include "driver/DriverOnBoard.h"
#include "driver/DriverTestAccess.h"
#include "support/ConsoleCapture.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

using Access = CHWSoundDriverTestAccess;

namespace
{
constexpr uint8_t NO_ERROR = CHWSoundDriver::ERROR_CODE_NO_ERROR;
constexpr uint8_t NO_SUCH_CONTROL = CHWSoundDriver::ERROR_CODE_UNABLE_TO_FIND_CONTROL_ELEMENT;
constexpr uint8_t WRITE_FAILED = CHWSoundDriver::ERROR_CODE_UNABLE_TO_SET_CONTROL_VALUE;

// One row per control. Each MixerControl test runs once for every row, so the tests take names,
// channel counts and accessors from here and hold no control-specific code.
struct ControlCase
{
    const char* control; // the simple mixer's name, as the fault options take it
    vboard::ControlKey key;
    unsigned channels;
    uint8_t (*set)(CHWSoundDriver&, uint8_t);
    uint8_t (*get)(CHWSoundDriver&, uint8_t*);
    uint8_t value;      // set through the driver (not the codec's reset value)
    // Has to fit in a byte, since the getter returns a uint8_t and the test expects it back
    // unchanged. On two-channel rows the value plus one goes to channel 1.
    int32_t codecValue; // put into the codec, then read through the driver
};

// GoogleTest finds this overload by the argument's type and shows the control's name in its
// messages instead of the struct's bytes.
void PrintTo(const ControlCase& c, std::ostream* out)
{
    *out << c.control;
}

// The two values of a row differ (63 and 57 for PCM, 1 and 0 for the switches), so a getter that
// merely repeats the last value set fails.
const ControlCase CONTROLS[] = {
    {"PCM", vboard::CONTROL_PCM_PLAYBACK_VOLUME, 2, Access::SetPlaybackVolume, Access::GetPlaybackVolume, 63, 57},
    {"PGA", vboard::CONTROL_PGA_CAPTURE_VOLUME, 2, Access::SetCaptureVolume, Access::GetCaptureVolume, 77, 12},
    {"Left PGA Mixer Mic3R", vboard::CONTROL_LEFT_PGA_MIC3R_SWITCH, 1, Access::SetLeftSwitch, Access::GetLeftSwitch, 1,
     0},
    {"Right PGA Mixer Mic3R", vboard::CONTROL_RIGHT_PGA_MIC3R_SWITCH, 1, Access::SetRightSwitch, Access::GetRightSwitch,
     1, 0},
};

class Mixer : public DriverOnBoard
{
protected:
    // A test that never called Codec() has no state open, hence the null check. The state is
    // closed before the base class tears down the board whose path it was opened from.
    void TearDown() override
    {
        if (m_state != nullptr)
        {
            vboard::CodecState::Close(m_state);
        }
        DriverOnBoard::TearDown();
    }

    // Opens the codec's state at the first call and keeps that one handle until TearDown. The
    // tests call it only after StartBoard.
    vboard::CodecState& Codec()
    {
        if (m_state == nullptr)
        {
            EXPECT_EQ(0, vboard::CodecState::Open(Board().StatePath().c_str(), &m_state));
        }
        return *m_state;
    }

    // The simple mixer keeps what it loaded; a fresh Initialize loads what the codec holds now.
    void ReloadMixer()
    {
        Driver().Cleanup();
        ASSERT_EQ(NO_ERROR, Driver().Initialize());
    }

private:
    vboard::CodecState* m_state = nullptr;
};

// Separate from Mixer so that the TEST_F cases can share the helpers without needing a parameter.
class MixerControl : public Mixer, public testing::WithParamInterface<ControlCase>
{
};
} // namespace

TEST_P(MixerControl, SetterReachesEveryChannelOfTheCodecAndGetterReadsTheCodec)
{
    const ControlCase& c = GetParam();
    ASSERT_EQ(NO_ERROR, StartBoard());
    // Only the growth of this count is checked below, so the test does not depend on what start-up
    // wrote.
    const uint32_t writesBefore = Codec().WriteCount(c.key);
    // The simple mixer skips a write that changes nothing: start from another value.
    ASSERT_NE(c.value, Codec().Get(c.key, 0));

    ASSERT_EQ(NO_ERROR, c.set(Driver(), c.value));
    for (unsigned channel = 0; channel < c.channels; ++channel)
    {
        EXPECT_EQ(c.value, Codec().Get(c.key, channel)) << "channel " << channel;
    }
    // Exactly one write per channel: two more for PCM and PGA, one more for a switch. A repeated
    // write would leave the right value but fail here.
    EXPECT_EQ(writesBefore + c.channels, Codec().WriteCount(c.key));

    // 0xA5 is 165, a value no row uses, so a getter that reports success without storing anything
    // is noticed.
    uint8_t readBack = 0xA5;
    ASSERT_EQ(NO_ERROR, c.get(Driver(), &readBack));
    EXPECT_EQ(c.value, readBack);

    // Channel 0 is what the getter reports.
    Codec().Set(c.key, 0, c.codecValue);
    if (c.channels == 2)
    {
        // The channels now differ, 57 and 58 for PCM, so reading channel 1 by mistake gives a
        // wrong result.
        Codec().Set(c.key, 1, c.codecValue + 1);
    }
    ReloadMixer();
    readBack = 0xA5;
    ASSERT_EQ(NO_ERROR, c.get(Driver(), &readBack));
    EXPECT_EQ(c.codecValue, readBack);
}

TEST_P(MixerControl, MissingControlIsNoSuchControlAndLeavesTheOutValueAlone)
{
    const ControlCase& c = GetParam();
    // The name is quoted because some control names contain spaces. The board still has to start
    // without the control; the error is due only when the setter or getter is called.
    ASSERT_EQ(NO_ERROR, StartBoard(testsupport::BoardOptions().Ctl(std::string("missing \"") + c.control + "\"\n")));

    EXPECT_EQ(NO_SUCH_CONTROL, c.set(Driver(), c.value));
    uint8_t untouched = 0xA5;
    EXPECT_EQ(NO_SUCH_CONTROL, c.get(Driver(), &untouched));
    EXPECT_EQ(0xA5, untouched);
    EXPECT_EQ(0U, Codec().WriteCount(c.key));
}

TEST_P(MixerControl, FailingWriteStopsAtChannelZero)
{
    const ControlCase& c = GetParam();
    ASSERT_EQ(NO_ERROR, StartBoard(testsupport::BoardOptions().Ctl(std::string("write_fail \"") + c.control + "\"\n")));
    const int32_t before = Codec().Get(c.key, 0);

    // The value has to differ from the current one, or the simple mixer would skip the write and
    // nothing could fail: a codec at 0 is sent 1, any other value is sent 0.
    EXPECT_EQ(WRITE_FAILED, c.set(Driver(), static_cast<uint8_t>(before == 0 ? 1 : 0)));
    // The refused write is counted as well, so 1 means that channel 0 was tried and nothing after
    // it.
    EXPECT_EQ(1U, Codec().WriteCount(c.key)) << "channel 1 was tried after channel 0 failed";
    EXPECT_EQ(before, Codec().Get(c.key, 0));
}

INSTANTIATE_TEST_SUITE_P(Controls, MixerControl, testing::ValuesIn(CONTROLS),
                         [](const testing::TestParamInfo<ControlCase>& param) {
                             std::string name = param.param.control;
                             // GoogleTest does not accept spaces in test names: "Left PGA Mixer
                             // Mic3R" becomes "LeftPGAMixerMic3R".
                             std::erase(name, ' ');
                             return name;
                         });

TEST_F(Mixer, ValueWiderThanAByteReadsBackAsItsLowByte)
{
    // The raised maximum puts 300, which does not fit in a byte, within the controls' range.
    ASSERT_EQ(NO_ERROR, StartBoard(testsupport::BoardOptions().Ctl("volume_max 511\n")));
    const vboard::ControlKey keys[] = {vboard::CONTROL_PCM_PLAYBACK_VOLUME, vboard::CONTROL_PGA_CAPTURE_VOLUME};
    for (const vboard::ControlKey key : keys)
    {
        Codec().Set(key, 0, 300);
        Codec().Set(key, 1, 300);
    }
    ReloadMixer();

    uint8_t playback = 0;
    uint8_t capture = 0;
    ASSERT_EQ(NO_ERROR, Access::GetPlaybackVolume(Driver(), &playback));
    ASSERT_EQ(NO_ERROR, Access::GetCaptureVolume(Driver(), &capture));
    // 300 is 256 + 44, so 44 is left in the low byte.
    EXPECT_EQ(44, playback);
    EXPECT_EQ(44, capture);
}

// ---------------------------------------------------------------------------------------------
// Element listing

namespace
{
// The listing the driver should print: the simple mixer's elements in the mixer's order,
// numbered by an 8-bit counter.
std::string ExpectedListing(snd_mixer_t* mixer, size_t* count)
{
    std::string text;
    unsigned number = 0;
    *count = 0;
    for (snd_mixer_elem_t* element = snd_mixer_first_elem(mixer); element != nullptr;
         element = snd_mixer_elem_next(element))
    {
        // The 256th element is number 255 and the one after it is number 0, while the count
        // returned to the caller goes on without wrapping.
        text += "Element " + std::to_string(number % 256) + " name: " + snd_mixer_selem_get_name(element) + "\r\n";
        ++number;
        ++*count;
    }
    return text;
}

class MixerListing : public Mixer
{
protected:
    // Prints the listing and returns what the console got from it.
    std::string Print(const std::string& filename)
    {
        // The console text accumulates, so everything before this offset, such as start-up output,
        // is cut from the result.
        const size_t before = Console().Text().size();
        Access::PrintControlElements(Driver(), filename.c_str());
        return Console().Text().substr(before);
    }
};
} // namespace

TEST_F(MixerListing, NumberingWrapsAfter255OnTheConsoleAndInTheFile)
{
    ASSERT_EQ(NO_ERROR, StartBoard(testsupport::BoardOptions().Ctl("extra_controls 300\n")));
    size_t count = 0;
    const std::string expected = ExpectedListing(Access::Mixer(Driver()), &count);
    ASSERT_GE(count, 300U);
    // The element after number 255 is number 0 again.
    ASSERT_NE(std::string::npos, expected.find("Element 255 name: "));
    // The search begins at element 255, so it finds the second number 0 and not the one that opens
    // the listing.
    const size_t wrapped = expected.find("\r\nElement 0 name: ", expected.find("Element 255 name: "));
    ASSERT_NE(std::string::npos, wrapped);
    EXPECT_EQ(std::string::npos, expected.find("Element 256"));
    EXPECT_NE(std::string::npos, expected.find(" name: Extra 300\r\n"));

    const std::string path = Board().Dir() + "/elements.txt";
    EXPECT_EQ(expected, Print(path));
    EXPECT_EQ(expected, testsupport::ReadTextFile(path));
    struct stat info
    {
    };
    ASSERT_EQ(0, stat(path.c_str(), &info));
    // Only the owner may read or write the file; the mask drops the file type bits from st_mode.
    EXPECT_EQ(0600U, info.st_mode & 0777U);
}

TEST_F(MixerListing, ExistingLongerFileIsTruncated)
{
    ASSERT_EQ(NO_ERROR, StartBoard());
    size_t count = 0;
    const std::string expected = ExpectedListing(Access::Mixer(Driver()), &count);
    const std::string path = Board().Dir() + "/elements.txt";
    // The old content is three times the listing's length, so a file opened without truncation
    // would keep a tail of x characters.
    testsupport::WriteTextFile(path, std::string(expected.size() * 3, 'x'));

    EXPECT_EQ(expected, Print(path));
    EXPECT_EQ(expected, testsupport::ReadTextFile(path));
}

TEST_F(MixerListing, EmptyNameListsOnTheConsoleOnly)
{
    ASSERT_EQ(NO_ERROR, StartBoard());
    size_t count = 0;
    const std::string expected = ExpectedListing(Access::Mixer(Driver()), &count);
    // With no elements the comparison below would hold even if nothing were printed.
    ASSERT_GT(count, 0U);
    EXPECT_EQ(expected, Print(""));
}

TEST_F(MixerListing, UnopenableFileIsReportedThenTheConsoleListingFollows)
{
    ASSERT_EQ(NO_ERROR, StartBoard());
    size_t count = 0;
    const std::string expected = ExpectedListing(Access::Mixer(Driver()), &count);
    const std::string path = Board().Dir() + "/no-such-folder/elements.txt";

    // The folder does not exist, so the open fails. The error line comes once, ahead of a complete
    // listing, so a file failure must not cut the console output short.
    EXPECT_EQ("Error opening mixer control elements text file\r\n" + expected, Print(path));
    EXPECT_FALSE(testsupport::FileExists(path));
}
