#ifndef MEASURE_STREAMFIGURES_H
#define MEASURE_STREAMFIGURES_H

#include "HW/HWMeasureHook.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// What one stream's readings (HW/HWMeasureHook.h) say about its clock, its pointer and its task.
struct StreamFigures
{
    size_t readings = 0;
    // Readings in runs long enough to fit (three readings or more), and those runs.
    size_t fitted = 0;
    size_t runs = 0;

    // The true rate against CLOCK_MONOTONIC: the least-squares slope of frames against the
    // readings' times, one line per run with a slope common to all (runs restart the frame
    // count). The bound is the half width of the slope's 99 % confidence interval from the
    // residuals, taken in ten blocks of readings in a row (Student's t with nine degrees of
    // freedom), plus one frame over the readings' span.
    bool rateKnown = false;
    double rateHz = 0.0;
    double ppm = 0.0;
    double boundPpm = 0.0;

    // The pointer's smallest step, the greatest common divisor of its moves between readings in
    // a row (1 for a pointer that moves by frames, a period for one that moves by periods), and
    // its largest move between two readings in a row. 0 when it never moved.
    int64_t stepMin = 0;
    int64_t stepMax = 0;

    // How late the task woke for the position it waited for, against that run's grid: the fitted
    // rate through the earliest reading (a reading is never early). In microseconds.
    bool latenessKnown = false;
    double lateMedianUs = 0.0;
    double lateP99Us = 0.0;
    double lateMaxUs = 0.0;
    // Each fitted reading's wake-up against that grid: the reading's index and the time
    // (CLOCK_MONOTONIC) the position it waited for was due.
    struct WakeUp
    {
        size_t reading;
        int64_t dueNs;
    };
    std::vector<WakeUp> wakeUps;
};

// `due(reading)`: the position the task waited for before that reading (a playback task waits
// until a period is free, a capture task until a period is there).
enum class StreamKind
{
    PLAYBACK, // due = frames written - (buffer - period)
    CAPTURE   // due = frames read + period
};

// Readings a kernel dated before the stream started again are left out (StreamFigures.cpp).
StreamFigures AnalyseStream(const std::vector<SHWStreamReading>& readings, StreamKind kind, int64_t periodFrames,
                            int64_t bufferFrames, double nominalRate);

// A pass (one turn of the task's loop: a wait and one block) that ended more than `lateNs` after
// the position it waited for was due, as a test counts a stall: from that due time to the end of
// the pass, which is when the task began its next wait. The last reading's pass has no end yet.
struct LatePass
{
    int64_t dueNs;
    int64_t endNs;
};
std::vector<LatePass> LatePasses(const std::vector<SHWStreamReading>& readings, const StreamFigures& figures,
                                 int64_t lateNs);

// The 99.5 % quantile of Student's t with `dof` degrees of freedom (the normal's 2.576 for many):
// the half width of a two-sided 99 % interval, by the Cornish-Fisher expansion; within 1 % from 5
// degrees of freedom on.
double StudentT995(double dof);

#endif // MEASURE_STREAMFIGURES_H
