// A stream's clock alone, fed the readings a task takes: the crystal's rate it learns lies within
// the error it states for it. The loopback takes rates further apart than their errors for two
// crystals, whose latency must slip; one crystal read through late interrupts must never look
// like two, and two crystals 3000 ppm apart must be told apart from the first second's readings.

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

// A task's readings for a second, one a period: on a period position at the boundary, read late
// by up to the case's delay; on a frame position somewhere in the period, at a time inside the
// frame read. Times are CLOCK_MONOTONIC's frames, as the driver takes them.
CHWStreamClock ReadForASecond(const ClockCase& c, uint32_t seed)
{
    CHWStreamClock clock;
    uint32_t state = seed;
    const auto draw = [&state](int64_t below) {
        state = state * 1664525U + 1013904223U;
        return below <= 0 ? 0 : static_cast<int64_t>(state >> 8) % below;
    };
    const int64_t start = 123'456'789 * SUBFRAMES;
    for (int64_t boundary = PERIOD; boundary <= 48000; boundary += PERIOD)
    {
        const int64_t position = c.periodPosition ? boundary : boundary + draw(PERIOD);
        const int64_t frameLength = SUBFRAMES * (BILLION + c.ratePpb);
        const int64_t trueTime = start + position * frameLength / BILLION;
        const int64_t late =
            c.periodPosition ? draw(c.lateUpToUs * FRAMES_PER_MS * SUBFRAMES / 1000 + 1) : draw(frameLength / BILLION);
        clock.Observe((trueTime + late) / SUBFRAMES * SUBFRAMES, position, PERIOD);
    }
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
} // namespace
