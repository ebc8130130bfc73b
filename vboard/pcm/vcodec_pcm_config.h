#ifndef VBOARD_VCODEC_PCM_CONFIG_H
#define VBOARD_VCODEC_PCM_CONFIG_H

// The fields of a "type vcodec" PCM definition.

#include "acoustic_path.h"
#include "codec_stream.h"
#include "mic_source.h"

#include <alsa/asoundlib.h>

#include <string>

namespace vboard
{

// The longest period the codec offers, and with refuse_period (powers of two only).
constexpr uint32_t MAX_PERIOD_FRAMES = 24000;
constexpr uint32_t MAX_POWER_OF_TWO_PERIOD_FRAMES = 8192;

struct VcodecPcmConfig
{
    std::string statePath;        // state: the codec's register file (mic switches); empty: mic always on
    std::string sinkPath;         // sink: the speaker recording; empty: none
    std::string eventsPath;       // events: the stream event log, appended to; empty: none
    MicOptions mic;               // mic, mic_freq, mic_level, mic_file
    AcousticOptions acoustic;     // acoustic_delay, _gain_db, _h2_db, _h3_db, _noise_dbfs; fault_seed
    bool refuseRate = false;      // refuse_rate: no 48000 Hz
    bool refusePeriod = false;    // refuse_period: no period of 240 frames
    bool refuseBuffer = false;    // refuse_buffer: no buffer of 480 frames
    unsigned pollFds = 1;         // poll_fds: 1 or 2
    bool captureOpenFail = false; // capture_open_fail
    bool refuseLink = false;      // link: "refuse" (true), snd_pcm_link answers -EINVAL; or "accept"
    // codec: "real" (default) gives the fields below a real codec's values where the definition
    // leaves them out, "ideal" an ideal codec's (the values the fields show here).
    // timestamps: "kernel" fills the status time and snd_pcm_htimestamp only when the software
    // parameters ask for timestamps (as a kernel device); "always" (false) fills them always
    bool kernelTimestamps = false;
    bool periodStep = false;    // position_step: "period" (true) or "frame"
    int64_t wakeupJitterUs = 0; // wakeup_jitter_us: period interrupts up to this late
    // clock_ppm, playback_clock_ppm, capture_clock_ppm (a stream's own field wins): each crystal
    // against CLOCK_MONOTONIC, in parts per billion
    int64_t playbackPpb = 0;
    int64_t capturePpb = 0;
    // playback_xrun_ms, playback_suspend_ms, playback_short, playback_short_ms, playback_dead_ms,
    // playback_clock_stop_ms, clock_stop_len_ms, resume, fault_every_ms, fault_seed
    StreamFaults playback;
    // capture_xrun_ms, capture_suspend_ms, capture_short, capture_short_ms, capture_dead_ms,
    // capture_clock_stop_ms, clock_stop_len_ms, resume, fault_every_ms, fault_seed,
    // capture_drop_block_ms, capture_repeat_block_ms, capture_dropout_ms, capture_dropout_len_ms
    StreamFaults capture;
};

// Reads the definition; an unknown field or a bad value is an SNDERR and -EINVAL.
int ParseVcodecPcmConfig(snd_config_t* conf, VcodecPcmConfig& config);

} // namespace vboard

#endif // VBOARD_VCODEC_PCM_CONFIG_H
