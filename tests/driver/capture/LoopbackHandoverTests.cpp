#include "driver/DriverOnBoard.h"
#include "support/RealTimeProbe.h"
#include "driver/DriverTestAccess.h"
#include "driver/capture/CaptureChecks.h"
#include "driver/capture/ResumeSeam.h"

#include "codec_state.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>

using Access = CHWSoundDriverTestAccess;
using namespace capturetest;
using testsupport::WaitUntil;

namespace
{
const size_t SETTLE = 4 * PERIOD;         // what was queued before a change still plays out
const size_t CHECKED = 100 * PERIOD;      // half a second of speaker
const int ATTEMPTS = 3;

std::set<pid_t> Added(const std::set<pid_t>& before, const std::set<pid_t>& after)
{
    std::set<pid_t> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(added, added.end()));
    return added;
}

class LoopbackHandover : public DriverOnBoard
{
protected:
    // The speaker recording once it reaches `index`.
    testsupport::WavRecording SpeakerUpTo(size_t index)
    {
        testsupport::WavRecording recording;
        const bool reached = WaitUntil(
            [&] {
                recording = Speaker();
                return recording.ok && recording.samples.size() >= index;
            },
            10000);
        EXPECT_TRUE(reached) << "the speaker recording did not reach sample " << index;
        return recording;
    }

    // True when the speaker, from `from` on, falls silent and then plays blocks of the ramp mic
    // for CHECKED samples. `why` tells what else it found.
    //
    // Every sample must be the mic at one latency, give or take whole turns of the three slots: a
    // block read a hair before (or after) the capture task refreshed its slot is that block three
    // periods older (newer). Where the two streams run nearly in phase, as after a start on running
    // streams, that happens now and then; silence, a lost or a foreign block never passes.
    bool RampComesBack(size_t from, std::string& why)
    {
        // The codec clock first: the recording is read only once it can hold the answer.
        const int64_t until = vboard::CodecNow() + static_cast<int64_t>(CHECKED);
        (void)WaitUntil([&] { return vboard::CodecNow() >= until; }, 10000);
        testsupport::WavRecording recording;
        size_t sound = 0;
        const bool arrived = WaitUntil(
            [&] {
                recording = Speaker();
                if (!recording.ok || recording.samples.size() <= from)
                {
                    return false;
                }
                // Past the silence (two zeros in a row: never the ramp), the first sound.
                const std::vector<int16_t>& s = recording.samples;
                size_t quiet = from;
                while (quiet + 1 < s.size() && (s[quiet] != 0 || s[quiet + 1] != 0))
                {
                    ++quiet;
                }
                sound = quiet;
                while (sound < s.size() && s[sound] == 0)
                {
                    ++sound;
                }
                return sound < s.size() && s.size() >= sound + CHECKED;
            },
            10000);
        if (!arrived)
        {
            why = "no sound from sample " + std::to_string(from) + " on";
            return false;
        }
        const std::vector<LatencyRun> runs = LatencyRuns(recording, sound, sound + CHECKED);
        size_t turned = 0;
        for (const LatencyRun& run : runs)
        {
            const int off = static_cast<int16_t>(run.latency - runs.front().latency);
            const int turn = static_cast<int>(SLOTS_FRAMES);
            if (off % turn != 0 || off > 2 * turn || off < -2 * turn)
            {
                why = Describe(runs);
                return false;
            }
            turned += off != 0 ? run.Length() : 0U;
        }
        if (turned > 0)
        {
            std::fprintf(stderr, "%zu of %zu samples a turn of the slots off the latency\n", turned, CHECKED);
        }
        return true;
    }

    int PollErrors() { return testsupport::CountOf(Console().Text(), "Poll Error"); }

    // Runs a scenario up to ATTEMPTS times on a fresh board: an xrun that was not injected (the
    // host stalled a real-time thread) spoils an attempt; audio that fails the check never passes.
    void Attempt(const testsupport::BoardOptions& options, const std::function<bool(std::string&)>& scenario)
    {
        std::string why;
        for (int attempt = 1; attempt <= ATTEMPTS; ++attempt)
        {
            ASSERT_EQ(0, StartBoard(options));
            const int pollErrors = PollErrors();
            why.clear();
            const bool ok = scenario(why);
            if (HasFatalFailure())
            {
                return;
            }
            if (ok)
            {
                return;
            }
            const bool environmental = PollErrors() != pollErrors;
            std::fprintf(stderr, "attempt %d: %s%s\n", attempt, why.c_str(),
                         environmental ? " (a playback underrun was seen)" : "");
        }
        const testsupport::RealTimeProbe probe = testsupport::ProbeRealTime();
        if (!probe.KeepsPeriods())
        {
            GTEST_SKIP() << "every attempt failed and this machine cannot keep 5 ms real-time periods now ("
                         << probe.Describe() << "); last: " << why;
        }
        ADD_FAILURE() << "after " << ATTEMPTS << " attempts, although " << probe.Describe() << ": " << why;
    }
};
} // namespace

TEST_F(LoopbackHandover, StartWhileBothTasksRunKeepsThemAndTheRampComesBack)
{
    Attempt(RampBoard(), [&](std::string& why) {
        EXPECT_TRUE(Driver().StartLoopbackTest());
        if (!RampComesBack(0, why))
        {
            return false;
        }
        const COSTask::OSTaskHandle playback = Access::PlaybackThread(Driver());
        const COSTask::OSTaskHandle capture = Access::CaptureThread(Driver());
        const std::set<pid_t> threads = ThreadIds();

        EXPECT_TRUE(Driver().StopLoopbackTest());
        const size_t stoppedAt = SinkIndexNow(Speaker());
        const testsupport::WavRecording quiet = SpeakerUpTo(stoppedAt + SETTLE + 20 * PERIOD);
        const auto from = quiet.samples.begin() + static_cast<long>(stoppedAt + SETTLE);
        EXPECT_TRUE(std::all_of(from, quiet.samples.end(), [](int16_t s) { return s == 0; }))
            << "the speaker is not silent after StopLoopbackTest";

        EXPECT_TRUE(Driver().StartLoopbackTest());
        EXPECT_EQ(playback, Access::PlaybackThread(Driver()));
        EXPECT_EQ(capture, Access::CaptureThread(Driver()));
        EXPECT_EQ(threads, ThreadIds()) << "a task was created while both ran";
        return RampComesBack(quiet.samples.size(), why);
    });
}

TEST_F(LoopbackHandover, StartAfterTheCaptureTaskFailedPlaysTheZeroedSlots)
{
    // Writing "PGA" fails: the capture task ends at its set-up, before it switches the mic on.
    ASSERT_EQ(0, StartBoard(RampBoard("", "write_fail \"PGA\"\n")));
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

    EXPECT_TRUE(Driver().StartLoopbackTest());
    const size_t startedAt = SinkIndexNow(Speaker());
    ASSERT_TRUE(WaitUntil([&] { return state->WriteCount(vboard::CONTROL_PGA_CAPTURE_VOLUME) >= 1; }, 5000));
    const COSTask::OSTaskHandle capture = Access::CaptureThread(Driver());

    const testsupport::WavRecording first = SpeakerUpTo(startedAt + SETTLE + 40 * PERIOD);
    const auto from = first.samples.begin() + static_cast<long>(startedAt + SETTLE);
    EXPECT_TRUE(std::all_of(from, first.samples.end(), [](int16_t s) { return s == 0; }))
        << "the speaker does not play silence";
    EXPECT_FALSE(state->MicEnabled()) << "the capture task went past its failed set-up";

    // The ended task keeps its flag: a further start creates no replacement.
    EXPECT_TRUE(Driver().StartLoopbackTest());
    EXPECT_EQ(capture, Access::CaptureThread(Driver()));
    const testsupport::WavRecording second = SpeakerUpTo(first.samples.size() + 20 * PERIOD);
    EXPECT_EQ(1U, state->WriteCount(vboard::CONTROL_PGA_CAPTURE_VOLUME)) << "a second capture task was started";
    EXPECT_TRUE(std::all_of(second.samples.begin() + static_cast<long>(first.samples.size()), second.samples.end(),
                            [](int16_t s) { return s == 0; }));
}

TEST_F(LoopbackHandover, StopMicCaptureLeavesTheThreeSlotsRepeating)
{
    Attempt(RampBoard(), [&](std::string& why) {
        EXPECT_TRUE(Driver().StartLoopbackTest());
        if (!RampComesBack(0, why))
        {
            return false;
        }
        EXPECT_FALSE(Driver().StopMicCapture()) << "no capture file was open";
        const size_t stoppedAt = SinkIndexNow(Speaker());
        const size_t from = stoppedAt + SETTLE;
        const testsupport::WavRecording recording = SpeakerUpTo(from + 20 * SLOTS_FRAMES);
        const std::vector<int16_t>& s = recording.samples;

        // Every 720 frames the same 720 samples: the slots in slot order, nothing new.
        for (size_t i = from; i + SLOTS_FRAMES < s.size(); ++i)
        {
            if (s[i] != s[i + SLOTS_FRAMES])
            {
                why = "sample " + std::to_string(i) + " differs from the one 720 frames later";
                return false;
            }
        }
        // The three blocks are captured mic blocks: three runs of the ramp at most.
        size_t breaks = 0;
        for (size_t i = from + 1; i <= from + SLOTS_FRAMES; ++i)
        {
            breaks += static_cast<uint16_t>(s[i]) != static_cast<uint16_t>(s[i - 1] + 1) ? 1U : 0U;
        }
        EXPECT_LE(breaks, 3U) << "the repeated 720 samples are not three mic blocks";
        return true;
    });
}

TEST_F(LoopbackHandover, StopSoundTaskThenStartCreatesTwoNewTasks)
{
    Attempt(RampBoard(), [&](std::string& why) {
        const std::set<pid_t> idle = ThreadIds();
        EXPECT_TRUE(Driver().StartLoopbackTest());
        const std::set<pid_t> first = Added(idle, ThreadIds());
        EXPECT_EQ(2U, first.size());
        if (!RampComesBack(0, why))
        {
            return false;
        }

        Driver().StopSoundTask();
        const size_t stoppedAt = SinkIndexNow(Speaker());
        EXPECT_TRUE(Driver().StartLoopbackTest());
        const std::set<pid_t> now = ThreadIds();
        for (pid_t old : first)
        {
            EXPECT_EQ(0U, now.count(old)) << "an old task is still there";
        }
        const std::set<pid_t> second = Added(idle, now);
        EXPECT_EQ(2U, second.size()) << "not two new tasks";
        EXPECT_NE(0U, Access::PlaybackThread(Driver()));
        EXPECT_NE(0U, Access::CaptureThread(Driver()));
        return RampComesBack(stoppedAt, why);
    });
}

TEST_F(LoopbackHandover, AThousandStartStopCyclesLeaveNoThreadsBehind)
{
    Attempt(RampBoard(), [&](std::string& why) {
        const size_t idleThreads = ThreadIds().size();
        const size_t idleMappings = MappingCount();
        for (int cycle = 0; cycle < 1000; ++cycle)
        {
            if (!Driver().StartLoopbackTest())
            {
                ADD_FAILURE() << "cycle " << cycle << ": StartLoopbackTest returned false";
                return true;
            }
            Driver().StopSoundTask();
        }
        // The last two tasks leave by themselves; the ones before were joined.
        EXPECT_TRUE(WaitUntil([&] { return ThreadIds().size() == idleThreads; }, 5000))
            << ThreadIds().size() << " threads, " << idleThreads << " at the start";
        // A thread never joined keeps its stack mapped: a thousand of them would show here.
        EXPECT_LE(MappingCount(), idleMappings + 16) << idleMappings << " mappings at the start";

        const size_t restartAt = SinkIndexNow(Speaker());
        EXPECT_TRUE(Driver().StartLoopbackTest());
        return RampComesBack(restartAt, why);
    });
}

TEST_F(LoopbackHandover, CleanupWhileTasksRunStopsAndJoinsThem)
{
    // The playback stream is suspended and its hardware takes its time to wake up: the playback
    // task sits in its one-second wait between resume attempts when Cleanup comes.
    ASSERT_EQ(0, StartBoard(RampBoard("playback_suspend_ms 200\n")));
    resumeseam::g_wakingUp.store(true);
    const std::set<pid_t> idle = ThreadIds();
    ASSERT_TRUE(Driver().StartLoopbackTest());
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
