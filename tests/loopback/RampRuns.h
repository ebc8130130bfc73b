#ifndef TESTS_LOOPBACK_RAMPRUNS_H
#define TESTS_LOOPBACK_RAMPRUNS_H

#include "support/TestFiles.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace loopbacktest
{

// A stretch of the speaker recording that is the ramp microphone delayed by one latency:
// sample i (codec frame F + i) holds (F + i - latency) mod 65536.
struct RampRun
{
    size_t begin = 0; // sample index in the recording
    size_t end = 0;   // one past the last sample
    uint16_t latency = 0;

    size_t Length() const { return end - begin; }
};

// The recording from sample `from` on, cut into maximal runs of one latency. A dropped, repeated
// or torn block, or silence, breaks a run; silence gives a run of one sample per sample.
std::vector<RampRun> RampRuns(const testsupport::WavRecording& recording, size_t from);

// The runs of at least minLength samples, in order: what lies between two of them is a break.
std::vector<RampRun> LongRuns(const std::vector<RampRun>& runs, size_t minLength);

// The runs other than the longest one, for a failure message (at most `limit` of them).
std::string DescribeBreaks(const std::vector<RampRun>& runs, size_t limit = 8);

} // namespace loopbacktest

#endif // TESTS_LOOPBACK_RAMPRUNS_H
