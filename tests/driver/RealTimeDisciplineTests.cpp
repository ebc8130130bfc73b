// The real-time tasks after their set-up: seconds of loopback through an underrun, an overrun and a
// suspend of each stream, and not one heap allocation, free or wait for a mutex another thread
// holds on either task, with loopcheck-measure's probe attached to the tasks or not. This
// binary is linked with TaskCallCounter.cpp, which replaces the allocator and pthread_mutex_lock
// and counts the calls of SCHED_FIFO threads.

#include "driver/DriverOnBoard.h"
#include "driver/TaskCallCounter.h"
#include "driver/capture/CaptureChecks.h"
#include "measure/MeasureProbe.h"
#include "support/WaitUntil.h"

#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace capturetest;

namespace
{
// The faults, counted from the first start of the streams; the counting begins well before the
// first of them, once the loopback carries the mic.
const char* const FAULTS = "playback_xrun_ms 1400\n"
                           "capture_xrun_ms 2000\n"
                           "playback_suspend_ms 2600\n"
                           "capture_suspend_ms 3200\n";
const char* const FAULT_EVENTS[][2] = {
    {"playback", "xrun"}, {"capture", "xrun"}, {"playback", "suspend"}, {"capture", "suspend"}};
// Counted on past the last fault, so that the recoveries and the loopback after them are inside.
constexpr size_t AFTER_LAST_FAULT = 1000 * FRAMES_PER_MS;

// With the probe or without it. The probe goes after TearDown has joined the tasks.
class RealTimeDiscipline : public DriverOnBoard, public testing::WithParamInterface<bool>
{
protected:
    std::unique_ptr<CMeasureProbe> m_probe;
};
} // namespace

TEST_P(RealTimeDiscipline, LoopbackThroughRecoveriesNeitherAllocatesNorWaitsForALock)
{
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic().Pcm(FAULTS)));
    if (GetParam())
    {
        m_probe = std::make_unique<CMeasureProbe>(Driver());
        m_probe->Attach();
    }
    const size_t startedAt = SinkIndexNow(Board().SinkPath());
    ASSERT_TRUE(Driver().StartLoopbackTest());
    // The set-up is over once the speaker carries the mic.
    ASSERT_TRUE(WaitForSoundFrom(Board().SinkPath(), startedAt, 20 * PERIOD).ok) << "the loopback never sounded";

    taskcalls::Start();
    const int64_t countedFrom = vboard::CodecNow();
    const bool faultsDone = testsupport::WaitUntil(
        [&] {
            const judge::StreamEventLog log = StreamEvents();
            for (const auto& event : FAULT_EVENTS)
            {
                if (log.Count(event[0], event[1]) == 0)
                {
                    return false;
                }
            }
            return true;
        },
        10000);
    const int64_t lastFault = vboard::CodecNow();
    (void)testsupport::WaitUntil(
        [&] { return vboard::CodecNow() >= lastFault + static_cast<int64_t>(AFTER_LAST_FAULT); }, 5000);
    const taskcalls::Counts counts = taskcalls::Stop();
    const int64_t countedTo = vboard::CodecNow();

    EXPECT_EQ(0U, counts.allocations) << counts.Describe();
    EXPECT_EQ(0U, counts.frees) << counts.Describe();
    EXPECT_EQ(0U, counts.lockWaits) << counts.Describe();

    // The counted stretch held every injected fault and the tasks' recoveries from them.
    ASSERT_TRUE(faultsDone) << "not every injected fault struck";
    const judge::StreamEventLog log = StreamEvents();
    for (const auto& event : FAULT_EVENTS)
    {
        bool inside = false;
        for (const judge::StreamEvent& logged : log.events)
        {
            inside = inside || (logged.stream == event[0] && logged.event == event[1] && logged.frame >= countedFrom &&
                                logged.frame <= countedTo);
        }
        EXPECT_TRUE(inside) << event[0] << " " << event[1] << " outside the counted stretch";
    }
    // The fault reports, printed from the tasks, were inside it too: a recovery at the poll or the
    // write that met the fault, whichever the task came to first.
    const std::string console = Console().Text();
    EXPECT_TRUE(console.find("Recovered? ") != std::string::npos ||
                console.find("snd_pcm_writei error ") != std::string::npos)
        << console;

    // And the loopback went on through it all: the mic at the design latency, silence only where
    // a stream was down.
    const judge::WavRecording recording = Speaker();
    ASSERT_TRUE(recording.ok);
    const judge::RecordingVerdict verdict =
        JudgeSpeakerFrom(recording, static_cast<size_t>(countedFrom - recording.firstCodecFrame));
    EXPECT_EQ(0U, verdict.outsideWindow) << verdict.Describe();
    EXPECT_EQ(0U, verdict.gapsWithoutDisturbance) << verdict.Describe();
    EXPECT_EQ(0U, verdict.changesWithoutDisturbance) << verdict.Describe();
    EXPECT_EQ(judge::LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMax) << verdict.Describe();

    if (m_probe)
    {
        CMeasureProbe* const probe = m_probe.get();
        // The probe saw the run: a reading per period of both streams, each fault recovered.
        Driver().StopSoundTask();
        ASSERT_TRUE(probe->WaitForTasksToLeave());
        probe->Collect();
        probe->Detach();
        for (const int stream : {CMeasureProbe::PLAYBACK, CMeasureProbe::CAPTURE})
        {
            EXPECT_GT(probe->Readings(stream).size(), static_cast<size_t>((countedTo - countedFrom) / PERIOD / 2))
                << stream;
            EXPECT_EQ(0U, probe->Dropped(stream)) << stream;
            // The linked pair's own xrun and the other's, and the suspends.
            EXPECT_GE(probe->Xruns(stream), 2U) << stream;
            EXPECT_GE(probe->Recoveries(stream), 4U) << stream;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Probe, RealTimeDiscipline, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "attached" : "none");
                         });
