/*
 * Computes a microphone signal purely from the codec frame number, so asking again for a frame
 * gives the same sample. Init has to succeed first: it fixes the source kind and amplitude and
 * loads a WAV file whole. Sample then just reads that state, without touching the file.
 */
#include "mic_source.h"

#include "codec_clock.h"

#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <numbers>

namespace vboard
{

// Longest microphone file kept in memory: ten minutes.
static constexpr sf_count_t MIC_FILE_MAX_FRAMES = sf_count_t {10} * 60 * CODEC_RATE;

int16_t SineSample(double freq, double amplitude, int64_t frame) noexcept
{
    // Splitting the frame into whole seconds keeps the phase exact on a clock of 10^11 frames.
    const int64_t seconds = frame / CODEC_RATE;
    const int64_t rest = frame % CODEC_RATE;
    const double rate = static_cast<double>(CODEC_RATE);
    // Each term is a fraction of a cycle below 1. At 1000 Hz, frame 48012 splits into 1 s and 12
    // frames: 0 + 12000 / 48000 = 0.25, the sine's peak.
    double cycles =
        std::fmod(freq * static_cast<double>(seconds), 1.0) + std::fmod(freq * static_cast<double>(rest), rate) / rate;
    if (cycles >= 1.0)
    {
        cycles -= 1.0;
    }
    return static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * cycles)));
}

int MicSource::Init(const MicOptions& options, std::string& error)
{
    m_options = options;
    m_amplitude = 32767.0 * std::pow(10.0, options.levelDb / 20.0);
    // Above 32767 the rounded sine would not fit int16_t. The negated comparison also rejects a
    // NaN frequency.
    if (options.kind == MicKind::SINE &&
        (m_amplitude > 32767.0 || !(options.freq > 0.0) || options.freq >= static_cast<double>(CODEC_RATE) / 2))
    {
        error = "mic_freq must be in (0, 24000) Hz and mic_level at most 0 dBFS";
        return -EINVAL;
    }
    if (options.kind != MicKind::WAV)
    {
        return 0;
    }
    SF_INFO info {};
    SNDFILE* file = sf_open(options.file.c_str(), SFM_READ, &info);
    if (file == nullptr)
    {
        // With no handle from the failed open, libsndfile reports its last error through a null
        // one.
        error = "mic_file " + options.file + ": " + sf_strerror(nullptr);
        return -ENOENT;
    }
    // The checks below set result instead of returning, so that each outcome reaches sf_close.
    int result = 0;
    if (info.samplerate != CODEC_RATE || info.channels != 1)
    {
        error = "mic_file " + options.file + ": " + std::to_string(info.samplerate) + " Hz, " +
                std::to_string(info.channels) + " channel(s); the codec's microphone needs 48000 Hz mono";
        result = -EINVAL;
    }
    else if (info.frames <= 0 || info.frames > MIC_FILE_MAX_FRAMES)
    {
        error = "mic_file " + options.file + ": empty or longer than ten minutes";
        result = -EINVAL;
    }
    else
    {
        m_wav.resize(static_cast<size_t>(info.frames));
        const sf_count_t got = sf_read_short(file, m_wav.data(), info.frames);
        if (got != info.frames)
        {
            error = "mic_file " + options.file + ": short read";
            result = -EIO;
        }
    }
    (void)sf_close(file);
    return result;
}

int16_t MicSource::Sample(int64_t frame) const noexcept
{
    switch (m_options.kind)
    {
    case MicKind::SINE:
        return SineSample(m_options.freq, m_amplitude, frame);
    case MicKind::WAV:
        // Init refuses empty files, which keeps the divisor nonzero. With 48000 samples, frame
        // 100000 reads index 4000.
        return m_wav[static_cast<size_t>(frame % static_cast<int64_t>(m_wav.size()))];
    case MicKind::RAMP:
        // Frame 40000 gives 40000 - 65536 = -25536.
        return static_cast<int16_t>(static_cast<uint16_t>(frame & 0xffff));
    case MicKind::SILENCE:
        break;
    }
    return 0;
}

} // namespace vboard
