/*
 * Turns a PCM definition in ALSA's configuration tree into a VcodecPcmConfig, checking ranges and
 * the rules that tie fields together. Control goes from ParseVcodecPcmConfig through ReadFields to
 * ParseField, which matches one field name and stores its value. Clock and realism settings also
 * leave marks in an ImperfectionFields, because their defaults depend on whether the definition
 * gave them. Those defaults, the ppb conversion and the cross-field checks come after the whole
 * definition is read, so the order of fields in it does not matter.
 */
#include "vcodec_pcm_config.h"

#include "config_fields.h"

#include <cerrno>
#include <cmath>
#include <iterator>
#include <string_view>
#include <utility>

namespace vboard
{
namespace
{
// One hour, 3,600,000 ms, which fits even a 32-bit long.
constexpr long MAX_MS = 3600L * 1000;
// One percent either way; after the conversion to ppb the largest magnitude is 10,000,000.
constexpr double MAX_PPM = 10000.0;
constexpr long MAX_JITTER_US = 20000;

// What clock_ppm set, and whether a stream's own field did (it wins, wherever it stands).
// A real codec, unless the definition says `codec "ideal"`: its crystal a little off
// CLOCK_MONOTONIC, interrupts a little late, a DMA pointer that moves a period at a time, and
// timestamps only when the client asks for them. Each field set in the definition wins.
constexpr double REAL_CODEC_PPM = 30.0;
constexpr int64_t REAL_CODEC_JITTER_US = 250;

// The codec's imperfections as the definition gives them, applied once all fields are read.
struct ImperfectionFields
{
    bool ideal = false;
    double common = 0.0;
    double playback = 0.0;
    double capture = 0.0;
    // The Set flags are needed because a value alone cannot show whether it was given: `clock_ppm
    // 0` must stay 0 on a real codec, not turn into the 30 ppm default.
    bool commonSet = false;
    bool playbackSet = false;
    bool captureSet = false;
    bool timestampsSet = false;
    bool stepSet = false;
    bool jitterSet = false;
};

// The index found by ReadChoice follows the order of NAMES, so reordering the names flips the
// meaning. On an error the output keeps its earlier value; the other choice readers below work the
// same way.
int ReadCodec(snd_config_t* node, const char* field, bool& ideal)
{
    static constexpr const char* NAMES[] = {"real", "ideal"};
    size_t index = 0;
    const int result = ReadChoice(node, field, NAMES, index);
    if (result == 0)
    {
        ideal = index == 1;
    }
    return result;
}

int ReadPositionStep(snd_config_t* node, const char* field, bool& periodStep)
{
    static constexpr const char* NAMES[] = {"frame", "period"};
    size_t index = 0;
    const int result = ReadChoice(node, field, NAMES, index);
    if (result == 0)
    {
        periodStep = index == 1;
    }
    return result;
}

int ReadMic(snd_config_t* node, const char* field, MicKind& kind)
{
    static constexpr const char* NAMES[] = {"silence", "sine", "wav", "ramp"};
    static constexpr MicKind KINDS[] = {MicKind::SILENCE, MicKind::SINE, MicKind::WAV, MicKind::RAMP};
    // Catches a name added without its kind, or the reverse, but not a wrong order: the two arrays
    // must be kept in step by hand.
    static_assert(std::size(NAMES) == std::size(KINDS));
    size_t index = 0;
    const int result = ReadChoice(node, field, NAMES, index);
    if (result == 0)
    {
        kind = KINDS[index];
    }
    return result;
}

int ReadResume(snd_config_t* node, const char* field, VcodecPcmConfig& config)
{
    static constexpr const char* NAMES[] = {"ok", "fail"};
    size_t index = 0;
    const int result = ReadChoice(node, field, NAMES, index);
    if (result == 0)
    {
        // One field governs both directions; there is no separate resume setting per stream.
        config.playback.resumeOk = config.capture.resumeOk = index == 0;
    }
    return result;
}

int ReadLink(snd_config_t* node, const char* field, bool& refuse)
{
    static constexpr const char* NAMES[] = {"accept", "refuse"};
    size_t index = 0;
    const int result = ReadChoice(node, field, NAMES, index);
    if (result == 0)
    {
        refuse = index == 1;
    }
    return result;
}

int ReadTimestamps(snd_config_t* node, const char* field, VcodecPcmConfig& config)
{
    static constexpr const char* NAMES[] = {"always", "kernel"};
    size_t index = 0;
    const int result = ReadChoice(node, field, NAMES, index);
    if (result == 0)
    {
        config.kernelTimestamps = index == 1;
    }
    return result;
}

// Handles one field: the first matching name reads the value and returns that reader's result, and
// a name that matches nothing ends in UnknownField. The Set flags go up before the value is read,
// so they say that the field was present, not that it was valid.
int ParseField(snd_config_t* node, const char* field, VcodecPcmConfig& config, ImperfectionFields& clock)
{
    long integer = 0;
    int result = 0;
    // Stores the number without looking at the result, so the target means something only when the
    // returned result is a success. Zero is in range and counts as a real time, not as "off".
    auto readMs = [&](int64_t& value) {
        result = ReadInteger(node, field, 0, MAX_MS, integer);
        value = integer;
        return result;
    };
    // A short transfer must be at least one frame and less than the longest period. This bound
    // ignores refuse_period, which may not have been read yet; CheckFaults applies the tighter
    // limit later.
    auto readShort = [&](uint32_t& value) {
        result = ReadInteger(node, field, 1, MAX_PERIOD_FRAMES - 1, integer);
        value = static_cast<uint32_t>(integer);
        return result;
    };
    const std::string_view name = field;
    if (name == "state")
    {
        return ReadString(node, field, config.statePath);
    }
    if (name == "sink")
    {
        return ReadString(node, field, config.sinkPath);
    }
    if (name == "events")
    {
        return ReadString(node, field, config.eventsPath);
    }
    if (name == "mic")
    {
        return ReadMic(node, field, config.mic.kind);
    }
    if (name == "mic_freq")
    {
        return ReadNumber(node, field, 0.001, 23999.0, config.mic.freq);
    }
    if (name == "mic_level")
    {
        return ReadNumber(node, field, -200.0, 0.0, config.mic.levelDb);
    }
    if (name == "mic_file")
    {
        return ReadString(node, field, config.mic.file);
    }
    if (name == "acoustic_delay")
    {
        // Zero is a valid delay and still opens the speaker-to-microphone path; CheckFaults takes
        // a negative delay as no path.
        result = ReadInteger(node, field, 0, 48000, integer);
        config.acoustic.delay = integer;
        return result;
    }
    if (name == "acoustic_gain_db")
    {
        // emplace() fills the optional before the read, so CheckFaults can tell a given 0 dB from
        // a gain that was never mentioned.
        return ReadNumber(node, field, -60.0, 20.0, config.acoustic.gainDb.emplace());
    }
    if (name == "acoustic_h2_db")
    {
        return ReadNumber(node, field, -120.0, 0.0, config.acoustic.h2Db.emplace());
    }
    if (name == "acoustic_h3_db")
    {
        return ReadNumber(node, field, -120.0, 0.0, config.acoustic.h3Db.emplace());
    }
    if (name == "acoustic_noise_dbfs")
    {
        // Unlike the gain and the harmonics, noise is not tied to acoustic_delay in CheckFaults,
        // so it may be given alone.
        return ReadNumber(node, field, -140.0, 0.0, config.acoustic.noiseDbfs.emplace());
    }
    if (name == "refuse_rate")
    {
        return ReadBool(node, field, config.refuseRate);
    }
    if (name == "refuse_period")
    {
        return ReadBool(node, field, config.refusePeriod);
    }
    if (name == "refuse_buffer")
    {
        return ReadBool(node, field, config.refuseBuffer);
    }
    if (name == "poll_fds")
    {
        result = ReadInteger(node, field, 1, 2, integer);
        config.pollFds = static_cast<unsigned>(integer);
        return result;
    }
    if (name == "capture_open_fail")
    {
        return ReadBool(node, field, config.captureOpenFail);
    }
    if (name == "link")
    {
        return ReadLink(node, field, config.refuseLink);
    }
    if (name == "codec")
    {
        // Only records the choice; the defaults it governs are filled in by ParseVcodecPcmConfig
        // once every field is known.
        return ReadCodec(node, field, clock.ideal);
    }
    if (name == "timestamps")
    {
        clock.timestampsSet = true;
        return ReadTimestamps(node, field, config);
    }
    if (name == "position_step")
    {
        clock.stepSet = true;
        return ReadPositionStep(node, field, config.periodStep);
    }
    if (name == "clock_ppm")
    {
        clock.commonSet = true;
        // Kept apart from the config because it is only a fallback for a stream without its own
        // clock field.
        return ReadNumber(node, field, -MAX_PPM, MAX_PPM, clock.common);
    }
    if (name == "playback_clock_ppm")
    {
        clock.playbackSet = true;
        return ReadNumber(node, field, -MAX_PPM, MAX_PPM, clock.playback);
    }
    if (name == "capture_clock_ppm")
    {
        clock.captureSet = true;
        return ReadNumber(node, field, -MAX_PPM, MAX_PPM, clock.capture);
    }
    if (name == "wakeup_jitter_us")
    {
        clock.jitterSet = true;
        result = ReadInteger(node, field, 0, MAX_JITTER_US, integer);
        config.wakeupJitterUs = integer;
        return result;
    }
    if (name == "playback_xrun_ms")
    {
        return readMs(config.playback.xrunMs);
    }
    if (name == "capture_xrun_ms")
    {
        return readMs(config.capture.xrunMs);
    }
    if (name == "playback_suspend_ms")
    {
        return readMs(config.playback.suspendMs);
    }
    if (name == "capture_suspend_ms")
    {
        return readMs(config.capture.suspendMs);
    }
    if (name == "resume")
    {
        return ReadResume(node, field, config);
    }
    if (name == "playback_short")
    {
        return readShort(config.playback.shortFrames);
    }
    if (name == "capture_short")
    {
        return readShort(config.capture.shortFrames);
    }
    if (name == "playback_short_ms")
    {
        return readMs(config.playback.shortMs);
    }
    if (name == "capture_short_ms")
    {
        return readMs(config.capture.shortMs);
    }
    if (name == "playback_dead_ms")
    {
        return readMs(config.playback.deadMs);
    }
    if (name == "capture_dead_ms")
    {
        return readMs(config.capture.deadMs);
    }
    if (name == "playback_clock_stop_ms")
    {
        return readMs(config.playback.clockStopMs);
    }
    if (name == "capture_clock_stop_ms")
    {
        return readMs(config.capture.clockStopMs);
    }
    if (name == "clock_stop_len_ms")
    {
        result = ReadInteger(node, field, 0, MAX_MS, integer);
        config.playback.clockStopLenMs = config.capture.clockStopLenMs = integer;
        return result;
    }
    if (name == "fault_every_ms")
    {
        // Starts at 1, unlike the readMs fields, so an interval of zero is refused.
        result = ReadInteger(node, field, 1, MAX_MS, integer);
        config.playback.randomEveryMs = config.capture.randomEveryMs = integer;
        return result;
    }
    if (name == "fault_seed")
    {
        // The limit is the largest 32-bit signed value, so it fits long on every platform. Both
        // streams and the acoustic path get the same seed.
        result = ReadInteger(node, field, 0, 2147483647L, integer);
        config.playback.randomSeed = config.capture.randomSeed = static_cast<uint64_t>(integer);
        config.acoustic.seed = static_cast<uint64_t>(integer);
        return result;
    }
    if (name == "capture_drop_block_ms")
    {
        return readMs(config.capture.dropBlockMs);
    }
    if (name == "capture_repeat_block_ms")
    {
        return readMs(config.capture.repeatBlockMs);
    }
    if (name == "capture_dropout_ms")
    {
        return readMs(config.capture.dropoutMs);
    }
    if (name == "capture_dropout_len_ms")
    {
        // At least 1, since CheckFaults reads a length of zero or less as not given.
        result = ReadInteger(node, field, 1, MAX_MS, integer);
        config.capture.dropoutLenMs = integer;
        return result;
    }
    return UnknownField(field);
}
// The fields that make sense only with another, or only below the longest period.
int CheckFaults(const VcodecPcmConfig& config)
{
    const AcousticOptions& air = config.acoustic;
    // Names the first acoustic field that has no path to act on, or null if all is well. With gain
    // and h2 set but no delay, the error mentions only acoustic_gain_db.
    const char* const withoutPath = air.delay >= 0 ? nullptr
                                    : air.gainDb   ? "acoustic_gain_db"
                                    : air.h2Db     ? "acoustic_h2_db"
                                    : air.h3Db     ? "acoustic_h3_db"
                                                   : nullptr;
    if (withoutPath != nullptr)
    {
        SNDERR("vcodec: %s needs acoustic_delay (the speaker is not heard without it)", withoutPath);
        return -EINVAL;
    }
    // A start time of 0 counts as set and needs a length too. A length without a start time is
    // accepted.
    if (config.capture.dropoutMs >= 0 && config.capture.dropoutLenMs <= 0)
    {
        SNDERR("vcodec: capture_dropout_ms needs capture_dropout_len_ms");
        return -EINVAL;
    }
    // A short transfer cuts a period: it needs a period longer than itself (snd_pcm_hw_params
    // checks the one chosen).
    const uint32_t longest = config.refusePeriod ? MAX_POWER_OF_TWO_PERIOD_FRAMES : MAX_PERIOD_FRAMES;
    for (const auto& [field, frames] : {std::pair {"playback_short", config.playback.shortFrames},
                                        std::pair {"capture_short", config.capture.shortFrames}})
    {
        // Equality is refused as well, because a transfer as long as the longest period cuts
        // nothing. With refuse_period set, a value that passed readShort can still fail here
        // against the power-of-two limit.
        if (frames >= longest)
        {
            SNDERR("vcodec: %s %u cuts no period: the longest is %u frames", field, frames, longest);
            return -EINVAL;
        }
    }
    return 0;
}
} // namespace

// Returns a negative error from the first step that fails, or the result of CheckFaults. Fields
// are written straight into config as they are read, so after an error it may be partly filled and
// should not be used.
int ParseVcodecPcmConfig(snd_config_t* conf, VcodecPcmConfig& config)
{
    ImperfectionFields clock;
    const int result = ReadFields(conf, [&config, &clock](snd_config_t* node, const char* field) {
        return ParseField(node, field, config, clock);
    });
    if (result < 0)
    {
        return result;
    }
    // An ideal codec skips this block: its common clock error stays at clock_ppm or 0, and the
    // other three settings keep what config already held unless a field changed them.
    if (!clock.ideal)
    {
        clock.common = clock.commonSet ? clock.common : REAL_CODEC_PPM;
        config.kernelTimestamps = clock.timestampsSet ? config.kernelTimestamps : true;
        config.periodStep = clock.stepSet ? config.periodStep : true;
        config.wakeupJitterUs = clock.jitterSet ? config.wakeupJitterUs : REAL_CODEC_JITTER_US;
    }
    // Each stream's own field beats the common one, then ppm becomes whole ppb. A real codec with
    // only `playback_clock_ppm -12.5` gets -12500 for playback and 30000 for capture. This must
    // follow the block above, which may replace clock.common.
    config.playbackPpb = std::llround((clock.playbackSet ? clock.playback : clock.common) * 1000.0);
    config.capturePpb = std::llround((clock.captureSet ? clock.capture : clock.common) * 1000.0);
    // Checked only now because mic_file may stand after mic in the definition. A mic_file given
    // with another kind of mic is not an error.
    if (config.mic.kind == MicKind::WAV && config.mic.file.empty())
    {
        SNDERR("vcodec: mic \"wav\" needs mic_file");
        return -EINVAL;
    }
    return CheckFaults(config);
}

} // namespace vboard
