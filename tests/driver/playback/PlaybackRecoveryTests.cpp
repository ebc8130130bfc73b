// The playback task's recovery from an injected underrun and an injected suspend, heard on the
// speaker and read on the console.

#include "PlaybackScenario.h"
#include "SpeakerAnalysis.h"
#include "driver/DriverTestAccess.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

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
constexpr int64_t FRAMES_PER_MS = judge::CODEC_FRAMES_PER_MS;

const char* const SUSPEND_RESUMED = "Poll Error. E = 0008\r\nRecovery attempt: 7\r\nRecovered? 3\r\n";
const char* const SUSPEND_PREPARED = "Poll Error. E = 0008\r\nRecovery attempt: 7\r\nRecovered? 2\r\n";

// The 500 Hz entry of the sample at `at`, read from the 48 samples before it; -1 if they are not
// the tone.
int EntryAfter(const std::vector<int16_t>& samples, size_t at)
{
    constexpr size_t WINDOW = 48;
    if (at < WINDOW)
    {
        return -1;
    }
    const int entry = speaker::TonePhase(samples, at - WINDOW, WINDOW);
    return entry < 0 ? -1 : static_cast<int>((static_cast<size_t>(entry) + WINDOW) % speaker::TONE_500_ENTRIES);
}

class PlaybackRecovery : public PlaybackScenario
{
protected:
    // Starts the 500 Hz tone from entry 0 and notes where it starts in the recording.
    std::string StartTone()
    {
        if (!Driver().StartPlaybackTask(4))
        {
            return "StartPlaybackTask failed";
        }
        const judge::WavRecording recording = WaitForSound(PERIOD);
        if (!recording.ok || FirstSound(recording.samples) == 0)
        {
            return "no tone";
        }
        SetToneStart(FirstSound(recording.samples) - 1);
        return "";
    }

    // The first playback event of a kind at or after a codec frame (frame -1: none).
    judge::StreamEvent FirstEvent(const std::string& kind, int64_t from = INT64_MIN) const
    {
        for (const judge::StreamEvent& event : PlaybackEvents())
        {
            if (event.event == kind && event.frame >= from)
            {
                return event;
            }
        }
        judge::StreamEvent none;
        none.frame = -1;
        return none;
    }

    size_t Count(const std::string& kind) const
    {
        const std::vector<judge::StreamEvent> events = PlaybackEvents();
        return static_cast<size_t>(
            std::count_if(events.begin(), events.end(), [&](const judge::StreamEvent& e) { return e.event == kind; }));
    }

    // The recording index of a codec frame.
    static size_t IndexOf(const judge::WavRecording& recording, int64_t frame)
    {
        return static_cast<size_t>(std::max<int64_t>(frame - recording.firstCodecFrame, 0));
    }
};
} // namespace

TEST_F(PlaybackRecovery, UnderrunIsReportedRecoveredByPrepareAndTheToneGoesOn)
{
    constexpr int64_t XRUN_MS = 100;
    RunScenario(
        testsupport::BoardOptions().Pcm("playback_xrun_ms " + std::to_string(XRUN_MS) + "\n"), [&]() -> std::string {
            seam::Reset(0);
            const std::string started = StartTone();
            if (!started.empty())
            {
                return started;
            }
            const int64_t firstStart = FirstEvent("start").frame;
            // Until the injected xrun is logged and the tone has played on well past it,
            // with no silence the log does not explain.
            std::vector<Period> periods;
            const bool recovered = testsupport::WaitUntil(
                [&] {
                    const judge::StreamEvent xrun = FirstEvent("xrun", firstStart + XRUN_MS * FRAMES_PER_MS);
                    const judge::WavRecording recording = Speaker();
                    periods = StreamPeriods(recording, ToneStart());
                    const size_t after = xrun.frame < 0 ? SIZE_MAX : IndexOf(recording, xrun.frame);
                    const auto since =
                        std::count_if(periods.begin(), periods.end(), [&](const Period& p) { return p.begin > after; });
                    return static_cast<size_t>(since) >= AFTER_GAP_PERIODS &&
                           CheckTone500(periods, periods.size()).empty();
                },
                10000);
            if (!recovered)
            {
                return "no recovery, or no tone after it: " + CheckTone500(periods, periods.size());
            }
            // The tone ran from entry 0 period after period, and went on after the
            // injected xrun (and any other) from a period's start.
            Driver().Cleanup(); // joins the task: the console and the counts are final
            const std::string reports = CheckReports(Console().Text());
            if (!reports.empty())
            {
                return reports;
            }
            // One prepare for each xrun (the injected one and any the machine caused).
            if (seam::prepareCalls != static_cast<int>(Count("xrun")) || seam::resumeCalls != 0)
            {
                return "prepares " + std::to_string(seam::prepareCalls) + " for " + std::to_string(Count("xrun")) +
                       " xruns, resumes " + std::to_string(seam::resumeCalls);
            }
            return "";
        });
}

// Resume answers -EAGAIN three times: three one-second waits, the fourth resume brings the
// stream back, no prepare, and the tone goes on from where the suspend froze it.
TEST_F(PlaybackRecovery, SuspendWaitsOutResumeAgainAndTheToneGoesOnWhereItStopped)
{
    RunScenario(testsupport::BoardOptions().Pcm("playback_suspend_ms 100\n"), [&]() -> std::string {
        seam::Reset(3);
        const auto begin = std::chrono::steady_clock::now();
        const std::string started = StartTone();
        if (!started.empty())
        {
            return started;
        }
        judge::WavRecording recording;
        size_t suspendedAt = 0;
        const bool resumed = testsupport::WaitUntil(
            [&] {
                const judge::StreamEvent suspend = FirstEvent("suspend");
                recording = Speaker();
                if (suspend.frame < 0 || seam::resumeCalls < 4 || !recording.ok)
                {
                    return false;
                }
                suspendedAt = IndexOf(recording, suspend.frame);
                return FirstSound(recording.samples, suspendedAt) + AFTER_GAP_PERIODS * PERIOD <=
                       recording.samples.size();
            },
            15000);
        if (!resumed)
        {
            return "no recovery, or no sound after it";
        }
        const auto scenario = std::chrono::steady_clock::now() - begin;
        Driver().Cleanup();
        const std::string reports = CheckReports(Console().Text(), SUSPEND_RESUMED);
        if (!reports.empty())
        {
            return reports;
        }
        // No prepare for the suspend; one for each xrun the machine caused, if any.
        if (seam::resumeCalls != 4 || seam::prepareCalls != static_cast<int>(Count("xrun")))
        {
            return "resumes " + std::to_string(seam::resumeCalls) + ", prepares " + std::to_string(seam::prepareCalls);
        }
        // Lower bounds only: three sleeps of a second each.
        if (seam::lastResumeNs - seam::firstResumeNs < 3'000'000'000LL || scenario < std::chrono::seconds(3))
        {
            return "resume was retried without the one-second waits";
        }
        // The sound stops where the codec froze the stream, and comes back three seconds later.
        const std::vector<int16_t>& samples = recording.samples;
        size_t lastSound = std::min(suspendedAt + 1, samples.size());
        while (lastSound > ToneStart() && samples[lastSound - 1] == 0)
        {
            --lastSound;
        }
        const size_t back = FirstSound(samples, suspendedAt);
        if (back - lastSound < 3 * 48000)
        {
            return "the suspended gap is only " + std::to_string(back - lastSound) + " samples";
        }
        // Where the tone left off: the next entry, or the one after it if that is a zero crossing.
        int due = EntryAfter(samples, lastSound);
        if (due >= 0 && due % 48 == 0)
        {
            ++due;
        }
        const int entry = speaker::TonePhase(samples, back, PERIOD);
        // A stream suspended with nothing queued (the task was late) under-runs as soon as it is
        // resumed: the block the write then carried is lost, and the tone goes on from the next
        // period's start.
        const judge::StreamEvent resume = FirstEvent("resume");
        const judge::StreamEvent xrun = FirstEvent("xrun", resume.frame);
        const bool underranAtResume =
            resume.frame >= 0 && xrun.frame >= 0 && xrun.frame - resume.frame <= judge::DISTURBANCE_SLACK_FRAMES;
        if (underranAtResume && (entry == 1 || entry == 49))
        {
            return "";
        }
        if (due < 0 || entry != due)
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
    RunScenario(testsupport::BoardOptions().Pcm("playback_suspend_ms 100\n"), [&]() -> std::string {
        seam::Reset(-1);
        const std::string started = StartTone();
        if (!started.empty())
        {
            return started;
        }
        if (!testsupport::WaitUntil([] { return seam::resumeCalls >= 1; }, 5000))
        {
            return "resume was never called";
        }
        Driver().StopSoundTask();
        Driver().Cleanup(); // joins the task: nothing after this can be its doing
        const std::string reports = CheckReports(Console().Text(), SUSPEND_PREPARED);
        if (!reports.empty())
        {
            return reports;
        }
        if (seam::resumeCalls != 2 || seam::prepareCalls != 1 + static_cast<int>(Count("xrun")))
        {
            return "resumes " + std::to_string(seam::resumeCalls) + ", prepares " + std::to_string(seam::prepareCalls);
        }
        const judge::WavRecording recording = Speaker();
        const judge::StreamEvent suspend = FirstEvent("suspend");
        if (!recording.ok || suspend.frame < 0)
        {
            return "no recording, or no suspend logged";
        }
        const size_t suspendedAt = IndexOf(recording, suspend.frame);
        if (FirstSound(recording.samples, ToneStart()) >= suspendedAt)
        {
            return "no tone before the suspend";
        }
        if (FirstSound(recording.samples, suspendedAt + 1) != recording.samples.size())
        {
            return "sound after the suspend";
        }
        return "";
    });
}

// The hardware does not come back from the suspend, yet libasound's resume answers success. The
// task must see the stream still suspended and prepare it: one report, one resume, one prepare,
// and the tone goes on (not a resume tried again and again at real-time priority).
TEST_F(PlaybackRecovery, SuspendStillInPlaceAfterAResumeIsPreparedAndTheToneGoesOn)
{
    RunScenario(testsupport::BoardOptions().Pcm("playback_suspend_ms 100\nresume \"fail\"\n"), [&]() -> std::string {
        seam::Reset(0);
        const std::string started = StartTone();
        if (!started.empty())
        {
            return started;
        }
        std::vector<Period> periods;
        const bool recovered = testsupport::WaitUntil(
            [&] {
                const judge::StreamEvent suspend = FirstEvent("suspend");
                const judge::WavRecording recording = Speaker();
                periods = StreamPeriods(recording, ToneStart());
                const size_t after = suspend.frame < 0 ? SIZE_MAX : IndexOf(recording, suspend.frame);
                const auto since =
                    std::count_if(periods.begin(), periods.end(), [&](const Period& p) { return p.begin > after; });
                return static_cast<size_t>(since) >= AFTER_GAP_PERIODS;
            },
            10000);
        Driver().Cleanup();
        if (!recovered)
        {
            return "no tone after the suspend; " + std::to_string(seam::resumeCalls) + " resumes";
        }
        const std::string reports = CheckReports(Console().Text(), SUSPEND_PREPARED);
        if (!reports.empty())
        {
            return reports;
        }
        if (seam::resumeCalls != 1 || seam::prepareCalls != 1 + static_cast<int>(Count("xrun")))
        {
            return "resumes " + std::to_string(seam::resumeCalls) + ", prepares " + std::to_string(seam::prepareCalls);
        }
        return CheckTone500(periods, periods.size());
    });
}

// The device goes away under the running task (as an unplugged codec does): every poll returns at
// once and the stream cannot say what woke it. The task must take that as a failed wait, not as an
// error event it never saw (no "Poll Error" line), find the stream in no state it can recover and
// end, not spin on the poll at real-time priority.
TEST_F(PlaybackRecovery, DeviceGoneEndsTheTaskWithCriticalError)
{
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().Pcm("playback_dead_ms 200\n")));
    ASSERT_TRUE(Driver().StartPlaybackTask(4));
    const bool ended = Console().WaitFor("Critical error\r\n", 10000);
    const std::string console = Console().Text();
    ASSERT_TRUE(ended) << "the task did not end on the dead device; console: " << console;
    // Underruns the machine caused before the device went are recovered as usual.
    const std::string last = "Critical error\r\n";
    ASSERT_GE(console.size(), last.size());
    EXPECT_EQ(last, console.substr(console.size() - last.size()));
    EXPECT_EQ("", CheckReports(console.substr(0, console.size() - last.size()))) << "console: " << console;
    // It ended for the stream's unknown state; it keeps its flag, and a start creates no second
    // task on the dead stream.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return Access::PlaybackEndCause(Driver()) == CHWSoundDriver::ERROR_CODE_UNDERRUN_UNKNOWN_STATE; }, 5000))
        << "end cause " << static_cast<int>(Access::PlaybackEndCause(Driver()));
    EXPECT_TRUE(Driver().StartPlaybackTask(0));
    EXPECT_EQ(console, Console().Text());
}
