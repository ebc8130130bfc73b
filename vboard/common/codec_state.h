#ifndef VBOARD_CODEC_STATE_H
#define VBOARD_CODEC_STATE_H

// The codec's register file, shared by every process that opens the virtual board: a small
// file mapped MAP_SHARED, so that a switch set through the control plugin (amixer, the driver's
// mixer) is heard at once by the PCM plugin of another process. Values are atomics.

#include <cstdint>

namespace vboard
{

enum class ControlKey : uint32_t
{
    CONTROL_PCM_PLAYBACK_VOLUME = 0, // "PCM" playback volume, 2 channels
    CONTROL_PGA_CAPTURE_VOLUME,      // "PGA" capture volume, 2 channels
    CONTROL_LEFT_PGA_MIC3R_SWITCH,   // "Left PGA Mixer Mic3R", 1 channel
    CONTROL_RIGHT_PGA_MIC3R_SWITCH,  // "Right PGA Mixer Mic3R", 1 channel
    CONTROL_HEADPHONE_VOLUME,        // "Headphone" playback volume, 2 channels
    CONTROL_HEADPHONE_SWITCH,        // "Headphone" playback switch, 2 channels
    CONTROL_PGA_CAPTURE_SWITCH,      // "PGA" capture switch, 2 channels
    CONTROL_INPUT_SOURCE,            // "Input Source" enumeration, 1 channel
    CONTROL_KEY_COUNT
};
// The keys keep their prefix and are named without the enum's: vboard::CONTROL_PGA_CAPTURE_VOLUME.
using enum ControlKey;

static constexpr unsigned CODEC_STATE_MAX_CHANNELS = 2;

struct CodecStateFile; // layout private to codec_state.cpp

class CodecState
{
public:
    // Maps the state file, creating it with the codec's reset values when missing.
    // Returns 0 or a negative errno.
    static int Open(const char* path, CodecState** state);
    static void Close(CodecState* state);

    int32_t Get(ControlKey key, unsigned channel) const;
    void Set(ControlKey key, unsigned channel, int32_t value);
    // Number of control writes that reached the codec (failed ones included), for tests.
    uint32_t WriteCount(ControlKey key) const;
    void CountWrite(ControlKey key);

    // The microphone reaches the capture path while either Mic3R switch is on.
    bool MicEnabled() const;

private:
    CodecState() = default;
    CodecStateFile* m_file = nullptr;
    int m_fd = -1;
};

} // namespace vboard

#endif // VBOARD_CODEC_STATE_H
