#ifndef TESTS_MEASURE_MEASURERUN_H
#define TESTS_MEASURE_MEASURERUN_H

#include "support/Board.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace measuretest
{

// One run of loopcheck-measure to its end: its exit status, what it printed (standard output
// and standard error together) and its --json document.
struct MeasureRun
{
    int exitStatus = -1; // -1: it did not exit by itself
    std::string output;
    nlohmann::json json; // null when it wrote none

    // The figure of that key, or null.
    const nlohmann::json* Figure(const std::string& key) const;
    // Its value (NaN when there is no such figure) and its result ("pass", "fail", "" when it has
    // no threshold or there is no such figure).
    double Value(const std::string& key) const;
    std::string Result(const std::string& key) const;
    // The keys of the figures that failed, in order.
    std::vector<std::string> FailedKeys() const;
};

// Runs loopcheck-measure with `arguments` on the board (no --json: none is asked for), its
// process bounded at 60 s; `wrapper` goes in front of it (prlimit, setpriv).
MeasureRun RunMeasure(const testsupport::BoardDir& board, const std::vector<std::string>& arguments,
                      bool withJson = true, const std::vector<std::string>& wrapper = {});

// The board's xruns of a stream up to a CLOCK_MONOTONIC time, the codec's crystal at `ppm`: those
// the driver's tasks met before they left.
size_t XrunsUntil(const std::string& eventLog, const std::string& stream, int64_t untilNs, int64_t ppm);

} // namespace measuretest

#endif // TESTS_MEASURE_MEASURERUN_H
