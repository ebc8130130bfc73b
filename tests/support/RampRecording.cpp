#include "support/RampRecording.h"

#include <sndfile.h>

namespace testsupport
{

RampRecording::RampRecording(int64_t firstCodecFrame)
{
    m_recording.ok = true;
    m_recording.sampleRate = 48000;
    m_recording.channels = 1;
    m_recording.firstCodecFrame = firstCodecFrame;
}

RampRecording& RampRecording::Ramp(size_t frames, uint16_t latency)
{
    for (size_t i = 0; i < frames; ++i)
    {
        const uint64_t frame = static_cast<uint64_t>(NextFrame());
        m_recording.samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(frame - latency)));
    }
    return *this;
}

RampRecording& RampRecording::Silence(size_t frames)
{
    m_recording.samples.insert(m_recording.samples.end(), frames, 0);
    return *this;
}

bool WriteWav(const std::string& path, const judge::WavRecording& recording)
{
    SF_INFO info {};
    info.samplerate = recording.sampleRate;
    info.channels = recording.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
    {
        return false;
    }
    SF_BROADCAST_INFO bext {};
    const uint64_t reference = static_cast<uint64_t>(recording.firstCodecFrame);
    bext.time_reference_low = static_cast<uint32_t>(reference & 0xFFFFFFFFU);
    bext.time_reference_high = static_cast<uint32_t>(reference >> 32);
    // The extension goes in before the first sample.
    bool ok = sf_command(file, SFC_SET_BROADCAST_INFO, &bext, sizeof(bext)) == SF_TRUE;
    const sf_count_t count = static_cast<sf_count_t>(recording.samples.size());
    ok = ok && sf_write_short(file, recording.samples.data(), count) == count;
    return sf_close(file) == 0 && ok;
}

} // namespace testsupport
