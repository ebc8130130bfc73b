/*
 * Turns a control definition into a VcodecCtlConfig. ReadFields passes the fields to ParseField,
 * which matches the name and stores the checked value, and the required state path is tested once
 * the walk is over.
 */
#include "vcodec_ctl_config.h"

#include "config_fields.h"

#include <cerrno>
#include <string_view>

namespace vboard
{
namespace
{
constexpr long EXTRA_CONTROLS_MAX = 4096;
constexpr long VOLUME_MAX_LIMIT = 1L << 20;

int ParseField(snd_config_t* node, const char* field, VcodecCtlConfig& config)
{
    CodecControlOptions& controls = config.controls;
    const std::string_view name = field;
    long integer = 0;
    int result = 0;
    if (name == "state")
    {
        return ReadString(node, field, config.statePath);
    }
    if (name == "open_fail")
    {
        return ReadBool(node, field, controls.openFail);
    }
    if (name == "missing")
    {
        return ReadStrings(node, field, controls.missing);
    }
    if (name == "write_fail")
    {
        return ReadStrings(node, field, controls.writeFail);
    }
    if (name == "extra_controls")
    {
        result = ReadInteger(node, field, 0, EXTRA_CONTROLS_MAX, integer);
        // A rejected value leaves integer at 0, so 0 is stored, but the negative result makes the
        // whole parse fail.
        controls.extraControls = static_cast<unsigned>(integer);
        return result;
    }
    if (name == "volume_max")
    {
        // The range starts at 1 because a volumeMax of 0 stands for the codec's own range; the
        // upper limit, 1048576, fits int32_t.
        result = ReadInteger(node, field, 1, VOLUME_MAX_LIMIT, integer);
        controls.volumeMax = static_cast<int32_t>(integer);
        return result;
    }
    return UnknownField(field);
}
} // namespace

int ParseVcodecCtlConfig(snd_config_t* conf, VcodecCtlConfig& config)
{
    const int result =
        ReadFields(conf, [&config](snd_config_t* node, const char* field) { return ParseField(node, field, config); });
    if (result < 0)
    {
        return result;
    }
    // Fields may come in any order, so a missing path shows only after all have been read.
    if (config.statePath.empty())
    {
        SNDERR("vcodec: field state (the codec state file) is required");
        return -EINVAL;
    }
    return 0;
}

} // namespace vboard
