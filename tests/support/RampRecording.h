#ifndef TESTS_SUPPORT_RAMPRECORDING_H
#define TESTS_SUPPORT_RAMPRECORDING_H

// Speaker recordings made up in a test, as the virtual board would record them from a ramp
// microphone: for the judge's own tests and for the command-line judge's.

#include "judge/Recording.h"

#include <cstdint>

namespace testsupport
{

class RampRecording
{
public:
    explicit RampRecording(int64_t firstCodecFrame);

    // Appends `frames` samples of the ramp heard `latency` frames late.
    RampRecording& Ramp(size_t frames, uint16_t latency);
    RampRecording& Silence(size_t frames);

    size_t Size() const { return m_recording.samples.size(); }
    // Codec frame of the next sample to be appended.
    int64_t NextFrame() const { return m_recording.firstCodecFrame + static_cast<int64_t>(Size()); }
    const judge::WavRecording& Recording() const { return m_recording; }

private:
    judge::WavRecording m_recording;
};

} // namespace testsupport

#endif // TESTS_SUPPORT_RAMPRECORDING_H
