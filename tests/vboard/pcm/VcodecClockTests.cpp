// The codec's clock and wake-ups as a client sees them through libasound: the period interrupts
// that wake it (wherever its own pointer is), the pointer's step, the crystal against
// CLOCK_MONOTONIC and the interrupts' latency.

#include "PcmClient.h"

#include "support/Board.h"
#include "support/WaitUntil.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <poll.h>
#include <string>
#include <vector>

using namespace judge;
using namespace testsupport;
using namespace vboardtest;

namespace
{
constexpr snd_pcm_uframes_t PERIOD = 240;
constexpr int64_t FRAMES_PER_MS = 48;
// What a thread of a loaded machine may add to a wake-up, besides the board's own latency.
constexpr int64_t SCHEDULING_FRAMES = 2 * FRAMES_PER_MS;

int64_t Percentile(std::vector<int64_t> values, double fraction)
{
    if (values.empty())
    {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    return values[at];
}

double Mean(const std::vector<int64_t>& values)
{
    double sum = 0.0;
    for (const int64_t value : values)
    {
        sum += static_cast<double>(value);
    }
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

std::string Field(const char* name, int64_t value)
{
    return std::string(name) + " " + std::to_string(value) + "\n";
}

// A case of a table prints, and names its test, by its name.
struct
{
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& test) const
    {
        return test.param.name;
    }
} const CaseName;

// Reads (capture) or writes (playback, silence) frames through the mmap area; returns frames moved.
snd_pcm_sframes_t MmapTransfer(snd_pcm_t* pcm, snd_pcm_uframes_t frames)
{
    snd_pcm_uframes_t moved = 0;
    while (moved < frames)
    {
        const snd_pcm_channel_area_t* areas = nullptr;
        snd_pcm_uframes_t offset = 0;
        snd_pcm_uframes_t chunk = frames - moved;
        const int begun = snd_pcm_mmap_begin(pcm, &areas, &offset, &chunk);
        if (begun < 0)
        {
            return begun;
        }
        if (chunk == 0)
        {
            break;
        }
        const snd_pcm_sframes_t committed = snd_pcm_mmap_commit(pcm, offset, chunk);
        if (committed < 0)
        {
            return committed;
        }
        moved += static_cast<snd_pcm_uframes_t>(committed);
    }
    return static_cast<snd_pcm_sframes_t>(moved);
}

// ---- wake-ups -----------------------------------------------------------------------------

enum class Client
{
    READI,      // blocking snd_pcm_readi of `take` frames
    MMAP_READI, // blocking snd_pcm_mmap_readi of `take` frames (through plug)
    MMAP_POLL,  // poll, then `take` frames through the mmap area (capture through plug)
    WRITEI,     // blocking snd_pcm_writei of `take` frames
};

struct WakeCase
{
    const char* name;
    const char* fields;
    Client client;
    snd_pcm_uframes_t take; // frames the client moves per wake-up
    int64_t jitterUs;       // the board's interrupt latency bound (0: none)
    bool periodStep;
};

// Cases print as their names in failures.
void PrintTo(const WakeCase& c, std::ostream* out)
{
    *out << c.name;
}

// What a client saw at each wake-up it slept for: avail, and how far the hardware pointer was
// past the period boundary that should have woken it (the first at which avail reaches avail_min).
struct Wakes
{
    std::vector<int64_t> avail;
    std::vector<int64_t> late;
    int recoveries = 0;
    int64_t least = 0; // the avail that must have been there when it woke
};

// Runs a client for `count` wake-ups it sleeps for (or about 3 s), recovering from the xruns a
// stalled machine causes.
Wakes RunClient(PcmClient& client, const WakeCase& c, snd_pcm_uframes_t buffer, size_t count)
{
    snd_pcm_t* const pcm = client.Handle();
    const bool playback = c.client == Client::WRITEI;
    const std::vector<int16_t> silence(c.take, 0);
    std::vector<int16_t> samples;
    Wakes wakes;
    int64_t appl = 0;
    auto restart = [&]() {
        EXPECT_EQ(snd_pcm_prepare(pcm), 0);
        appl = 0;
        if (playback)
        {
            EXPECT_EQ(snd_pcm_writei(pcm, std::vector<int16_t>(buffer, 0).data(), buffer),
                      static_cast<snd_pcm_sframes_t>(buffer));
            appl = static_cast<int64_t>(buffer);
        }
        if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING)
        {
            EXPECT_EQ(snd_pcm_start(pcm), 0);
        }
    };
    restart();
    const int64_t end = vboard::CodecNow() + 3000 * FRAMES_PER_MS;
    while (wakes.avail.size() < count && vboard::CodecNow() < end && !::testing::Test::HasFailure())
    {
        const snd_pcm_sframes_t before = snd_pcm_avail_update(pcm);
        if (before == -EPIPE)
        {
            ++wakes.recoveries;
            restart();
            continue;
        }
        if (before < 0)
        {
            ADD_FAILURE() << "avail: " << snd_strerror(static_cast<int>(before));
            break;
        }
        // The interrupt that must wake the client: the first boundary at which avail reaches
        // avail_min (the period), or for a blocked transfer the rest of its request (as the
        // kernel's read and write wait).
        const int64_t wake = c.client == Client::MMAP_POLL ? static_cast<int64_t>(PERIOD)
                                                           : static_cast<int64_t>(std::min(c.take, PERIOD));
        const int64_t need = appl + wake - (playback ? static_cast<int64_t>(buffer) : 0);
        const int64_t boundary =
            (need + static_cast<int64_t>(PERIOD) - 1) / static_cast<int64_t>(PERIOD) * static_cast<int64_t>(PERIOD);
        bool slept = false;
        snd_pcm_sframes_t moved = 0;
        snd_pcm_sframes_t availAtWake = 0;
        if (c.client == Client::MMAP_POLL)
        {
            snd_pcm_sframes_t avail = before;
            if (avail < static_cast<snd_pcm_sframes_t>(PERIOD))
            {
                const int revents = client.PollRevents(1000);
                if (revents < 0 || (revents & POLLERR) != 0)
                {
                    ++wakes.recoveries;
                    restart();
                    continue;
                }
                if ((revents & POLLIN) == 0)
                {
                    ADD_FAILURE() << "no wake-up within a second";
                    break;
                }
                slept = true;
                avail = snd_pcm_avail_update(pcm);
            }
            availAtWake = avail;
            moved = avail < 0 ? avail : MmapTransfer(pcm, std::min<snd_pcm_uframes_t>(c.take, avail));
        }
        else
        {
            // The call sleeps when it cannot move the whole block at once. It is judged only
            // when it surely did: the pointer also moves between this avail and libasound's own
            // look at it (by tens of frames on an emulated machine), and a call that finds its
            // block there by then returns at once, off any boundary.
            slept = before + SCHEDULING_FRAMES / 2 < static_cast<snd_pcm_sframes_t>(c.take);
            samples.assign(c.take, 0);
            if (playback)
            {
                moved = snd_pcm_writei(pcm, silence.data(), c.take);
            }
            else if (c.client == Client::MMAP_READI)
            {
                moved = snd_pcm_mmap_readi(pcm, samples.data(), c.take);
            }
            else
            {
                moved = snd_pcm_readi(pcm, samples.data(), c.take);
            }
            const snd_pcm_sframes_t after = moved >= 0 ? snd_pcm_avail_update(pcm) : 0;
            availAtWake = after + moved;
        }
        if (moved == -EPIPE || availAtWake < 0)
        {
            ++wakes.recoveries;
            restart();
            continue;
        }
        if (moved <= 0)
        {
            ADD_FAILURE() << "moved " << moved << ": " << snd_strerror(static_cast<int>(moved));
            break;
        }
        if (slept)
        {
            // The hardware pointer when the client woke.
            const int64_t hw = playback ? appl - static_cast<int64_t>(buffer) + availAtWake : appl + availAtWake;
            wakes.avail.push_back(availAtWake);
            wakes.late.push_back(hw - boundary);
            wakes.least = wake;
        }
        appl += moved;
    }
    return wakes;
}

class VcodecWakeups : public ::testing::TestWithParam<WakeCase>
{
};

TEST_P(VcodecWakeups, AClientWakesAtThePeriodInterruptsWhereverItsPointerIs)
{
    const WakeCase& c = GetParam();
    BoardDir board(BoardOptions().Pcm(c.fields));
    board.Use();
    const snd_pcm_stream_t stream = c.client == Client::WRITEI ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
    PcmClient client;
    ASSERT_EQ(client.Open("default", stream), 0);
    PcmSetup setup;
    setup.buffer = 4 * PERIOD; // room for the machine's stalls
    const bool mmap = c.client == Client::MMAP_POLL || c.client == Client::MMAP_READI;
    setup.access = mmap ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED;
    setup.startThreshold = setup.buffer;
    ASSERT_EQ(client.Configure(setup), 0);

    const Wakes wakes = RunClient(client, c, setup.buffer, 150);
    ASSERT_GE(wakes.avail.size(), 100u) << "wake-ups in 3 s";
    EXPECT_LE(wakes.recoveries, 3) << "xruns";
    const int64_t jitter = c.jitterUs * FRAMES_PER_MS / 1000;
    std::printf("[   wake   ] %s: avail at wake-up mean %.1f median %lld p90 %lld max %lld, past the boundary "
                "median %lld p90 %lld (%zu wake-ups)\n",
                c.name, Mean(wakes.avail), static_cast<long long>(Percentile(wakes.avail, 0.5)),
                static_cast<long long>(Percentile(wakes.avail, 0.9)),
                static_cast<long long>(*std::max_element(wakes.avail.begin(), wakes.avail.end())),
                static_cast<long long>(Percentile(wakes.late, 0.5)),
                static_cast<long long>(Percentile(wakes.late, 0.9)), wakes.avail.size());

    // Never before the interrupt: the pointer had reached the boundary and avail_min. Judged on
    // all but the earliest tenth: a client held off the processor between its look at avail and
    // the call (a millisecond and more on an emulated machine) finds its room or its data there
    // and does not sleep at all, and that returns off any boundary. A board that woke its
    // clients early would show it in most wake-ups.
    EXPECT_GE(Percentile(wakes.late, 0.1), 0);
    EXPECT_GE(Percentile(wakes.avail, 0.1), wakes.least);
    // And soon after it: within the interrupt's latency and the machine's.
    EXPECT_LE(Percentile(wakes.late, 0.5), jitter + SCHEDULING_FRAMES / 2);
    EXPECT_LE(Percentile(wakes.late, 0.75), jitter + SCHEDULING_FRAMES);
    if (c.take == PERIOD)
    {
        EXPECT_LE(Percentile(wakes.avail, 0.5), static_cast<int64_t>(PERIOD) + jitter + SCHEDULING_FRAMES / 2);
    }
    if (c.periodStep)
    {
        for (const int64_t avail : wakes.avail)
        {
            ASSERT_EQ(avail % static_cast<int64_t>(PERIOD), 0) << "a pointer that moves a period at a time";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, VcodecWakeups,
    ::testing::Values(WakeCase {"BlockingReadi", "", Client::READI, PERIOD, 0, false},
                      WakeCase {"MmapPollThroughPlug", "", Client::MMAP_POLL, PERIOD, 0, false},
                      WakeCase {"BlockingMmapReadi", "", Client::MMAP_READI, PERIOD, 0, false},
                      WakeCase {"BlockingWritei", "", Client::WRITEI, PERIOD, 0, false},
                      // Less than a period per wake-up: the wake-ups stay on the boundaries.
                      WakeCase {"ReadiOfLessThanAPeriod", "", Client::READI, 200, 0, false},
                      WakeCase {"MmapOfLessThanAPeriod", "", Client::MMAP_POLL, 200, 0, false},
                      WakeCase {"MmapReadiOfLessThanAPeriod", "", Client::MMAP_READI, 200, 0, false},
                      WakeCase {"WriteiOfLessThanAPeriod", "", Client::WRITEI, 200, 0, false},
                      WakeCase {"MmapPeriodStep", "position_step \"period\"\n", Client::MMAP_POLL, PERIOD, 0, true},
                      WakeCase {"ReadiPeriodStep", "position_step \"period\"\n", Client::READI, PERIOD, 0, true},
                      WakeCase {"MmapFastCrystal", "clock_ppm 3000\n", Client::MMAP_POLL, PERIOD, 0, false},
                      WakeCase {"ReadiSlowCrystal", "clock_ppm -3000\n", Client::READI, PERIOD, 0, false},
                      WakeCase {"MmapJitter", "wakeup_jitter_us 2000\n", Client::MMAP_POLL, PERIOD, 2000, false},
                      WakeCase {"ReadiJitter", "wakeup_jitter_us 2000\n", Client::READI, PERIOD, 2000, false}),
    CaseName);

// ---- interrupt latency --------------------------------------------------------------------

struct JitterCase
{
    const char* name;
    int64_t jitterUs;
    int64_t seed;
};

void PrintTo(const JitterCase& c, std::ostream* out)
{
    *out << c.name;
}

class VcodecJitter : public ::testing::TestWithParam<JitterCase>
{
};

TEST_P(VcodecJitter, WakeUpsComeLateByDrawsThatFillTheBound)
{
    const JitterCase& c = GetParam();
    BoardDir board(BoardOptions().Pcm(Field("wakeup_jitter_us", c.jitterUs) + Field("fault_seed", c.seed)));
    board.Use();
    PcmClient client;
    ASSERT_EQ(client.Open("default", SND_PCM_STREAM_CAPTURE), 0);
    PcmSetup setup;
    setup.buffer = 8 * PERIOD;
    setup.access = SND_PCM_ACCESS_MMAP_INTERLEAVED;
    ASSERT_EQ(client.Configure(setup), 0);
    const WakeCase run {c.name, "", Client::MMAP_POLL, PERIOD, c.jitterUs, false};
    const Wakes wakes = RunClient(client, run, setup.buffer, 200);
    ASSERT_GE(wakes.late.size(), 120u);
    const int64_t jitter = c.jitterUs * FRAMES_PER_MS / 1000;
    std::printf("[   late   ] %s: past the boundary min %lld median %lld p90 %lld (bound %lld frames)\n", c.name,
                static_cast<long long>(Percentile(wakes.late, 0.0)),
                static_cast<long long>(Percentile(wakes.late, 0.5)),
                static_cast<long long>(Percentile(wakes.late, 0.9)), static_cast<long long>(jitter));
    EXPECT_GE(Percentile(wakes.late, 0.0), 0);
    EXPECT_LE(Percentile(wakes.late, 0.75), jitter + SCHEDULING_FRAMES);
    // Drawn over the whole bound: a tenth of them in its last quarter, a tenth in its first.
    if (jitter >= 4 * SCHEDULING_FRAMES / 2)
    {
        EXPECT_GE(Percentile(wakes.late, 0.9), jitter * 3 / 4);
        EXPECT_LE(Percentile(wakes.late, 0.1), jitter / 4 + SCHEDULING_FRAMES / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, VcodecJitter,
                         ::testing::Values(JitterCase {"None", 0, 0}, JitterCase {"OneMs", 1000, 1},
                                           JitterCase {"FourMs", 4000, 7},
                                           // Longer than a period: an interrupt held up that long
                                           // serves the next one too.
                                           JitterCase {"BeyondAPeriod", 8000, 3}),
                         CaseName);

// ---- the pointer's step -------------------------------------------------------------------

struct StepCase
{
    const char* name;
    const char* fields;
    snd_pcm_stream_t stream;
    bool periodStep;
};

void PrintTo(const StepCase& c, std::ostream* out)
{
    *out << c.name;
}

class VcodecPositionStep : public ::testing::TestWithParam<StepCase>
{
};

TEST_P(VcodecPositionStep, ThePointerMovesFrameByFrameOrAPeriodAtATime)
{
    const StepCase& c = GetParam();
    BoardDir board(BoardOptions().Pcm(c.fields));
    board.Use();
    const bool playback = c.stream == SND_PCM_STREAM_PLAYBACK;
    PcmClient client;
    ASSERT_EQ(client.Open("default", c.stream), 0);
    PcmSetup setup;
    setup.buffer = 20 * PERIOD; // 100 ms: the stream runs untouched while it is watched
    setup.startThreshold = setup.buffer;
    ASSERT_EQ(client.Configure(setup), 0);
    snd_pcm_t* const pcm = client.Handle();
    const int64_t buffer = static_cast<int64_t>(setup.buffer);
    if (playback)
    {
        ASSERT_EQ(client.Write(std::vector<int16_t>(setup.buffer, 0)), buffer);
    }
    else
    {
        ASSERT_EQ(snd_pcm_start(pcm), 0);
    }
    ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);

    // Every position the pointer shows over 60 ms, read as fast as the client can.
    std::vector<int64_t> positions;
    const int64_t end = vboard::CodecNow() + 60 * FRAMES_PER_MS;
    while (vboard::CodecNow() < end)
    {
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
        ASSERT_GE(avail, 0) << snd_strerror(static_cast<int>(avail));
        const int64_t hw = avail; // the client moves nothing: the pointer is avail for either stream
        if (positions.empty() || hw != positions.back())
        {
            positions.push_back(hw);
        }
    }
    ASSERT_GE(positions.size(), 5u) << "the pointer moved";
    EXPECT_LT(positions.back(), buffer);
    size_t aligned = 0;
    for (const int64_t position : positions)
    {
        aligned += position % static_cast<int64_t>(PERIOD) == 0 ? 1 : 0;
    }
    if (c.periodStep)
    {
        EXPECT_EQ(aligned, positions.size()) << "every position on a period boundary";
    }
    else
    {
        // A residue counter: most positions between the boundaries.
        EXPECT_GT(positions.size() - aligned, positions.size() / 2);
        EXPECT_GT(positions.size(), 2 * 60 * FRAMES_PER_MS / static_cast<int64_t>(PERIOD));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, VcodecPositionStep,
    ::testing::Values(
        StepCase {"CaptureDefault", "", SND_PCM_STREAM_CAPTURE, false},
        StepCase {"PlaybackDefault", "", SND_PCM_STREAM_PLAYBACK, false},
        StepCase {"CaptureFrame", "position_step \"frame\"\n", SND_PCM_STREAM_CAPTURE, false},
        StepCase {"CapturePeriod", "position_step \"period\"\n", SND_PCM_STREAM_CAPTURE, true},
        StepCase {"PlaybackPeriod", "position_step \"period\"\n", SND_PCM_STREAM_PLAYBACK, true},
        StepCase {"PeriodOnASlowCrystal", "position_step \"period\"\nclock_ppm -3000\n", SND_PCM_STREAM_CAPTURE, true},
        StepCase {"RealCodec", "codec \"real\"\n", SND_PCM_STREAM_CAPTURE, true},
        StepCase {"RealCodecByFrames", "codec \"real\"\nposition_step \"frame\"\n", SND_PCM_STREAM_PLAYBACK, false}),
    CaseName);

// ---- the crystal --------------------------------------------------------------------------

struct ClockCase
{
    const char* name;
    const char* fields;
    double playbackPpm;
    double capturePpm;
};

void PrintTo(const ClockCase& c, std::ostream* out)
{
    *out << c.name;
}

// The least-squares rate of the pointer against CLOCK_MONOTONIC over about a second, in ppm off
// 48 kHz; for capture also whether the ramp microphone came through whole (n mod 65536 at the
// crystal's frame n: consecutive samples).
struct Measured
{
    double ppm = 0.0;
    bool rampWhole = true;
    int xruns = 0;
};

Measured MeasureRate(PcmClient& client, bool playback, snd_pcm_uframes_t buffer)
{
    snd_pcm_t* const pcm = client.Handle();
    Measured measured;
    std::vector<double> times;
    std::vector<double> positions;
    int64_t appl = 0;
    std::vector<int16_t> samples;
    int previous = -1;
    if (playback)
    {
        EXPECT_EQ(client.Write(std::vector<int16_t>(buffer, 0)), static_cast<snd_pcm_sframes_t>(buffer));
        appl = static_cast<int64_t>(buffer);
    }
    else
    {
        EXPECT_EQ(snd_pcm_start(pcm), 0);
    }
    const int64_t end = vboard::CodecNow() + 1200 * FRAMES_PER_MS;
    while (vboard::CodecNow() < end && !::testing::Test::HasFailure())
    {
        const snd_pcm_sframes_t moved =
            playback ? client.Write(std::vector<int16_t>(PERIOD, 0)) : client.Read(samples, PERIOD);
        if (moved < 0)
        {
            ++measured.xruns;
            return measured;
        }
        for (const int16_t sample : samples)
        {
            const int value = static_cast<uint16_t>(sample);
            measured.rampWhole = measured.rampWhole && (previous < 0 || value == (previous + 1) % 65536);
            previous = value;
        }
        appl += moved;
        const int64_t before = vboard::MonotonicNs();
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
        const int64_t after = vboard::MonotonicNs();
        if (avail < 0 || after - before > 50000)
        {
            continue; // preempted between the reads: no point
        }
        times.push_back(static_cast<double>(before + after) / 2e9);
        positions.push_back(static_cast<double>(playback ? appl - static_cast<int64_t>(buffer) + avail : appl + avail));
    }
    double meanT = 0.0;
    double meanP = 0.0;
    for (size_t i = 0; i < times.size(); ++i)
    {
        meanT += times[i];
        meanP += positions[i];
    }
    meanT /= static_cast<double>(times.size());
    meanP /= static_cast<double>(times.size());
    double covariance = 0.0;
    double variance = 0.0;
    for (size_t i = 0; i < times.size(); ++i)
    {
        covariance += (times[i] - meanT) * (positions[i] - meanP);
        variance += (times[i] - meanT) * (times[i] - meanT);
    }
    measured.ppm = (covariance / variance / 48000.0 - 1.0) * 1e6;
    return measured;
}

class VcodecCrystal : public ::testing::TestWithParam<ClockCase>
{
};

TEST_P(VcodecCrystal, EachStreamCountsItsCrystalsFramesAgainstTheMonotonicClock)
{
    const ClockCase& c = GetParam();
    BoardDir board(BoardOptions().RampMic().Pcm(c.fields));
    board.Use();
    SetMicSwitches(board, true);
    for (const snd_pcm_stream_t stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE})
    {
        const bool playback = stream == SND_PCM_STREAM_PLAYBACK;
        // A second of buffer: no stall of the machine (tens of ms at worst) runs the stream dry
        // or full, so one measure is the measure.
        PcmClient client;
        ASSERT_EQ(client.Open("default", stream), 0);
        PcmSetup setup;
        setup.buffer = 200 * PERIOD;
        setup.startThreshold = setup.buffer;
        ASSERT_EQ(client.Configure(setup), 0);
        const Measured measured = MeasureRate(client, playback, setup.buffer);
        const double expected = playback ? c.playbackPpm : c.capturePpm;
        std::printf("[  crystal ] %s %s: %.1f ppm (configured %.1f)\n", c.name, playback ? "playback" : "capture",
                    measured.ppm, expected);
        ASSERT_EQ(measured.xruns, 0) << "the stream ran dry or full";
        EXPECT_NEAR(measured.ppm, expected, 20.0) << (playback ? "playback" : "capture");
        if (!playback)
        {
            EXPECT_TRUE(measured.rampWhole) << "the microphone's ramp runs on the capture crystal";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Crystals, VcodecCrystal,
    ::testing::Values(ClockCase {"Ideal", "", 0.0, 0.0}, ClockCase {"Fast100", "clock_ppm 100\n", 100.0, 100.0},
                      ClockCase {"Slow100", "clock_ppm -100\n", -100.0, -100.0},
                      ClockCase {"Fast3000", "clock_ppm 3000\n", 3000.0, 3000.0},
                      ClockCase {"Slow3000", "clock_ppm -3000\n", -3000.0, -3000.0},
                      ClockCase {"TwoCrystals", "playback_clock_ppm -150\ncapture_clock_ppm 250.5\n", -150.0, 250.5},
                      // A stream's own field wins over clock_ppm, before or after it.
                      ClockCase {"StreamFieldWins", "capture_clock_ppm 500\nclock_ppm -700\n", -700.0, 500.0},
                      // A real codec's crystal is a little fast, unless the board says otherwise
                      // (read here through a pointer to the frame, which the measure needs).
                      ClockCase {"RealCodec", "codec \"real\"\nposition_step \"frame\"\n", 30.0, 30.0},
                      ClockCase {"RealCodecOnTime", "codec \"real\"\nposition_step \"frame\"\nclock_ppm 0\n", 0.0,
                                 0.0}),
    CaseName);

// ---- a loop through the air on two crystals -----------------------------------------------

// The cases name the crystals as the crystal table does.
class VcodecAcousticPath : public ::testing::TestWithParam<ClockCase>
{
};

// The speaker plays 1, 2, 3, ... (one value per playback frame) and the microphone hears it: on
// one crystal every captured frame is the next value, on two the capture repeats (playback slower)
// or skips (playback faster) one in 1 / (ppm difference).
TEST_P(VcodecAcousticPath, TheMicrophoneHearsTheSpeakerThroughTheAirsTime)
{
    const ClockCase& c = GetParam();
    BoardDir board(BoardOptions().Pcm(std::string("acoustic_delay 0\n") + c.fields));
    board.Use();
    SetMicSwitches(board, true);
    constexpr snd_pcm_uframes_t PLAYED = 24000;
    constexpr snd_pcm_uframes_t HEARD = 20000;
    PcmClient speaker;
    PcmClient mic;
    ASSERT_EQ(speaker.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
    ASSERT_EQ(mic.Open("default", SND_PCM_STREAM_CAPTURE), 0);
    PcmSetup playSetup;
    playSetup.buffer = PLAYED;
    playSetup.startThreshold = PLAYED;
    ASSERT_EQ(speaker.Configure(playSetup), 0);
    PcmSetup micSetup;
    micSetup.buffer = 48000;
    ASSERT_EQ(mic.Configure(micSetup), 0);

    std::vector<int16_t> ramp(PLAYED);
    for (size_t i = 0; i < ramp.size(); ++i)
    {
        ramp[i] = static_cast<int16_t>(i + 1);
    }
    ASSERT_EQ(speaker.Write(ramp), static_cast<snd_pcm_sframes_t>(PLAYED)); // starts the speaker
    ASSERT_EQ(snd_pcm_start(mic.Handle()), 0);
    ASSERT_TRUE(WaitUntil([&] { return snd_pcm_avail(mic.Handle()) >= static_cast<snd_pcm_sframes_t>(HEARD); }, 2000));
    std::vector<int16_t> heard;
    ASSERT_EQ(mic.Read(heard, HEARD), static_cast<snd_pcm_sframes_t>(HEARD));

    int repeats = 0;
    int skips = 0;
    int others = 0;
    for (size_t i = 1; i < heard.size(); ++i)
    {
        const int step = heard[i] - heard[i - 1];
        repeats += step == 0 ? 1 : 0;
        skips += step == 2 ? 1 : 0;
        others += step != 0 && step != 1 && step != 2 ? 1 : 0;
    }
    EXPECT_GT(heard.front(), 0) << "the speaker was playing when the microphone started";
    EXPECT_EQ(others, 0) << "the loop is whole";
    const double slip = (c.capturePpm - c.playbackPpm) * 1e-6 * static_cast<double>(HEARD);
    std::printf("[    air   ] %s: %d repeats, %d skips in %lu frames (expected %.1f)\n", c.name, repeats, skips,
                static_cast<unsigned long>(HEARD), slip);
    EXPECT_NEAR(repeats, std::max(slip, 0.0), 1.5);
    EXPECT_NEAR(skips, std::max(-slip, 0.0), 1.5);
}

INSTANTIATE_TEST_SUITE_P(Crystals, VcodecAcousticPath,
                         ::testing::Values(ClockCase {"OneIdealCrystal", "", 0.0, 0.0},
                                           ClockCase {"OneFastCrystal", "clock_ppm 3000\n", 3000.0, 3000.0},
                                           ClockCase {"PlaybackSlower",
                                                      "playback_clock_ppm -1500\ncapture_clock_ppm 1500\n", -1500.0,
                                                      1500.0},
                                           ClockCase {"PlaybackFaster", "playback_clock_ppm 2000\n", 2000.0, 0.0}),
                         CaseName);

} // namespace
