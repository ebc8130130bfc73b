/*
 * Appends ramps and silence to a mono 48 kHz recording whose length fixes the next sample's codec
 * frame.
 */
#include "support/RampRecording.h"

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
        // The unsigned difference wraps modulo 65536: at latency 840, frame 1000 stores 160 and
        // frame 33608 stores -32768.
        m_recording.samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(frame - latency)));
    }
    return *this;
}

RampRecording& RampRecording::Silence(size_t frames)
{
    m_recording.samples.insert(m_recording.samples.end(), frames, 0);
    return *this;
}

} // namespace testsupport
