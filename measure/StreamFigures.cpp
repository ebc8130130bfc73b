#include "measure/StreamFigures.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace
{
constexpr double NS_PER_SECOND = 1e9;
// The blocks of readings the rate's error is taken in.
constexpr size_t RATE_BLOCKS = 10;

// Readings [begin, end) of one start of the stream, its frame count never going back.
struct Run
{
    size_t begin;
    size_t end;
    size_t Size() const { return end - begin; }
};

std::vector<Run> SplitRuns(const std::vector<SHWStreamReading>& readings)
{
    std::vector<Run> runs;
    size_t begin = 0;
    for (size_t i = 1; i <= readings.size(); ++i)
    {
        const bool ends = i == readings.size() || readings[i].start != readings[i - 1].start ||
                          readings[i].position < readings[i - 1].position ||
                          readings[i].frames < readings[i - 1].frames;
        if (ends)
        {
            runs.push_back(Run {begin, i});
            begin = i;
        }
    }
    return runs;
}

double Quantile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank > 0 ? rank - 1 : 0)];
}
} // namespace

double StudentT995(double dof)
{
    const double z = 2.5758293035489004;
    const double z3 = z * z * z;
    const double z5 = z3 * z * z;
    const double z7 = z5 * z * z;
    const double g1 = (z3 + z) / 4.0;
    const double g2 = (5.0 * z5 + 16.0 * z3 + 3.0 * z) / 96.0;
    const double g3 = (3.0 * z7 + 19.0 * z5 + 17.0 * z3 - 15.0 * z) / 384.0;
    return z + g1 / dof + g2 / (dof * dof) + g3 / (dof * dof * dof);
}

namespace
{
// The readings a kernel dated in the run they belong to. Until the stream's pointer first moves
// after a start, a kernel dates its position at the last move before the stop (the status's
// tstamp survives a prepare): such a reading puts the run's grid a period or more early. Each is
// dated before its task began the run's first wait, which came after the start.
std::vector<size_t> DatedReadings(const std::vector<SHWStreamReading>& readings)
{
    std::vector<size_t> dated;
    for (const Run& run : SplitRuns(readings))
    {
        for (size_t i = run.begin; i < run.end; ++i)
        {
            if (readings[i].stampNs >= readings[run.begin].waitedNs)
            {
                dated.push_back(i);
            }
        }
    }
    return dated;
}

StreamFigures AnalyseDated(const std::vector<SHWStreamReading>& readings, StreamKind kind, int64_t periodFrames,
                           int64_t bufferFrames, double nominalRate)
{
    StreamFigures figures;
    figures.readings = readings.size();
    if (readings.empty())
    {
        return figures;
    }
    const std::vector<Run> runs = SplitRuns(readings);
    // Times in seconds from the first reading: small numbers keep the sums exact enough.
    const int64_t epochNs = readings.front().stampNs;
    const auto seconds = [&](int64_t ns) { return static_cast<double>(ns - epochNs) / NS_PER_SECOND; };

    // Each run's means, then the slope common to all runs.
    struct RunMeans
    {
        Run run;
        double t;
        double f;
    };
    std::vector<RunMeans> fitted;
    double sxx = 0.0;
    double sxy = 0.0;
    for (const Run& run : runs)
    {
        if (run.Size() < 3)
        {
            continue;
        }
        double t = 0.0;
        double f = 0.0;
        for (size_t i = run.begin; i < run.end; ++i)
        {
            t += seconds(readings[i].stampNs);
            f += static_cast<double>(readings[i].position);
        }
        t /= static_cast<double>(run.Size());
        f /= static_cast<double>(run.Size());
        for (size_t i = run.begin; i < run.end; ++i)
        {
            const double dt = seconds(readings[i].stampNs) - t;
            sxx += dt * dt;
            sxy += dt * (static_cast<double>(readings[i].position) - f);
        }
        fitted.push_back(RunMeans {run, t, f});
        figures.fitted += run.Size();
    }
    figures.runs = fitted.size();

    // The pointer's steps, over every run.
    int64_t step = 0;
    for (const Run& run : runs)
    {
        for (size_t i = run.begin + 1; i < run.end; ++i)
        {
            const int64_t moved = readings[i].position - readings[i - 1].position;
            if (moved > 0)
            {
                step = std::gcd(step, moved);
                figures.stepMax = std::max(figures.stepMax, moved);
            }
        }
    }
    figures.stepMin = step;

    // Six blocks of three readings at least, for a t quantile the expansion gets right.
    if (fitted.empty() || sxx <= 0.0 || figures.fitted < 18)
    {
        return figures;
    }
    const double slope = sxy / sxx;
    // The slope's standard error from the residuals taken in blocks of readings in a row (a
    // cluster-robust sandwich): readings late together for a while, as when the host is slow to
    // wake the tasks, do not average out within a block, and widen it.
    const size_t blocks = std::min<size_t>(RATE_BLOCKS, figures.fitted / 3);
    std::vector<double> blockSums(blocks, 0.0);
    size_t rank = 0;
    for (const RunMeans& means : fitted)
    {
        for (size_t i = means.run.begin; i < means.run.end; ++i, ++rank)
        {
            const double dt = seconds(readings[i].stampNs) - means.t;
            const double residual = static_cast<double>(readings[i].position) - means.f - slope * dt;
            blockSums[rank * blocks / figures.fitted] += dt * residual;
        }
    }
    double squares = 0.0;
    for (const double sum : blockSums)
    {
        squares += sum * sum;
    }
    const double blockCount = static_cast<double>(blocks);
    const double standardError = std::sqrt(squares * blockCount / (blockCount - 1.0)) / sxx;
    // The frame counts are whole frames: where the readings fall inside their frames may drift
    // by up to a frame over the run, and a drift that steady looks like rate, not like residuals.
    // The span is the fitted readings' (for one run, its first to its last reading).
    const double span = std::sqrt(12.0 * sxx / static_cast<double>(figures.fitted));
    figures.rateKnown = slope > 0.0;
    figures.rateHz = slope;
    figures.ppm = (slope / nominalRate - 1.0) * 1e6;
    figures.boundPpm = (StudentT995(blockCount - 1.0) * standardError + 1.0 / span) / nominalRate * 1e6;
    if (!figures.rateKnown)
    {
        return figures;
    }

    // Lateness against each run's grid, placed through its earliest reading.
    std::vector<double> lateness;
    for (const RunMeans& means : fitted)
    {
        const auto lineTime = [&](int64_t position) {
            return means.t + (static_cast<double>(position) - means.f) / slope;
        };
        double shift = 0.0;
        for (size_t i = means.run.begin; i < means.run.end; ++i)
        {
            const double early = seconds(readings[i].stampNs) - lineTime(readings[i].position);
            shift = i == means.run.begin ? early : std::min(shift, early);
        }
        for (size_t i = means.run.begin; i < means.run.end; ++i)
        {
            const SHWStreamReading& reading = readings[i];
            const int64_t due = kind == StreamKind::PLAYBACK ? reading.frames - (bufferFrames - periodFrames)
                                                             : reading.frames + periodFrames;
            const double dueSeconds = lineTime(due) + shift;
            lateness.push_back((seconds(reading.wokeNs) - dueSeconds) * 1e6);
            figures.wakeUps.push_back(StreamFigures::WakeUp {i, epochNs + std::llround(dueSeconds * NS_PER_SECOND)});
        }
    }
    figures.latenessKnown = !lateness.empty();
    if (figures.latenessKnown)
    {
        figures.lateMedianUs = Quantile(lateness, 0.5);
        figures.lateP99Us = Quantile(lateness, 0.99);
        figures.lateMaxUs = *std::max_element(lateness.begin(), lateness.end());
    }
    return figures;
}
} // namespace

StreamFigures AnalyseStream(const std::vector<SHWStreamReading>& readings, StreamKind kind, int64_t periodFrames,
                            int64_t bufferFrames, double nominalRate)
{
    const std::vector<size_t> dated = DatedReadings(readings);
    std::vector<SHWStreamReading> kept;
    kept.reserve(dated.size());
    for (const size_t i : dated)
    {
        kept.push_back(readings[i]);
    }
    StreamFigures figures = AnalyseDated(kept, kind, periodFrames, bufferFrames, nominalRate);
    figures.readings = readings.size();
    for (StreamFigures::WakeUp& wakeUp : figures.wakeUps)
    {
        wakeUp.reading = dated[wakeUp.reading];
    }
    return figures;
}

std::vector<LatePass> LatePasses(const std::vector<SHWStreamReading>& readings, const StreamFigures& figures,
                                 int64_t lateNs)
{
    std::vector<LatePass> late;
    for (const StreamFigures::WakeUp& wakeUp : figures.wakeUps)
    {
        if (wakeUp.reading + 1 >= readings.size())
        {
            continue;
        }
        const int64_t endNs = readings[wakeUp.reading + 1].waitedNs;
        if (endNs - wakeUp.dueNs > lateNs)
        {
            late.push_back(LatePass {wakeUp.dueNs, endNs});
        }
    }
    return late;
}
