// A stream's clock alone, fed the readings a task takes: the crystal's rate it learns lies within
// the error it states for it. The loopback takes rates further apart than their errors for two
// crystals, whose latency must slip; one crystal read through late interrupts must never look
// like two, and two crystals 3000 ppm apart must be told apart from the first second's readings.
// A restarted stream is placed from its start and one interrupt's reading.

#include "HW/HWLoopbackPlacement.h"
#include "HW/HWStreamClock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>

namespace
{
constexpr int64_t PERIOD = 240;
constexpr int64_t SUBFRAMES = CHWStreamClock::SUBFRAMES_PER_FRAME;
constexpr int64_t BILLION = 1000000000;
constexpr int64_t FRAMES_PER_MS = 48;

struct ClockCase
{
    const char* name;
    int64_t ratePpb;     // how much longer the crystal's frame is than 1/48000 s
    bool periodPosition; // the position moves a period at a time (else frame by frame)
    int64_t lateUpToUs;  // how late a period position is read after its boundary
};

void PrintTo(const ClockCase& c, std::ostream* out)
{
    *out << c.name;
}

const ClockCase CLOCK_CASES[] = {
    {"frame_position_on_monotonic", 0, false, 0},
    {"frame_position_minus_100_ppm", -100'000, false, 0},
    {"frame_position_plus_3000_ppm", 3'000'000, false, 0},
    {"period_position_plus_1500_ppm_read_up_to_250_us_late", 1'500'000, true, 250},
    {"period_position_minus_1500_ppm_read_up_to_250_us_late", -1'500'000, true, 250},
    {"period_position_on_monotonic_read_up_to_3_ms_late", 0, true, 3000},
    {"period_position_plus_50_ppm_read_up_to_3_ms_late", 50'000, true, 3000},
};

// A task's readings of a run that started at `start`, one a period for `frames` frames: on a
// period position at the boundary, read late by up to the case's delay; on a frame position
// somewhere in the period, at a time inside the frame read. Times are CLOCK_MONOTONIC's frames, as
// the driver takes them.
void ReadRun(CHWStreamClock& clock, const ClockCase& c, uint32_t seed, int64_t start, int64_t frames)
{
    uint32_t state = seed;
    const auto draw = [&state](int64_t below) {
        state = state * 1664525U + 1013904223U;
        return below <= 0 ? 0 : static_cast<int64_t>(state >> 8) % below;
    };
    for (int64_t boundary = PERIOD; boundary <= frames; boundary += PERIOD)
    {
        const int64_t position = c.periodPosition ? boundary : boundary + draw(PERIOD);
        const int64_t frameLength = SUBFRAMES * (BILLION + c.ratePpb);
        const int64_t trueTime = start + position * frameLength / BILLION;
        const int64_t late =
            c.periodPosition ? draw(c.lateUpToUs * FRAMES_PER_MS * SUBFRAMES / 1000 + 1) : draw(frameLength / BILLION);
        clock.Observe((trueTime + late) / SUBFRAMES * SUBFRAMES, position, PERIOD);
    }
}

constexpr int64_t FIRST_START = 123'456'789 * SUBFRAMES;

CHWStreamClock ReadForASecond(const ClockCase& c, uint32_t seed)
{
    CHWStreamClock clock;
    ReadRun(clock, c, seed, FIRST_START, 48000);
    return clock;
}

class StreamClockRate : public testing::TestWithParam<ClockCase>
{
};

TEST_P(StreamClockRate, LiesWithinTheErrorItStates)
{
    const ClockCase& c = GetParam();
    for (uint32_t seed = 1; seed <= 20; ++seed)
    {
        const CHWStreamClock clock = ReadForASecond(c, seed);
        ASSERT_TRUE(clock.RateKnown()) << "seed " << seed;
        EXPECT_LE(std::abs(clock.RatePpb() - c.ratePpb), clock.RateErrorPpb())
            << "seed " << seed << ": learnt " << clock.RatePpb() << " ppb, error " << clock.RateErrorPpb();
    }
}

INSTANTIATE_TEST_SUITE_P(Crystals, StreamClockRate, testing::ValuesIn(CLOCK_CASES),
                         [](const testing::TestParamInfo<ClockCase>& param) { return param.param.name; });

// Two crystals 3000 ppm apart, read through the real codec's interrupts: their errors leave them
// apart by far more than 10 ppm, so the slips are timed from the first second on.
TEST(StreamClockRates, TwoCrystals3000PpmApartAreToldApartInASecond)
{
    for (uint32_t seed = 1; seed <= 20; ++seed)
    {
        const CHWStreamClock playback = ReadForASecond(CLOCK_CASES[3], seed);
        const CHWStreamClock capture = ReadForASecond(CLOCK_CASES[4], seed + 100);
        EXPECT_GT(std::abs(playback.RatePpb() - capture.RatePpb()),
                  playback.RateErrorPpb() + capture.RateErrorPpb() + 10'000)
            << "seed " << seed;
    }
}
// A stream restarted after a second of readings, its start read 20 us after it happened: the
// start and one interrupt's reading place it. On a period position the start is what places it,
// far closer than any interrupt late by up to milliseconds; on a frame position the interrupt's
// own reading is exact and the start, later, moves nothing. Either way frame 0 is never placed
// before it crossed, nor later than the clock says it may be.
TEST_P(StreamClockRate, ARestartIsPlacedFromItsStartAndOneReading)
{
    const ClockCase& c = GetParam();
    const int64_t startLate = 20 * FRAMES_PER_MS * SUBFRAMES / 1000;
    for (uint32_t seed = 1; seed <= 20; ++seed)
    {
        CHWStreamClock clock = ReadForASecond(c, seed);
        clock.Reset();
        const int64_t restart = FIRST_START + 60'000 * SUBFRAMES;
        const int64_t started = (restart + startLate) / SUBFRAMES * SUBFRAMES + SUBFRAMES;
        clock.ObserveStart(started, started);
        EXPECT_FALSE(CHWLoopbackPlacement::Readable(clock)) << "seed " << seed;
        ReadRun(clock, c, seed + 50, restart, PERIOD);
        ASSERT_TRUE(CHWLoopbackPlacement::Readable(clock)) << "seed " << seed;
        EXPECT_EQ(clock.PositionsOnPeriods(), c.periodPosition) << "seed " << seed;

        const int64_t placedLate = clock.TimeOfFrame(0) - restart;
        EXPECT_GE(placedLate, -SUBFRAMES) << "seed " << seed;
        EXPECT_LE(placedLate, clock.Uncertainty() + SUBFRAMES) << "seed " << seed;
        EXPECT_LE(placedLate, startLate + 2 * SUBFRAMES) << "seed " << seed;
    }
}

// A start call that took longer than the bound (a task held up inside it) dates nothing.
TEST(StreamClockStart, ASlowStartCallGivesNoReading)
{
    const int64_t bound = CHWStreamClock::START_BOUND_FRAMES * SUBFRAMES;
    CHWStreamClock clock;
    clock.ObserveStart(FIRST_START, FIRST_START + bound);
    EXPECT_FALSE(clock.Started());
    EXPECT_EQ(0U, clock.Readings());
    clock.ObserveStart(FIRST_START, FIRST_START + bound - 1);
    EXPECT_TRUE(clock.Started());
    EXPECT_EQ(FIRST_START + bound - 1, clock.TimeOfFrame(0));
}

} // namespace
