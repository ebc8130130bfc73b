// The playback task's recovery from an injected underrun and an injected suspend, heard on the
// speaker and read on the console.

#include "PlaybackScenario.h"
#include "SpeakerAnalysis.h"
#include "driver/DriverTestAccess.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

using speaker::PERIOD;
using Access = CHWSoundDriverTestAccess;

// alsa-lib's ioplug returns 0 from snd_pcm_resume whatever the plugin's resume callback answers,
// so hardware that is still waking up (-EAGAIN) cannot come from the virtual codec: this binary
// is linked with --wrap=snd_pcm_resume and answers -EAGAIN here, in front of the real call.
// Prepares are counted on the same boundary. Only the driver and this file are wrapped; calls
// inside libasound are not.
namespace seam
{
std::atomic<int> resumeEagain {0}; // -EAGAIN answers still to give; -1: every time
std::atomic<int> resumeCalls {0};
std::atomic<int> prepareCalls {0};
std::atomic<int64_t> firstResumeNs {0};
std::atomic<int64_t> lastResumeNs {0};

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Reset(int eagainAnswers)
{
    resumeEagain = eagainAnswers;
    resumeCalls = 0;
    prepareCalls = 0;
    firstResumeNs = 0;
    lastResumeNs = 0;
}
} // namespace seam

extern "C" {
int __real_snd_pcm_resume(snd_pcm_t* pcm);
int __real_snd_pcm_prepare(snd_pcm_t* pcm);

int __wrap_snd_pcm_resume(snd_pcm_t* pcm)
{
    const int64_t now = seam::NowNs();
    if (seam::resumeCalls.fetch_add(1) == 0)
    {
        seam::firstResumeNs = now;
    }
    seam::lastResumeNs = now;
    int left = seam::resumeEagain.load();
    while (left != 0)
    {
        if (left < 0 || seam::resumeEagain.compare_exchange_weak(left, left - 1))
        {
            return -EAGAIN;
        }
    }
    return __real_snd_pcm_resume(pcm);
}

int __wrap_snd_pcm_prepare(snd_pcm_t* pcm)
{
    seam::prepareCalls.fetch_add(1);
    return __real_snd_pcm_prepare(pcm);
}
}

namespace
{
constexpr size_t AFTER_GAP_PERIODS = 10;

// A recording of the 500 Hz tone from entry 0, stopped once by a fault and going on after it.
struct Gap
{
    size_t toneStart = 0;
    size_t lastSound = 0; // one past the tone's last sample that is not zero before the gap
    size_t resumed = 0;   // first sample that is not zero after the gap
};

// Finds the gap once the recording holds AFTER_GAP_PERIODS periods of sound after it.
bool FindGap(const testsupport::WavRecording& recording, Gap* gap)
{
    const std::vector<int16_t>& samples = recording.samples;
    const size_t first = FirstSound(samples);
    if (!recording.ok || first == 0 || first == samples.size())
    {
        return false;
    }
    gap->toneStart = first - 1;
    const size_t run = speaker::ToneRun(samples, gap->toneStart, 0);
    size_t last = gap->toneStart + run;
    while (last > gap->toneStart && samples[last - 1] == 0)
    {
        --last;
    }
    gap->lastSound = last;
    gap->resumed = FirstSound(samples, gap->toneStart + run);
    return gap->resumed + AFTER_GAP_PERIODS * PERIOD <= samples.size();
}

class PlaybackRecovery : public PlaybackScenario
{
protected:
    // Waits until the console shows `first` and, after it, `then`.
    bool WaitForConsole(const std::string& first, const std::string& then, int timeoutMs)
    {
        return testsupport::WaitUntil(
            [&] {
                const std::string console = AttemptConsole();
                const size_t at = console.find(first);
                return at != std::string::npos && console.find(then, at) != std::string::npos;
            },
            timeoutMs);
    }

    bool WaitForGap(Gap* gap, int timeoutMs = 10000)
    {
        return testsupport::WaitUntil([&] { return FindGap(Speaker(), gap); }, timeoutMs);
    }
};
} // namespace

TEST_F(PlaybackRecovery, UnderrunIsReportedRecoveredByPrepareAndTheToneGoesOn)
{
    constexpr int XRUN_MS = 100;
    RunScenario(
        testsupport::BoardOptions().Pcm("playback_xrun_ms " + std::to_string(XRUN_MS) + "\n"), 1, [&]() -> std::string {
            seam::Reset(0);
            if (!Driver().StartPlaybackTask(4))
            {
                return "StartPlaybackTask failed";
            }
            // The wait also runs past the fault's time, so that an xrun of the machine's making
            // before it is seen next to the injected one.
            Gap gap;
            const bool recovered = testsupport::WaitUntil(
                [&] {
                    const testsupport::WavRecording recording = Speaker();
                    return FindGap(recording, &gap) &&
                           recording.samples.size() >= gap.toneStart + (XRUN_MS + 100) * 48 &&
                           AttemptConsole().find("Recovered? ") != std::string::npos;
                },
                10000);
            if (!recovered)
            {
                return "no recovery, or no sound after it; console: " + AttemptConsole();
            }
            const std::string console = AttemptConsole();
            if (console != "Poll Error. E = 0008\r\nRecovery attempt: 4\r\nRecovered? 2\r\n")
            {
                return "console: " + console;
            }
            if (seam::prepareCalls != 1 || seam::resumeCalls != 0)
            {
                return "prepares " + std::to_string(seam::prepareCalls) + ", resumes " +
                       std::to_string(seam::resumeCalls);
            }
            // The tone ran from entry 0 unbroken until the fault...
            if (gap.lastSound - gap.toneStart < static_cast<size_t>(XRUN_MS) * 48 - PERIOD)
            {
                return "the tone broke off after " + std::to_string(gap.lastSound - gap.toneStart) + " samples";
            }
            // ...and goes on after it from a period's start (entry 0 or 48, a zero), unbroken.
            const testsupport::WavRecording recording = Speaker();
            const int entry = speaker::TonePhase(recording.samples, gap.resumed - 1, AFTER_GAP_PERIODS * PERIOD);
            if (entry != 0 && entry != 48)
            {
                return "after the gap the tone is at entry " + std::to_string(entry);
            }
            return "";
        });
}

// Resume answers -EAGAIN three times: three one-second waits, the fourth resume brings the
// stream back, no prepare, and the tone goes on from where the suspend froze it.
TEST_F(PlaybackRecovery, SuspendWaitsOutResumeAgainAndTheToneGoesOnWhereItStopped)
{
    RunScenario(testsupport::BoardOptions().Pcm("playback_suspend_ms 100\n"), 1, [&]() -> std::string {
        seam::Reset(3);
        const auto begin = std::chrono::steady_clock::now();
        if (!Driver().StartPlaybackTask(4))
        {
            return "StartPlaybackTask failed";
        }
        Gap gap;
        if (!WaitForConsole("Recovery attempt: 7", "Recovered? ", 15000) || !WaitForGap(&gap))
        {
            return "no recovery, or no sound after it; console: " + AttemptConsole();
        }
        const auto scenario = std::chrono::steady_clock::now() - begin;
        const std::string console = AttemptConsole();
        if (console != "Poll Error. E = 0008\r\nRecovery attempt: 7\r\nRecovered? 3\r\n")
        {
            return "console: " + console;
        }
        if (seam::resumeCalls != 4 || seam::prepareCalls != 0)
        {
            return "resumes " + std::to_string(seam::resumeCalls) + ", prepares " + std::to_string(seam::prepareCalls);
        }
        // Lower bounds only: three sleeps of a second each.
        if (seam::lastResumeNs - seam::firstResumeNs < 3'000'000'000LL || scenario < std::chrono::seconds(3))
        {
            return "resume was retried without the one-second waits";
        }
        const testsupport::WavRecording recording = Speaker();
        if (gap.resumed - gap.lastSound < 3 * 48000)
        {
            return "the suspended gap is only " + std::to_string(gap.resumed - gap.lastSound) + " samples";
        }
        // Where the tone left off: the next entry, or the one after it if that is a zero crossing.
        size_t due = (gap.lastSound - gap.toneStart) % speaker::TONE_500_ENTRIES;
        if (due % 48 == 0)
        {
            ++due;
        }
        const int entry = speaker::TonePhase(recording.samples, gap.resumed, AFTER_GAP_PERIODS * PERIOD);
        if (entry != static_cast<int>(due))
        {
            return "after the gap the tone is at entry " + std::to_string(entry) + ", it left off at " +
                   std::to_string(due);
        }
        return "";
    });
}

// Resume never succeeds and the playback flag is cleared while the task waits: the wait ends,
// one prepare decides, and the task leaves without playing again.
TEST_F(PlaybackRecovery, SuspendWithResumeNeverBackEndsInOnePrepareOnceStopped)
{
    RunScenario(testsupport::BoardOptions().Pcm("playback_suspend_ms 100\n"), 1, [&]() -> std::string {
        seam::Reset(-1);
        if (!Driver().StartPlaybackTask(4))
        {
            return "StartPlaybackTask failed";
        }
        if (!testsupport::WaitUntil([] { return seam::resumeCalls >= 1; }, 5000))
        {
            return "resume was never called; console: " + AttemptConsole();
        }
        Driver().StopSoundTask();
        if (!WaitForConsole("Recovery attempt: 7", "Recovered? ", 5000))
        {
            return "no prepare after the stop; console: " + AttemptConsole();
        }
        Driver().Cleanup(); // joins the task: nothing after this can be its doing
        const std::string console = AttemptConsole();
        if (console != "Poll Error. E = 0008\r\nRecovery attempt: 7\r\nRecovered? 2\r\n")
        {
            return "console: " + console;
        }
        if (seam::resumeCalls != 2 || seam::prepareCalls != 1)
        {
            return "resumes " + std::to_string(seam::resumeCalls) + ", prepares " + std::to_string(seam::prepareCalls);
        }
        const testsupport::WavRecording recording = Speaker();
        const size_t first = FirstSound(recording.samples);
        if (first == 0 || first == recording.samples.size())
        {
            return "no tone before the suspend";
        }
        const size_t start = first - 1;
        const size_t run = speaker::ToneRun(recording.samples, start, 0);
        if (FirstSound(recording.samples, start + run) != recording.samples.size())
        {
            return "sound after the suspend";
        }
        return "";
    });
}

// The device goes away under the running task (as an unplugged codec does): every poll returns at
// once and the stream cannot say what woke it. The task must take that as an error event, find
// the stream in no state it can recover and end, not spin on the poll at real-time priority.
TEST_F(PlaybackRecovery, DeviceGoneEndsTheTaskWithCriticalError)
{
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().Pcm("playback_dead_ms 200\n")));
    ASSERT_TRUE(Driver().StartPlaybackTask(4));
    const bool ended = Console().WaitFor("Critical error\r\n", 10000);
    const std::string console = Console().Text();
    ASSERT_TRUE(ended) << "the task did not end on the dead device; console: " << console;
    // Underruns the machine caused before the device went are recovered as usual.
    const std::string last = "Poll Error. E = 0008\r\nCritical error\r\n";
    ASSERT_GE(console.size(), last.size());
    EXPECT_EQ(last, console.substr(console.size() - last.size()));
    const std::string before = console.substr(0, console.size() - last.size());
    EXPECT_EQ(testsupport::CountOf(before, "Poll Error. E = 0008\r\nRecovery attempt: 4\r\nRecovered? 2\r\n") *
                  std::string("Poll Error. E = 0008\r\nRecovery attempt: 4\r\nRecovered? 2\r\n").size(),
              before.size())
        << "console: " << console;
    // It ended for the stream's unknown state; it keeps its flag, and a start creates no second
    // task on the dead stream.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return Access::PlaybackEndCause(Driver()) == CHWSoundDriver::ERROR_CODE_UNDERRUN_UNKNOWN_STATE; }, 5000))
        << "end cause " << static_cast<int>(Access::PlaybackEndCause(Driver()));
    EXPECT_TRUE(Driver().StartPlaybackTask(0));
    EXPECT_EQ(console, Console().Text());
}
