// The playback task on the virtual board: what reaches the speaker for each source, how a
// selection change is heard, the microphone slots, set-up failures and the start-up window.

#include "PlaybackScenario.h"
#include "SpeakerAnalysis.h"
#include "codec_state.h"
#include "driver/DriverTestAccess.h"
#include "support/CodecStateHandle.h"
#include "support/WaitUntil.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

using Access = CHWSoundDriverTestAccess;
using speaker::IsTone500;
using speaker::PERIOD;
using speaker::Source;

namespace
{
int ThreadCount()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
    {
        return -1;
    }
    while (const dirent* entry = readdir(dir))
    {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    (void)closedir(dir);
    return count;
}

snd_pcm_state_t PlaybackState()
{
    return snd_pcm_state(Access::PlaybackStream(g_hwSoundDriver));
}

using Period = PlaybackScenario::Period;

std::string CheckPeriods(const std::vector<Period>& periods, size_t count, uint8_t type)
{
    if (type != CHWSoundDriver::PLAYBACK_TYPE_1000_HZ_TONE)
    {
        return PlaybackScenario::CheckTone500(periods, count);
    }
    if (periods.size() < count)
    {
        return "only " + std::to_string(periods.size()) + " periods";
    }
    for (size_t p = 0; p < count; ++p)
    {
        if (periods[p].source != Source::TONE_1000)
        {
            return "period " + std::to_string(p) + " is " + speaker::Name(periods[p].source) + ": " +
                   speaker::Describe(PlaybackScenario::Sources(periods));
        }
    }
    return "";
}

struct SourceCase
{
    const char* name;
    uint8_t type;
};

void PrintTo(const SourceCase& c, std::ostream* out)
{
    *out << c.name;
}

class PlaybackSource : public PlaybackScenario, public testing::WithParamInterface<SourceCase>
{
};
} // namespace

TEST(ToneTables, AreOneCycleOfTheirTone)
{
    // The tables are the reference the recordings are read against: make sure they are the tones.
    for (unsigned k = 0; k < speaker::TONE_500_ENTRIES; ++k)
    {
        EXPECT_NEAR(14680.0 * std::sin(2.0 * M_PI * k / 96.0), Access::Tone500Hz()[k], 2.0) << "entry " << k;
    }
    for (unsigned k = 0; k < speaker::TONE_1000_ENTRIES; ++k)
    {
        EXPECT_EQ(Access::Tone500Hz()[2 * k], Access::Tone1000Hz()[k]) << "entry " << k;
    }
}

// A new driver's 500 Hz index is 0, so 1 starts the tone at entry 0 as 4 and above do.
TEST_P(PlaybackSource, PlaysItsTableSampleForSamplePeriodAfterPeriod)
{
    constexpr size_t PERIODS = 40;
    const uint8_t type = GetParam().type;
    RunScenario({}, [&]() -> std::string {
        if (!Driver().StartPlaybackTask(type))
        {
            return "StartPlaybackTask failed";
        }
        const judge::WavRecording recording = WaitForSound(PERIOD);
        if (!recording.ok)
        {
            return "no sound arrived";
        }
        // Entry 0 of both tables is a zero: the tone begins one before its first sound, and the
        // recording, which begins when the stream is opened, has silence before it.
        const size_t first = FirstSound(recording.samples);
        if (first == 0)
        {
            return "sound from the recording's first sample on";
        }
        SetToneStart(first - 1);
        // Until PERIODS periods were heard with no silence among them; silence of a stall only
        // counts once its xrun is logged.
        std::vector<Period> periods;
        (void)testsupport::WaitUntil(
            [&] {
                periods = StreamPeriods(Speaker(), ToneStart());
                return periods.size() >= PERIODS &&
                       std::none_of(periods.begin(), periods.begin() + PERIODS,
                                    [](const Period& period) { return period.source == Source::SILENCE; });
            },
            10000);
        return CheckPeriods(periods, PERIODS, type);
    });
}

INSTANTIATE_TEST_SUITE_P(Types, PlaybackSource,
                         testing::Values(SourceCase {"tone500_restart_4", 4}, SourceCase {"tone500_restart_255", 255},
                                         SourceCase {"tone500_continue_on_new_driver", 1}, SourceCase {"tone1000", 2}),
                         [](const testing::TestParamInfo<SourceCase>& param) { return std::string(param.param.name); });

namespace
{
bool IsTone1000(Source source)
{
    return source == Source::TONE_1000;
}

bool IsSilence(Source source)
{
    return source == Source::SILENCE;
}

// The 500 Hz periods in the order they played.
std::vector<size_t> Tone500Periods(const std::vector<Period>& periods)
{
    std::vector<size_t> indices;
    for (size_t p = 0; p < periods.size(); ++p)
    {
        if (IsTone500(periods[p].source))
        {
            indices.push_back(p);
        }
    }
    return indices;
}
} // namespace

class PlaybackSelection : public PlaybackScenario
{
protected:
    struct Step
    {
        size_t fromSample;    // samples recorded when it was selected: the change comes later
        bool (*kind)(Source); // what is heard once it has taken effect
    };

    // Selects a source and waits until the speaker has played `heard` periods of it.
    bool Select(uint8_t type, bool (*kind)(Source), size_t heard = 4)
    {
        const size_t recorded = Speaker().samples.size();
        if (!Driver().StartPlaybackTask(type))
        {
            return false;
        }
        m_steps.push_back({recorded, kind});
        return WaitForTail(kind, heard, &m_heard);
    }

    // With `type` (not the 500 Hz tone) playing, lets the 500 Hz tone play a while, as often as
    // needed, until its last period started at entry 0: the retained index is then 48, where
    // continuing and restarting differ.
    bool RetainIndex48(uint8_t type, bool (*kind)(Source))
    {
        for (int tries = 0; tries < 20; ++tries)
        {
            const std::vector<Period> periods = StreamPeriods(Speaker(), ToneStart());
            const std::vector<size_t> tone = Tone500Periods(periods);
            if (!tone.empty() && periods[tone.back()].source == Source::TONE_500_FROM_0)
            {
                return true;
            }
            // The recording grows two periods at a time, and a wait on it ends at one of those
            // moments, on a grid that the playback's periods keep: the number of 500 Hz periods
            // would keep one parity however many periods were waited for. Every other time the
            // next selection comes one period of codec time later, off that grid.
            if (!Select(CHWSoundDriver::PLAYBACK_TYPE_500_HZ_TONE, IsTone500))
            {
                return false;
            }
            if (tries % 2 == 1)
            {
                const timespec later = vboard::CodecTimeOfFrame(vboard::CodecNow() + static_cast<int64_t>(PERIOD));
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &later, nullptr) == EINTR)
                {
                }
            }
            if (!Select(type, kind))
            {
                return false;
            }
        }
        return false;
    }

    // The first period heard at or after a sample.
    static size_t PeriodAt(const std::vector<Period>& periods, size_t sample)
    {
        size_t p = 0;
        while (p < periods.size() && periods[p].begin < sample)
        {
            ++p;
        }
        return p;
    }

    // Every period after a selection is the earlier source until one boundary, then the new one.
    // A step whose periods all fell into a stretch where the stream was down shows nothing of
    // its own: a silence selected shortly before an xrun is left out with the stream's silence.
    std::string CheckSteps(const std::vector<Period>& periods) const
    {
        const judge::WavRecording recording = Speaker();
        for (size_t s = 1; s < m_steps.size(); ++s)
        {
            const size_t begin = PeriodAt(periods, m_steps[s].fromSample);
            const size_t end = s + 1 < m_steps.size() ? PeriodAt(periods, m_steps[s + 1].fromSample) : periods.size();
            size_t p = begin;
            while (p < end && m_steps[s - 1].kind(periods[p].source) && !m_steps[s].kind(periods[p].source))
            {
                ++p;
            }
            const size_t change = p;
            while (p < end && m_steps[s].kind(periods[p].source))
            {
                ++p;
            }
            const bool nothingNew = change == end && begin != end;
            if (p != end ||
                (nothingNew && !WentDown(recording, periods[end - 1].begin + PERIOD,
                                         end < periods.size() ? periods[end].begin : recording.samples.size())))
            {
                return "selection " + std::to_string(s) + " (from period " + std::to_string(begin) +
                       ") is not heard whole from one period on: " + speaker::Describe(Sources(periods));
            }
        }
        return "";
    }

    std::vector<Step> m_steps;
    // The periods heard when the last selection was heard.
    std::vector<Period> m_heard;
};

TEST_F(PlaybackSelection, ChangeIsHeardFromAPeriodBoundaryAndTheToneContinuesOrRestarts)
{
    constexpr uint8_t SILENCE = CHWSoundDriver::PLAYBACK_TYPE_SILENCE;
    constexpr uint8_t CONTINUE_500 = CHWSoundDriver::PLAYBACK_TYPE_500_HZ_TONE;
    constexpr uint8_t TONE_1000 = CHWSoundDriver::PLAYBACK_TYPE_1000_HZ_TONE;
    constexpr uint8_t RESTART_500 = 7;

    RunScenario({}, [&]() -> std::string {
        m_steps.clear();
        m_steps.push_back({0, IsTone500});
        if (!Driver().StartPlaybackTask(RESTART_500))
        {
            return "StartPlaybackTask failed";
        }
        const judge::WavRecording first = WaitForSound(6 * PERIOD);
        if (!first.ok)
        {
            return "no sound arrived";
        }
        if (FirstSound(first.samples) == 0)
        {
            return "sound from the recording's first sample on";
        }
        SetToneStart(FirstSound(first.samples) - 1);

        if (!Select(TONE_1000, IsTone1000) || !Select(SILENCE, IsSilence) || !RetainIndex48(SILENCE, IsSilence))
        {
            return "a selection was not heard";
        }
        const size_t continued = m_steps.size();
        if (!Select(CONTINUE_500, IsTone500) || !Select(TONE_1000, IsTone1000) || !RetainIndex48(TONE_1000, IsTone1000))
        {
            return "a selection was not heard";
        }
        const size_t restarted = m_steps.size();
        if (!Select(RESTART_500, IsTone500))
        {
            return "the restart was not heard";
        }

        // Judged as heard when the restart was heard: later periods may hold a stall whose xrun
        // is not logged yet.
        const std::vector<Period>& periods = m_heard;
        const std::vector<Source> sources = Sources(periods);
        std::string problem = CheckSteps(periods);
        if (!problem.empty())
        {
            return problem;
        }
        // Across all selections the 500 Hz periods alternate 0, 48, 0, ... (the index is kept
        // while other sources play), except where the restart put entry 0 in place of 48.
        const std::vector<size_t> tone = Tone500Periods(periods);
        const size_t restartFrom = PeriodAt(periods, m_steps[restarted].fromSample);
        const size_t continueFrom = PeriodAt(periods, m_steps[continued].fromSample);
        size_t restartAt = 0;
        while (restartAt < tone.size() && tone[restartAt] < restartFrom)
        {
            ++restartAt;
        }
        size_t continueAt = 0;
        while (continueAt < tone.size() && tone[continueAt] < continueFrom)
        {
            ++continueAt;
        }
        if (restartAt == tone.size() || continueAt == tone.size() || continueAt == 0)
        {
            return "no 500 Hz after a selection of it: " + speaker::Describe(sources);
        }
        // The index the tone was left at (48) is only known when no restart of the stream lies
        // between; 7 restarts at entry 0 whatever it was left at.
        const Period& left = periods[tone[continueAt - 1]];
        const Period& continued500 = periods[tone[continueAt]];
        if (left.restart == continued500.restart &&
            (left.source != Source::TONE_500_FROM_0 || continued500.source != Source::TONE_500_FROM_48))
        {
            return "1 did not continue the tone at entry 48: " + speaker::Describe(sources);
        }
        if (restartAt == 0 || periods[tone[restartAt]].source != Source::TONE_500_FROM_0 ||
            (periods[tone[restartAt - 1]].restart == periods[tone[restartAt]].restart &&
             periods[tone[restartAt - 1]].source != Source::TONE_500_FROM_0))
        {
            return "7 did not restart the tone at entry 0: " + speaker::Describe(sources);
        }
        for (size_t i = 0; i < tone.size(); ++i)
        {
            const Source due =
                (i == 0 || i == restartAt) ? Source::TONE_500_FROM_0 : Due500(periods[tone[i - 1]], periods[tone[i]]);
            if (periods[tone[i]].source != due)
            {
                return "500 Hz period " + std::to_string(tone[i]) +
                       " is not where the tone left off: " + speaker::Describe(sources);
            }
        }
        return "";
    });
}

using PlaybackMicrophone = PlaybackScenario;

// Microphone mode without a capture task: whatever the slots hold is no block the capture task
// handed over, and the speaker stays silent rather than repeat it every 15 ms. The slots are
// left as they are.
TEST_F(PlaybackMicrophone, PlaysSilenceFromSlotsNoCaptureFilled)
{
    constexpr size_t PERIODS = 24;
    const int16_t content[3] = {1111, -2222, 3333};
    ASSERT_EQ(0, StartBoard());
    for (unsigned slot = 0; slot < 3; ++slot)
    {
        std::fill_n(Access::Slot(Driver(), slot), PERIOD, content[slot]);
    }
    const size_t startedAt = Speaker().samples.size();
    ASSERT_TRUE(Driver().StartPlaybackTask(CHWSoundDriver::PLAYBACK_TYPE_MIC_AUDIO));
    judge::WavRecording recording;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            recording = Speaker();
            return recording.ok && recording.samples.size() >= startedAt + PERIODS * PERIOD;
        },
        10000));
    EXPECT_EQ(recording.samples.size(), FirstSound(recording.samples))
        << "sound at sample " << FirstSound(recording.samples);
    Driver().StopSoundTask();
    Driver().Cleanup();
    for (unsigned slot = 0; slot < 3; ++slot)
    {
        const int16_t* samples = Access::Slot(Driver(), slot);
        EXPECT_EQ(static_cast<long>(PERIOD), std::count(samples, samples + PERIOD, content[slot]))
            << "slot " << slot << " was changed";
    }
}

// ---------------------------------------------------------------------------------------------
// Set-up failures: the task ends before its first write and leaves its flag set.

namespace
{
struct SetupFailureCase
{
    const char* name;
    const char* pcm;
    const char* ctl;
    uint32_t volumeWrites; // writes to "PCM" the task makes before it gives up
    uint8_t cause;         // why the task ended
};

void PrintTo(const SetupFailureCase& c, std::ostream* out)
{
    *out << c.name;
}

const SetupFailureCase SETUP_FAILURES[] = {
    {"two_poll_descriptors", "poll_fds 2\n", "", 0, CHWSoundDriver::ERROR_CODE_TOO_MANY_POLL_DESCRIPTORS},
    {"no_pcm_control", "", "missing \"PCM\"\n", 0, CHWSoundDriver::ERROR_CODE_UNABLE_TO_FIND_CONTROL_ELEMENT},
    {"pcm_control_not_writable", "", "write_fail \"PCM\"\n", 1, CHWSoundDriver::ERROR_CODE_UNABLE_TO_SET_CONTROL_VALUE},
};

class PlaybackSetupFailure : public DriverOnBoard, public testing::WithParamInterface<SetupFailureCase>
{
};
} // namespace

TEST_P(PlaybackSetupFailure, TaskEndsBeforeAnyWriteAndNothingStartsUntilStop)
{
    const SetupFailureCase& c = GetParam();
    ASSERT_EQ(CHWSoundDriver::ERROR_CODE_NO_ERROR, StartBoard(testsupport::BoardOptions().Pcm(c.pcm).Ctl(c.ctl)));
    testsupport::CodecStateHandle codec;
    ASSERT_EQ(0, testsupport::OpenCodecState(Board().StatePath(), codec));
    const int threads = ThreadCount();

    ASSERT_TRUE(Driver().StartPlaybackTask(4));
    const COSTask::OSTaskHandle task = Access::PlaybackThread(Driver());
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ThreadCount() == threads; }, 5000)) << "the task did not end";
    EXPECT_TRUE(Access::PlaybackActive(Driver()));
    EXPECT_EQ(c.cause, Access::PlaybackEndCause(Driver()));
    EXPECT_EQ(c.volumeWrites, codec->WriteCount(vboard::CONTROL_PCM_PLAYBACK_VOLUME));

    // The flag stays set: another start only changes the selection.
    EXPECT_TRUE(Driver().StartPlaybackTask(2));
    EXPECT_EQ(task, Access::PlaybackThread(Driver()));
    EXPECT_EQ(threads, ThreadCount());
    EXPECT_EQ(CHWSoundDriver::PLAYBACK_TYPE_1000_HZ_TONE, Access::PlaybackType(Driver()));

    // Nothing was written: the stream never started and the speaker heard 100 ms of nothing.
    EXPECT_EQ(SND_PCM_STATE_PREPARED, PlaybackState());
    judge::WavRecording recording;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            recording = Speaker();
            return recording.ok && recording.samples.size() >= 20 * PERIOD;
        },
        5000));
    EXPECT_EQ(recording.samples.size(), FirstSound(recording.samples));

    // After a stop the next start makes a new task, which fails the same way.
    Driver().StopSoundTask();
    EXPECT_FALSE(Access::PlaybackActive(Driver()));
    EXPECT_TRUE(Driver().StartPlaybackTask(4));
    EXPECT_TRUE(Access::PlaybackActive(Driver()));
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return codec->WriteCount(vboard::CONTROL_PCM_PLAYBACK_VOLUME) == 2 * c.volumeWrites; }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Faults, PlaybackSetupFailure, testing::ValuesIn(SETUP_FAILURES),
                         [](const testing::TestParamInfo<SetupFailureCase>& param) {
                             return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Start-up window: a start never leaves the flag set with no task behind it.

using PlaybackStartWindow = DriverOnBoard;

TEST_F(PlaybackStartWindow, StartStopCyclesAlwaysLeaveARunningTaskBehindTheFlag)
{
    constexpr int CYCLES = 300;
    ASSERT_EQ(CHWSoundDriver::ERROR_CODE_NO_ERROR, StartBoard());
    snd_pcm_t* stream = Access::PlaybackStream(Driver());
    const int threads = ThreadCount();

    for (int cycle = 0; cycle < CYCLES; ++cycle)
    {
        // No task uses the stream now: make it PREPARED, so that a write shows as it leaving that.
        ASSERT_EQ(0, snd_pcm_drop(stream));
        ASSERT_EQ(0, snd_pcm_prepare(stream));

        ASSERT_TRUE(Driver().StartPlaybackTask(CHWSoundDriver::PLAYBACK_TYPE_SILENCE)) << "cycle " << cycle;
        ASSERT_TRUE(Access::PlaybackActive(Driver())) << "cycle " << cycle;
        ASSERT_TRUE(testsupport::WaitUntil([&] { return snd_pcm_state(stream) != SND_PCM_STATE_PREPARED; }, 5000))
            << "cycle " << cycle << ": the flag is set and no task wrote";
        ASSERT_EQ(threads + 1, ThreadCount()) << "cycle " << cycle;

        Driver().StopSoundTask();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return ThreadCount() == threads; }, 5000))
            << "cycle " << cycle << ": the task did not end";
        // Joined before this thread touches the stream again: only the join orders the task's
        // last use of the stream before ours (its leaving /proc does not, for C++ or for TSan).
        Access::ReclaimStoppedPlaybackTask(Driver());
    }
}
