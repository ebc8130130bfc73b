#include "driver/DriverOnBoard.h"
#include "driver/DriverTestAccess.h"
#include "driver/capture/CaptureChecks.h"
#include "driver/capture/ResumeSeam.h"
#include "support/WaitUntil.h"
#include "support/WavFiles.h"

#include "codec_state.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <set>
#include <string>

using Access = CHWSoundDriverTestAccess;
using namespace capturetest;
using testsupport::WaitUntil;

namespace
{
const size_t SETTLE = 4 * PERIOD;    // what was queued before a change still plays out
const size_t CHECKED = 100 * PERIOD; // half a second of speaker

std::set<pid_t> Added(const std::set<pid_t>& before, const std::set<pid_t>& after)
{
    std::set<pid_t> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(added, added.end()));
    return added;
}

class LoopbackHandOver : public DriverOnBoard
{
protected:
    // The speaker recording once it reaches `index`, silent or not.
    judge::WavRecording SpeakerUpTo(size_t index)
    {
        const judge::WavRecording recording =
            testsupport::WaitForSpeaker(Board().SinkPath(), {.frames = index, .fromFirstSound = false});
        EXPECT_TRUE(recording.ok) << "the speaker recording did not reach sample " << index;
        return recording;
    }

    // From sample `from` on, the speaker carries the ramp mic again, CHECKED samples of it: at
    // the design latency to the frame, with silence and changes only where the board logged a
    // stream going down, and no stale, foreign or torn block anywhere.
    void ExpectRampComesBack(size_t from)
    {
        const judge::WavRecording recording = WaitForSoundFrom(Board().SinkPath(), from, CHECKED);
        ASSERT_TRUE(recording.ok) << "no sound from sample " << from << " on";
        const judge::RecordingVerdict verdict = JudgeSpeakerFrom(recording, from);
        EXPECT_EQ(0U, verdict.outsideWindow) << verdict.Describe();
        EXPECT_EQ(0U, verdict.gapsWithoutDisturbance) << verdict.Describe();
        EXPECT_EQ(0U, verdict.changesWithoutDisturbance) << verdict.Describe();
        if (Board().LatencyExact())
        {
            EXPECT_EQ(judge::LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMin) << verdict.Describe();
            EXPECT_EQ(judge::LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMax) << verdict.Describe();
        }
    }
};
} // namespace

TEST_F(LoopbackHandOver, StartWhileBothTasksRunKeepsThemAndTheRampComesBack)
{
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic()));
    EXPECT_TRUE(Driver().StartLoopbackTest());
    ExpectRampComesBack(0);
    const COSTask::OSTaskHandle playback = Access::PlaybackThread(Driver());
    const COSTask::OSTaskHandle capture = Access::CaptureThread(Driver());
    const std::set<pid_t> threads = ThreadIds();

    EXPECT_TRUE(Driver().StopLoopbackTest());
    const size_t stoppedAt = SinkIndexNow(Speaker());
    const judge::WavRecording quiet = SpeakerUpTo(stoppedAt + SETTLE + 20 * PERIOD);
    const auto from = quiet.samples.begin() + static_cast<long>(stoppedAt + SETTLE);
    EXPECT_TRUE(std::all_of(from, quiet.samples.end(), [](int16_t s) { return s == 0; }))
        << "the speaker is not silent after StopLoopbackTest";

    // The slots still hold the blocks from before the stop: none of them may play again.
    EXPECT_TRUE(Driver().StartLoopbackTest());
    EXPECT_EQ(playback, Access::PlaybackThread(Driver()));
    EXPECT_EQ(capture, Access::CaptureThread(Driver()));
    EXPECT_EQ(threads, ThreadIds()) << "a task was created while both ran";
    ExpectRampComesBack(quiet.samples.size());
}

// A start whose capture task fails its set-up reports the failure (the loopback does not run), and
// the playback task it started plays the zeroed slots: silence, never the stale blocks.
TEST_F(LoopbackHandOver, StartWhoseCaptureTaskFailedReportsItAndPlaysTheZeroedSlots)
{
    // Writing "PGA" fails: the capture task ends at its set-up, before it switches the mic on.
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic().Ctl("write_fail \"PGA\"\n")));
    vboard::CodecState* state = nullptr;
    ASSERT_EQ(0, vboard::CodecState::Open(Board().StatePath().c_str(), &state));
    std::unique_ptr<vboard::CodecState, void (*)(vboard::CodecState*)> closer(state, vboard::CodecState::Close);

    // The speaker plays a tone first, so the silence afterwards is the playback task's doing.
    ASSERT_TRUE(Driver().StartPlaybackTask(CHWSoundDriver::PLAYBACK_TYPE_500_HZ_TONE));
    ASSERT_TRUE(WaitForSound(10 * PERIOD).ok);
    // Stale content in the slots, which the start must clear.
    for (unsigned slot = 0; slot < 3; ++slot)
    {
        std::fill_n(Access::Slot(Driver(), slot), PERIOD, static_cast<int16_t>(0x1234));
    }

    EXPECT_FALSE(Driver().StartLoopbackTest());
    const size_t startedAt = SinkIndexNow(Speaker());
    ASSERT_TRUE(WaitUntil([&] { return state->WriteCount(vboard::CONTROL_PGA_CAPTURE_VOLUME) >= 1; }, 5000));
    EXPECT_TRUE(WaitUntil(
        [&] { return Access::CaptureEndCause(Driver()) == CHWSoundDriver::ERROR_CODE_UNABLE_TO_SET_CONTROL_VALUE; },
        5000))
        << "the capture task did not end on the failed write; end cause "
        << static_cast<int>(Access::CaptureEndCause(Driver()));
    const COSTask::OSTaskHandle capture = Access::CaptureThread(Driver());

    const judge::WavRecording first = SpeakerUpTo(startedAt + SETTLE + 40 * PERIOD);
    const auto from = first.samples.begin() + static_cast<long>(startedAt + SETTLE);
    EXPECT_TRUE(std::all_of(from, first.samples.end(), [](int16_t s) { return s == 0; }))
        << "the speaker does not play silence";
    EXPECT_FALSE(state->MicEnabled()) << "the capture task went past its failed set-up";

    // The ended task keeps its flag: a further start creates no replacement, and still fails.
    EXPECT_FALSE(Driver().StartLoopbackTest());
    EXPECT_EQ(capture, Access::CaptureThread(Driver()));
    const judge::WavRecording second = SpeakerUpTo(first.samples.size() + 20 * PERIOD);
    EXPECT_EQ(1U, state->WriteCount(vboard::CONTROL_PGA_CAPTURE_VOLUME)) << "a second capture task was started";
    EXPECT_TRUE(std::all_of(second.samples.begin() + static_cast<long>(first.samples.size()), second.samples.end(),
                            [](int16_t s) { return s == 0; }));
}

// The slots are no longer refilled: what they hold is old, and old blocks are never played
// again. The speaker falls silent instead of repeating the last 15 ms over and over.
TEST_F(LoopbackHandOver, StopMicCaptureSilencesTheSpeakerInsteadOfRepeatingOldBlocks)
{
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic()));
    EXPECT_TRUE(Driver().StartLoopbackTest());
    ExpectRampComesBack(0);
    EXPECT_FALSE(Driver().StopMicCapture()) << "no capture file was open";
    const size_t stoppedAt = SinkIndexNow(Speaker());
    // The blocks stored before the stop still play out, one latency long.
    const size_t from = stoppedAt + SETTLE;
    const judge::WavRecording recording = SpeakerUpTo(from + 20 * SLOTS_FRAMES);
    const auto quiet = recording.samples.begin() + static_cast<long>(from);
    EXPECT_TRUE(std::all_of(quiet, recording.samples.end(), [](int16_t s) { return s == 0; }))
        << "the speaker plays old blocks after StopMicCapture";
}

TEST_F(LoopbackHandOver, StopSoundTaskThenStartCreatesTwoNewTasks)
{
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic()));
    const std::set<pid_t> idle = ThreadIds();
    EXPECT_TRUE(Driver().StartLoopbackTest());
    const std::set<pid_t> first = Added(idle, ThreadIds());
    EXPECT_EQ(2U, first.size());
    ExpectRampComesBack(0);

    Driver().StopSoundTask();
    EXPECT_TRUE(Driver().StartLoopbackTest());
    // Past the old tasks' last blocks: the restart itself silences the speaker for a moment.
    const size_t restartedAt = SinkIndexNow(Speaker()) + SETTLE;
    // The old tasks were joined; the kernel takes a joined thread out of /proc a moment after it
    // wakes the joiner.
    std::set<pid_t> now;
    const bool oldOnesGone = WaitUntil(
        [&] {
            now = ThreadIds();
            return std::none_of(first.begin(), first.end(), [&](pid_t old) { return now.count(old) != 0; });
        },
        1000);
    EXPECT_TRUE(oldOnesGone) << "an old task is still there";
    const std::set<pid_t> second = Added(idle, now);
    EXPECT_EQ(2U, second.size()) << "not two new tasks";
    EXPECT_NE(0U, Access::PlaybackThread(Driver()));
    EXPECT_NE(0U, Access::CaptureThread(Driver()));
    ExpectRampComesBack(restartedAt);
}

TEST_F(LoopbackHandOver, AThousandStartStopCyclesLeaveNoThreadsBehind)
{
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic()));
    const size_t idleThreads = ThreadIds().size();
    // The first tasks map what the thread machinery keeps for reuse (glibc's stack cache, a
    // sanitizer's per-thread state, some 90 mappings under ThreadSanitizer): mappings are
    // counted from after them, so that only what the cycles leave behind shows.
    for (int cycle = 0; cycle < 100; ++cycle)
    {
        ASSERT_TRUE(Driver().StartLoopbackTest()) << "warm-up cycle " << cycle;
        Driver().StopSoundTask();
    }
    ASSERT_TRUE(WaitUntil([&] { return ThreadIds().size() == idleThreads; }, 5000));
    const size_t idleMappings = MappingCount();
    for (int cycle = 0; cycle < 1000; ++cycle)
    {
        ASSERT_TRUE(Driver().StartLoopbackTest()) << "cycle " << cycle;
        Driver().StopSoundTask();
    }
    // The last two tasks leave by themselves; the ones before were joined.
    EXPECT_TRUE(WaitUntil([&] { return ThreadIds().size() == idleThreads; }, 5000))
        << ThreadIds().size() << " threads, " << idleThreads << " at the start";
    // A thread never joined keeps its stack mapped: a thousand of them would show here.
    EXPECT_LE(MappingCount(), idleMappings + 16) << idleMappings << " mappings at the start";

    const size_t restartAt = SinkIndexNow(Speaker());
    EXPECT_TRUE(Driver().StartLoopbackTest());
    ExpectRampComesBack(restartAt);
}

TEST_F(LoopbackHandOver, CleanupWhileTasksRunStopsAndJoinsThem)
{
    // The playback stream is suspended and its hardware takes its time to wake up: the playback
    // task, playing a tone by then (the loopback never resumes a stream), sits in its one-second
    // wait between resume attempts when Cleanup comes.
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic().Pcm("playback_suspend_ms 200\n")));
    resumeseam::g_wakingUp.store(true);
    const std::set<pid_t> idle = ThreadIds();
    ASSERT_TRUE(Driver().StartLoopbackTest());
    ASSERT_TRUE(Driver().StartPlaybackTask(CHWSoundDriver::PLAYBACK_TYPE_500_HZ_TONE));
    // The capture task goes on into the file: both tasks busy, the file open.
    ASSERT_TRUE(Driver().StartCaptureTask());
    ASSERT_TRUE(WaitUntil([] { return FileSize(CAPTURE_FILE) >= static_cast<off_t>(10 * RECORD_BYTES); }, 5000));
    ASSERT_TRUE(WaitUntil([] { return resumeseam::g_calls.load() >= 1; }, 5000)) << "no resume attempt";
    const std::set<pid_t> tasks = Added(idle, ThreadIds());
    ASSERT_EQ(2U, tasks.size());

    Driver().Cleanup();
    resumeseam::g_wakingUp.store(false);

    const std::set<pid_t> after = ThreadIds();
    for (pid_t task : tasks)
    {
        EXPECT_EQ(0U, after.count(task)) << "a task outlived Cleanup";
    }
    EXPECT_EQ(0U, Access::PlaybackThread(Driver()));
    EXPECT_EQ(0U, Access::CaptureThread(Driver()));
    EXPECT_EQ(nullptr, Access::PlaybackStream(Driver()));
    EXPECT_EQ(nullptr, Access::CaptureStream(Driver()));
    EXPECT_EQ(0, Access::CaptureFileDescriptor(Driver()));
    EXPECT_EQ(0, FileSize(CAPTURE_FILE) % static_cast<off_t>(RECORD_BYTES));
    // No descriptor of this process points at the capture file any more.
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(nullptr, fds);
    while (const dirent* entry = readdir(fds))
    {
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0)
        {
            EXPECT_NE(std::string(CAPTURE_FILE), target) << "descriptor " << entry->d_name;
        }
    }
    (void)closedir(fds);
}
