#ifndef TOOLS_REPORT_LATENCYREPORT_H
#define TOOLS_REPORT_LATENCYREPORT_H

// The tables and pictures of judged loopback runs: bench/run.sh's table, ratios and multiplot,
// bench/clients.sh's table and scripts/run.sh's picture. The figures come from ramp_judge's
// "key: value" lines.

#include <map>
#include <string>
#include <vector>

namespace report
{

// ramp_judge's figures of one run, "key: value" a line.
using Figures = std::map<std::string, std::string>;
Figures ParseFigures(const std::string& text);
// The value of `key`, or "" when the judge printed none.
std::string Figure(const Figures& figures, const std::string& key);

// One row of bench/run.sh: a tool under a condition.
struct Row
{
    std::string name;      // loopcheck, alsaloop-10ms, alsaloop-min, pipeline
    std::string condition; // idle, loaded, stalls
    std::string label;     // as the table shows the tool
    Figures figures;       // ramp_judge's figures of the row
    long ticks = 0;        // CPU time of the tool's processes (utime + stime), in clock ticks
    long peakRssKb = 0;    // VmHWM of the tool's processes, added
    long privateKb = 0;    // RssAnon of the tool's processes, added
    long ranMs = 0;        // how long the tool ran
    std::string series;    // ramp_judge --series file of the row
};

// Milliseconds to one decimal, "-" for none.
std::string Ms(const std::string& value);
// CPU seconds per second of the row, to four decimals.
std::string CpuPerSecond(const Row& row, long ticksPerSecond);

// The limits every figure is read against: the physical floor and loopcheck's window.
std::string LimitsText();
// The markdown table of the rows.
std::string Table(const std::vector<Row>& rows, long ticksPerSecond);
// loopcheck's samples outside its window, per condition ("...: idle 0, loaded 0"); "" without loopcheck.
std::string WindowLine(const std::vector<Row>& rows);
// loopcheck divided by each peer in the same condition: CPU, peak RSS, median latency.
std::string Ratios(const std::vector<Row>& rows, long ticksPerSecond);

// What cyclictest (-q -h, one thread) printed at its end, each figure as awk reads a field as a
// number; "" for a line it did not print.
struct Baseline
{
    std::string late;  // wake-ups past the histogram's end ("# Histogram Overflows:")
    std::string total; // wake-ups counted ("# Total:")
    std::string maxUs; // the largest latency ("# Max Latencies:")
};
Baseline ParseCyclictest(const std::string& text);

// One row of bench/clients.sh: a client with the machine's baseline measured beside it.
struct ClientRow
{
    std::string name;     // jack, alsaloop, pipeline, loopcheck
    Figures figures;      // ramp_judge's figures of its speaker recording
    std::string ownXruns; // the xruns it reported itself (OwnXruns)
    Baseline baseline;
};

// The xruns a client reports on its own output: jackd's lines that say xrun (and the line with
// which it stopped), arecord's and aplay's "overrun!!!" and "underrun!!!"; "-" for the others.
std::string OwnXruns(const std::string& client, const std::string& stdoutText, const std::string& stderrText);
// What a listener would say of a run, from the judge's figures: "no sound", "silent from a break
// to the end", "steady", "breaks at xruns only" or "breaks with no xrun near: ...".
std::string Verdict(const Figures& figures);
// The markdown table of bench/clients.sh.
std::string ClientTable(const std::vector<ClientRow>& rows);

// The gnuplot script of bench/run.sh's picture: one panel a row, tools down, conditions across.
struct PictureOptions
{
    std::string png;
    int seconds = 0;
    int cores = 0;
    std::string date;
};
std::string BenchPicture(const std::vector<Row>& rows, const PictureOptions& options);
// The gnuplot script of scripts/run.sh's picture of one run's series.
std::string RunPicture(const std::string& series, const std::string& png);

} // namespace report

#endif // TOOLS_REPORT_LATENCYREPORT_H
