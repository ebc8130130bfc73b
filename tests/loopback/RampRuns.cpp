/*
 * Cuts a recording into runs by the latency each sample implies, filters them by length and words
 * them for a failure message. RampRuns makes the list that LongRuns and DescribeBreaks take, and
 * both keep its order.
 */
#include "loopback/RampRuns.h"

#include <algorithm>
#include <iterator>
#include <sstream>

namespace loopbacktest
{

std::vector<RampRun> RampRuns(const testsupport::WavRecording& recording, size_t from)
{
    std::vector<RampRun> runs;
    const uint64_t firstFrame = static_cast<uint64_t>(recording.firstCodecFrame);
    for (size_t i = from; i < recording.samples.size(); ++i)
    {
        const uint16_t heard = static_cast<uint16_t>(recording.samples[i]);
        // The cast keeps the difference modulo 65536, so a ramp that has wrapped still gives its
        // latency: codec frame 65700 holding 64 gives 65636, which wraps to 100.
        const uint16_t latency = static_cast<uint16_t>(firstFrame + i - heard);
        if (runs.empty() || runs.back().latency != latency)
        {
            runs.push_back(RampRun {i, i + 1, latency});
        }
        else
        {
            runs.back().end = i + 1;
        }
    }
    return runs;
}

std::vector<RampRun> LongRuns(const std::vector<RampRun>& runs, size_t minLength)
{
    std::vector<RampRun> longRuns;
    std::copy_if(runs.begin(), runs.end(), std::back_inserter(longRuns),
                 [minLength](const RampRun& run) { return run.Length() >= minLength; });
    return longRuns;
}

std::string DescribeBreaks(const std::vector<RampRun>& runs, size_t limit)
{
    std::ostringstream text;
    const auto longest = std::max_element(runs.begin(), runs.end(),
                                          [](const RampRun& a, const RampRun& b) { return a.Length() < b.Length(); });
    text << runs.size() << " runs";
    // Without runs, max_element returns end(), which must not be dereferenced.
    if (longest != runs.end())
    {
        text << "; longest: samples " << longest->begin << ".." << longest->end << " latency " << longest->latency;
    }
    size_t shown = 0;
    for (auto run = runs.begin(); run != runs.end() && shown < limit; ++run)
    {
        // Skipped by position, so a run equally long but later is still listed; the skip does not
        // count towards the limit.
        if (run != longest)
        {
            text << "\n  samples " << run->begin << ".." << run->end << " latency " << run->latency;
            ++shown;
        }
    }
    return text.str();
}

} // namespace loopbacktest
