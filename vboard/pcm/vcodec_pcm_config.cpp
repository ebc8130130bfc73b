#include "vcodec_pcm_config.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace vboard
{
namespace
{
int GetString(snd_config_t* node, const char* id, std::string& value)
{
    const char* text = nullptr;
    if (snd_config_get_string(node, &text) < 0 || text == nullptr)
    {
        SNDERR("vcodec: field %s must be a string", id);
        return -EINVAL;
    }
    value = text;
    return 0;
}

int GetBool(snd_config_t* node, const char* id, bool& value)
{
    const int result = snd_config_get_bool(node);
    if (result < 0)
    {
        SNDERR("vcodec: field %s must be a boolean", id);
        return -EINVAL;
    }
    value = result != 0;
    return 0;
}

int GetNumber(snd_config_t* node, const char* id, double low, double high, double& value)
{
    if (snd_config_get_ireal(node, &value) < 0 || !std::isfinite(value) || value < low || value > high)
    {
        SNDERR("vcodec: field %s must be a number in [%g, %g]", id, low, high);
        return -EINVAL;
    }
    return 0;
}

int GetInteger(snd_config_t* node, const char* id, long low, long high, long& value)
{
    if (snd_config_get_integer(node, &value) < 0 || value < low || value > high)
    {
        SNDERR("vcodec: field %s must be an integer in [%ld, %ld]", id, low, high);
        return -EINVAL;
    }
    return 0;
}

int GetMic(snd_config_t* node, const char* id, MicKind& kind)
{
    std::string name;
    const int result = GetString(node, id, name);
    if (result < 0)
    {
        return result;
    }
    static const struct
    {
        const char* name;
        MicKind kind;
    } KINDS[] = {{"silence", MicKind::SILENCE}, {"sine", MicKind::SINE}, {"wav", MicKind::WAV}, {"ramp", MicKind::RAMP}};
    for (const auto& entry : KINDS)
    {
        if (name == entry.name)
        {
            kind = entry.kind;
            return 0;
        }
    }
    SNDERR("vcodec: mic \"%s\" is none of silence, sine, wav, ramp", name.c_str());
    return -EINVAL;
}

int GetResume(snd_config_t* node, const char* id, VcodecPcmConfig& config)
{
    std::string value;
    const int result = GetString(node, id, value);
    if (result < 0)
    {
        return result;
    }
    if (value != "ok" && value != "fail")
    {
        SNDERR("vcodec: resume \"%s\" is neither ok nor fail", value.c_str());
        return -EINVAL;
    }
    config.playback.resumeOk = config.capture.resumeOk = value == "ok";
    return 0;
}

int ParseField(snd_config_t* node, const char* id, VcodecPcmConfig& config)
{
    static constexpr long MAX_MS = 3600L * 1000;
    long integer = 0;
    int result = 0;
    auto setMs = [&](int64_t& field) {
        result = GetInteger(node, id, 0, MAX_MS, integer);
        field = integer;
        return result;
    };
    auto setShort = [&](uint32_t& field) {
        result = GetInteger(node, id, 1, 100000, integer);
        field = static_cast<uint32_t>(integer);
        return result;
    };
    const std::string name = id;
    if (name == "state")
        return GetString(node, id, config.statePath);
    if (name == "sink")
        return GetString(node, id, config.sinkPath);
    if (name == "events")
        return GetString(node, id, config.eventsPath);
    if (name == "mic")
        return GetMic(node, id, config.mic.kind);
    if (name == "mic_freq")
        return GetNumber(node, id, 0.001, 23999.0, config.mic.freq);
    if (name == "mic_level")
        return GetNumber(node, id, -200.0, 0.0, config.mic.levelDb);
    if (name == "mic_file")
        return GetString(node, id, config.mic.file);
    if (name == "acoustic_delay")
    {
        result = GetInteger(node, id, 0, 48000, integer);
        config.acousticDelay = integer;
        return result;
    }
    if (name == "refuse_rate")
        return GetBool(node, id, config.refuseRate);
    if (name == "refuse_period")
        return GetBool(node, id, config.refusePeriod);
    if (name == "refuse_buffer")
        return GetBool(node, id, config.refuseBuffer);
    if (name == "poll_fds")
    {
        result = GetInteger(node, id, 1, 2, integer);
        config.pollFds = static_cast<unsigned>(integer);
        return result;
    }
    if (name == "capture_open_fail")
        return GetBool(node, id, config.captureOpenFail);
    if (name == "playback_xrun_ms")
        return setMs(config.playback.xrunMs);
    if (name == "capture_xrun_ms")
        return setMs(config.capture.xrunMs);
    if (name == "playback_suspend_ms")
        return setMs(config.playback.suspendMs);
    if (name == "capture_suspend_ms")
        return setMs(config.capture.suspendMs);
    if (name == "resume")
        return GetResume(node, id, config);
    if (name == "playback_short")
        return setShort(config.playback.shortFrames);
    if (name == "capture_short")
        return setShort(config.capture.shortFrames);
    if (name == "playback_dead_ms")
        return setMs(config.playback.deadMs);
    if (name == "capture_dead_ms")
        return setMs(config.capture.deadMs);
    SNDERR("vcodec: unknown field %s", id);
    return -EINVAL;
}
} // namespace

int ParseVcodecPcmConfig(snd_config_t* conf, VcodecPcmConfig& config)
{
    snd_config_iterator_t it;
    snd_config_iterator_t next;
    snd_config_for_each(it, next, conf)
    {
        snd_config_t* node = snd_config_iterator_entry(it);
        const char* id = nullptr;
        if (snd_config_get_id(node, &id) < 0 || id == nullptr)
        {
            continue;
        }
        if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0)
        {
            continue;
        }
        const int result = ParseField(node, id, config);
        if (result < 0)
        {
            return result;
        }
    }
    if (config.mic.kind == MicKind::WAV && config.mic.file.empty())
    {
        SNDERR("vcodec: mic \"wav\" needs mic_file");
        return -EINVAL;
    }
    return 0;
}

} // namespace vboard
