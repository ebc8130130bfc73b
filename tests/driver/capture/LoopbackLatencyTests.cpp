#include "driver/DriverOnBoard.h"
#include "support/RealTimeProbe.h"
#include "driver/capture/CaptureChecks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace capturetest;

namespace
{
const size_t RUN_FRAMES = 3 * 48000;     // about three seconds of loopback after the first sound
const size_t FAULT_MS = 1000;            // when the injected xrun comes, after the stream started
const size_t AFTER_FAULT = 10 * PERIOD;  // periods of the fault and its recovery: anything goes there
const int ATTEMPTS = 3;

struct FaultCase
{
    const char* name;
    const char* pcm;       // fault option of the codec, or ""
    int pollErrors;        // playback underruns the fault shows on the console
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class LoopbackLatency : public DriverOnBoard, public testing::WithParamInterface<FaultCase>
{
protected:
    // One run of the scenario. True when the speaker is the mic delayed by one latency, and
    // after the fault (if any) by one latency again; `why` says what else it was.
    bool RunOnce(std::string& why)
    {
        const FaultCase& fault = GetParam();
        if (StartBoard(RampBoard(fault.pcm)) != 0)
        {
            ADD_FAILURE() << "the board did not initialise";
            return true;
        }
        const size_t consoleBefore = Console().Text().size();
        // What plays before the start is not the loopback's.
        const size_t startedAt = SinkIndexNow(Board().SinkPath());
        if (!Driver().StartLoopbackTest())
        {
            ADD_FAILURE() << "StartLoopbackTest returned false";
            return true;
        }
        const testsupport::WavRecording recording = WaitForSoundFrom(Board().SinkPath(), startedAt, RUN_FRAMES);
        if (!recording.ok)
        {
            ADD_FAILURE() << "no three seconds of sound on the speaker";
            return true;
        }
        const int pollErrors = testsupport::CountOf(Console().Text().substr(consoleBefore), "Poll Error");
        const size_t sound = FirstSoundFrom(recording.samples, startedAt);
        const std::vector<LatencyRun> runs = LatencyRuns(recording, sound, sound + RUN_FRAMES);

        if (pollErrors != fault.pollErrors)
        {
            why = std::to_string(pollErrors) + " playback underruns, " + std::to_string(fault.pollErrors) +
                  " injected; " + Describe(runs);
            return false;
        }
        const LatencyRun& before = runs.front();
        if (fault.pcm[0] == '\0')
        {
            if (runs.size() != 1)
            {
                why = Describe(runs);
                return false;
            }
            Report("latency", before.latency);
            return true;
        }

        // The fault: the first change of latency, about a second into the run.
        const size_t faultMs = before.Length() / FRAMES_PER_MS;
        if (runs.size() < 2 || faultMs + 100 < FAULT_MS || faultMs > FAULT_MS + 300)
        {
            why = "the first change of latency is " + std::to_string(faultMs) + " ms after the first sound; " +
                  Describe(runs);
            return false;
        }
        // After the recovery settled: one latency to the end, no stale or torn block.
        const LatencyRun& after = runs.back();
        if (after.begin > before.end + AFTER_FAULT)
        {
            why = "the latency changes " + std::to_string((after.begin - before.end) / PERIOD) +
                  " periods after the fault; " + Describe(runs);
            return false;
        }
        Report("latency_before_fault", before.latency);
        Report("latency_after_fault", after.latency);
        return true;
    }

    void Report(const std::string& key, uint16_t frames)
    {
        RecordProperty(key + "_frames", frames);
        std::fprintf(stderr, "%s %s: %u frames (%.2f ms)\n", GetParam().name, key.c_str(), frames,
                     frames / static_cast<double>(FRAMES_PER_MS));
    }
};

const FaultCase FAULT_CASES[] = {
    {"no_fault", "", 0},
    {"playback_underrun", "playback_xrun_ms 1000\n", 1},
    {"capture_overrun", "capture_xrun_ms 1000\n", 0},
};
} // namespace

// The speaker is the ramp mic delayed by one constant latency; after an xrun and its recovery
// it is again, at a latency of its own.
TEST_P(LoopbackLatency, SpeakerIsTheMicDelayedByOneLatency)
{
    std::string why;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt)
    {
        if (RunOnce(why))
        {
            return;
        }
        std::fprintf(stderr, "attempt %d (an xrun not injected, or glitched audio): %s\n", attempt, why.c_str());
    }
    const testsupport::RealTimeProbe probe = testsupport::ProbeRealTime();
    if (!probe.KeepsPeriods())
    {
        GTEST_SKIP() << "every attempt failed and this machine cannot keep 5 ms real-time periods now ("
                     << probe.Describe() << "); last: " << why;
    }
    ADD_FAILURE() << "after " << ATTEMPTS << " attempts, although " << probe.Describe() << ": " << why;
}

INSTANTIATE_TEST_SUITE_P(Faults, LoopbackLatency, testing::ValuesIn(FAULT_CASES),
                         [](const testing::TestParamInfo<FaultCase>& param) { return param.param.name; });
