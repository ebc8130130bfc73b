#ifndef VBOARD_VCODEC_CTL_CONFIG_H
#define VBOARD_VCODEC_CTL_CONFIG_H

// The fields of a "type vcodec" control definition.

#include "codec_controls.h"

#include <alsa/asoundlib.h>

#include <string>

namespace vboard
{

struct VcodecCtlConfig
{
    std::string statePath;        // state: the codec's register file (required)
    CodecControlOptions controls; // open_fail, missing, write_fail, extra_controls, volume_max
};

// Reads the definition; an unknown field or a bad value is an SNDERR and -EINVAL.
int ParseVcodecCtlConfig(snd_config_t* conf, VcodecCtlConfig& config);

} // namespace vboard

#endif // VBOARD_VCODEC_CTL_CONFIG_H
