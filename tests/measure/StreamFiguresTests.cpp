// What loopcheck-measure device makes of the tasks' readings, on readings made up to a known
// grid: the wake-up lateness and the passes a test counts as stalls.

#include "measure/StreamFigures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace
{
constexpr int64_t PERIOD = 240;
constexpr int64_t BUFFER = 480;
constexpr int64_t PERIOD_NS = 5'000'000;
constexpr int64_t LATE_NS = 30'000; // each wake-up, after the interrupt that dates the position
constexpr int64_t PASS_NS = 20'000; // each pass, from its wake-up to the next wait

// A capture task's readings over `periods` periods from `startNs`: at each wake a period is
// there, dated at its interrupt.
void AddCaptureRun(std::vector<SHWStreamReading>& readings, int64_t startNs, int periods, uint32_t start)
{
    for (int k = 1; k <= periods; ++k)
    {
        SHWStreamReading reading {};
        reading.stampNs = startNs + k * PERIOD_NS;
        reading.wokeNs = reading.stampNs + LATE_NS;
        reading.waitedNs = k == 1 ? startNs + PASS_NS : readings.back().wokeNs + PASS_NS;
        reading.position = k * PERIOD;
        reading.frames = (k - 1) * PERIOD;
        reading.start = start;
        reading.loopbackOffset = -1;
        readings.push_back(reading);
    }
}
} // namespace

// After a restart a kernel dates the stream's position at its last move before the stop until
// the pointer moves again: that reading is left out, and the grid stays where the interrupts are.
TEST(StreamFigures, AReadingDatedBeforeTheRestartLeavesTheLatenessAlone)
{
    std::vector<SHWStreamReading> readings;
    AddCaptureRun(readings, 0, 40, 1);
    const int64_t restartNs = readings.back().wokeNs + 1'000'000;
    const int64_t staleNs = readings.back().stampNs;
    AddCaptureRun(readings, restartNs, 40, 2);
    readings[40].stampNs = staleNs;

    const StreamFigures figures = AnalyseStream(readings, StreamKind::CAPTURE, PERIOD, BUFFER, 48000.0);
    ASSERT_TRUE(figures.latenessKnown);
    EXPECT_EQ(80U, figures.readings);
    EXPECT_EQ(79U, figures.fitted);
    EXPECT_NEAR(LATE_NS / 1000.0, figures.lateMedianUs, 1.0);
    EXPECT_NEAR(LATE_NS / 1000.0, figures.lateMaxUs, 1.0);
    EXPECT_NEAR(0.0, figures.ppm, 1.0);
}

// A pass that ends a period or more after its position was due is one stall; the span runs from
// that due time to the next wait.
TEST(StreamFigures, APassHeldUpForAPeriodIsALatePass)
{
    std::vector<SHWStreamReading> readings;
    AddCaptureRun(readings, 0, 40, 1);
    const int64_t heldNs = 7'000'000;
    readings[21].waitedNs += heldNs;
    for (size_t i = 22; i < readings.size(); ++i)
    {
        // The wake-ups after it come as the interrupts do: the next one has its period there.
        readings[i].waitedNs = std::max(readings[i].waitedNs, readings[21].waitedNs + PASS_NS);
    }
    const StreamFigures figures = AnalyseStream(readings, StreamKind::CAPTURE, PERIOD, BUFFER, 48000.0);

    const std::vector<LatePass> late = LatePasses(readings, figures, PERIOD_NS);
    ASSERT_EQ(1U, late.size());
    EXPECT_NEAR(static_cast<double>(readings[20].stampNs), static_cast<double>(late[0].dueNs), 1000.0);
    EXPECT_EQ(readings[21].waitedNs, late[0].endNs);
    EXPECT_TRUE(LatePasses(readings, figures, heldNs + PERIOD_NS).empty());
}
