/*
 * Turns the measured figures of loopback runs into text: Markdown tables, one-line summaries, a
 * verdict in words and gnuplot scripts. The figures arrive as "key: value" lines, which
 * ParseFigures puts in a map; the tables, Verdict and the pictures then look them up by key
 * through Figure, where a missing key reads as "". Values stay text until a cell needs arithmetic,
 * so a figure that is no number can end as "-" instead of a false 0. The functions share only the
 * latency limits taken from the judge's constants, and scripts are returned as strings for the
 * caller to run; the one file read is a series, to see whether it has data.
 */
#include "report/LatencyReport.h"

#include "judge/Recording.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

namespace report
{
namespace
{
std::string Fixed(double value, int decimals)
{
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << value;
    return out.str();
}

// Shortest form, as gnuplot and the limits line show whole milliseconds.
std::string Short(double value)
{
    // A stream's default format keeps six significant digits and drops trailing zeros: 15.0 gives
    // "15", 10.5 stays "10.5".
    std::ostringstream out;
    out << value;
    return out.str();
}

// Both sides are cast before dividing, so part milliseconds survive: 500 frames give 10.4167 ms,
// not 10.
double FramesMs(int frames)
{
    return static_cast<double>(frames) / static_cast<double>(judge::CODEC_FRAMES_PER_MS);
}

// The loopback's limits, in ms: one captured period plus one queued playback period, and the window.
const double FLOOR_MS = FramesMs(2 * static_cast<int>(judge::LOOPBACK_PERIOD_FRAMES));
// 720 / 48 = 15 ms and 960 / 48 = 20 ms: the band, the labels and the limits text all follow the
// judge's window from here.
const double WINDOW_MIN_MS = FramesMs(judge::LOOPBACK_LATENCY_MIN_FRAMES);
const double WINDOW_MAX_MS = FramesMs(judge::LOOPBACK_LATENCY_MAX_FRAMES);

// The window as a band behind the latency: both pictures draw it alike.
std::string WindowBand()
{
    // "graph" coordinates run from 0 to 1 across the panel while "first" is in units of the
    // latency axis, so the band spans the full width at the right heights on a linear or a
    // logarithmic axis. "behind" keeps the curve on top of it.
    return "set object 1 rect from graph 0, first " + Short(WINDOW_MIN_MS) + " to graph 1, first " +
           Short(WINDOW_MAX_MS) + " fc 'dark-green' fs transparent solid 0.12 noborder behind\n";
}

// A bare '|' would end the Markdown cell early and shift the columns after it: "a|b" becomes
// "a\|b".
std::string Escaped(const std::string& label)
{
    std::string out;
    for (const char c : label)
    {
        out += c == '|' ? std::string("\\|") : std::string(1, c);
    }
    return out;
}

// The whole text must be one number: if anything but white space can still be read after it, the
// text is refused, so "12" passes and "12 ms" does not. `value` may be overwritten even then; use
// it only on true.
bool Number(const std::string& text, double& value)
{
    std::istringstream in(text);
    std::string rest;
    return (in >> value) && !(in >> rest);
}

// a / b to two decimals, "-" when either is none or b is not above 0.
std::string Ratio(const std::string& a, const std::string& b)
{
    double x = 0;
    double y = 0;
    if (!Number(a, x) || !Number(b, y) || y <= 0)
    {
        return "-";
    }
    return Fixed(x / y, 2);
}

// A data line starts with a digit, so blank lines and '#' comments do not count. A file that
// cannot be opened yields no lines and reads as no data.
bool HasData(const std::string& series)
{
    std::ifstream in(series);
    for (std::string line; std::getline(in, line);)
    {
        if (!line.empty() && line[0] >= '0' && line[0] <= '9')
        {
            return true;
        }
    }
    return false;
}

// Stricter than Number: from_chars skips no white space and takes no '+', and the end check
// refuses trailing characters. On "12x" it returns false but has already stored 12, so a caller
// must reset `value` if it goes on using it.
bool Integer(const std::string& text, long& value)
{
    const char* const end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end;
}

std::string Lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char holds for non-ASCII bytes where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The lines of `text` that hold one of `needles` (lower case), ASCII case folded, as grep -ci
// counts them.
size_t LinesWith(const std::string& text, const std::vector<std::string>& needles)
{
    size_t count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        const std::string lower = Lower(line);
        // A line counts once however many needles it holds. Only the line is folded, so a needle
        // with a capital letter would never match.
        count += std::any_of(needles.begin(), needles.end(),
                             [&](const std::string& needle) { return lower.find(needle) != std::string::npos; })
                     ? 1
                     : 0;
    }
    return count;
}

// Case matters here, unlike in LinesWith. "" stands for no such line.
std::string FirstLineWith(const std::string& text, const std::string& needle)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        if (line.find(needle) != std::string::npos)
        {
            return line;
        }
    }
    return "";
}

// The first field after `prefix` on the first line that starts with it, read as awk reads
// "00042" as a number (42; 0 for a field that is none); "" when no line starts so.
std::string FieldAfter(const std::string& text, const std::string& prefix)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        // A line shorter than the prefix simply compares unequal, so it needs no length check.
        if (line.compare(0, prefix.size(), prefix) != 0)
        {
            continue;
        }
        std::istringstream fields(line.substr(prefix.size()));
        std::string field;
        fields >> field;
        unsigned long long value = 0;
        // Digits are gathered up to the first other character: "00042" goes 0, 0, 0, 4, 42, and a
        // field that starts with a letter leaves 0. Only the first field is read, so where a line
        // has a column per thread the first thread's value is taken.
        for (size_t i = 0; i < field.size() && std::isdigit(static_cast<unsigned char>(field[i])) != 0; ++i)
        {
            value = value * 10 + static_cast<unsigned long long>(field[i] - '0');
        }
        return std::to_string(value);
    }
    return "";
}

// Keeps the order of first appearance. The member pointer chooses the column, so one function
// serves both names and conditions.
std::vector<std::string> Distinct(const std::vector<Row>& rows, std::string Row::*field)
{
    std::vector<std::string> seen;
    for (const Row& row : rows)
    {
        if (std::find(seen.begin(), seen.end(), row.*field) == seen.end())
        {
            seen.push_back(row.*field);
        }
    }
    return seen;
}
} // namespace

Figures ParseFigures(const std::string& text)
{
    Figures figures;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        // The split is at the first ": ", so a value may contain another one. The first line with
        // a key wins, and lines without the separator are skipped.
        const size_t colon = line.find(": ");
        if (colon != std::string::npos && figures.count(line.substr(0, colon)) == 0)
        {
            figures[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return figures;
}

// Looks up without inserting, and gives "" for a key that is absent. Ms turns that into "-", and
// Verdict compares against it.
std::string Figure(const Figures& figures, const std::string& key)
{
    const auto found = figures.find(key);
    return found == figures.end() ? "" : found->second;
}

std::string Ms(const std::string& value)
{
    double ms = 0;
    return value.empty() || value == "none" || !Number(value, ms) ? "-" : Fixed(ms, 1);
}

std::string CpuPerSecond(const Row& row, long ticksPerSecond)
{
    // Ticks over ticks per second are CPU seconds, divided by the seconds the run lasted: 50 ticks
    // at 100 per second over 10000 ms are 0.5 / 10 = "0.0500". Both divisors must be above 0.
    // Ratios reads this text back, so its four decimals also set the precision there.
    return Fixed(static_cast<double>(row.ticks) / static_cast<double>(ticksPerSecond) /
                     (static_cast<double>(row.ranMs) / 1000.0),
                 4);
}

std::string LimitsText()
{
    // With a period of 240 this reads 480 frames = 10.0 ms for the floor, 960 frames = 20.0 ms for
    // the design and 720..960 frames (15..20 ms) for the window.
    return "limits: physical floor " + std::to_string(2 * judge::LOOPBACK_PERIOD_FRAMES) +
           " frames = " + Fixed(FLOOR_MS, 1) + " ms (one captured period of " +
           std::to_string(judge::LOOPBACK_PERIOD_FRAMES) +
           " + one queued playback period);\n        loopcheck's design latency " +
           std::to_string(judge::LOOPBACK_LATENCY_AIM_FRAMES) +
           " frames = " + Fixed(FramesMs(judge::LOOPBACK_LATENCY_AIM_FRAMES), 1) + " ms, its window " +
           std::to_string(judge::LOOPBACK_LATENCY_MIN_FRAMES) + ".." +
           std::to_string(judge::LOOPBACK_LATENCY_MAX_FRAMES) + " frames (" + Short(WINDOW_MIN_MS) + ".." +
           Short(WINDOW_MAX_MS) + " ms)\n";
}

std::string Table(const std::vector<Row>& rows, long ticksPerSecond)
{
    // The header, the separator and each row below must keep the same twelve cells in the same
    // order. Latencies pass through Ms and show "-" when absent; counts are copied as they are, so
    // an absent one leaves an empty cell.
    std::string out = "| tool | condition | latency median / min / max (ms) | latency changes | samples off its steady "
                      "latency | steady latency (ms) | silent gaps | xruns (under / over) | stalls | CPU s per s | "
                      "peak RSS (private) MB | first sound (ms) |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const Row& row : rows)
    {
        const Figures& f = row.figures;
        out += "| " + Escaped(row.label) + " | " + row.condition + " | " + Ms(Figure(f, "latency_median_ms")) + " / " +
               Ms(Figure(f, "latency_min_ms")) + " / " + Ms(Figure(f, "latency_max_ms")) + " | " +
               Figure(f, "latency_changes") + " | " + Figure(f, "samples_off_steady_latency") + " | " +
               Ms(Figure(f, "steady_latency_ms")) + " | " + Figure(f, "silent_gaps") + " | " + Figure(f, "underruns") +
               " / " + Figure(f, "overruns") + " | " + Figure(f, "stalls") + " | " + CpuPerSecond(row, ticksPerSecond) +
               " | " + Fixed(static_cast<double>(row.peakRssKb) / 1024, 1) + " (" +
               Fixed(static_cast<double>(row.privateKb) / 1024, 1) + ") | " +
               Ms(Figure(f, "first_sound_after_launch_ms")) + " |\n";
    }
    return out;
}

std::string WindowLine(const std::vector<Row>& rows)
{
    std::string line;
    for (const Row& row : rows)
    {
        if (row.name == "loopcheck")
        {
            // Entries are "condition count", joined by commas. With no loopcheck row the text
            // stays empty and the whole sentence is dropped.
            line += (line.empty() ? "" : ", ") + row.condition + " " + Figure(row.figures, "samples_outside_window");
        }
    }
    if (line.empty())
    {
        return line;
    }
    return "loopcheck's samples outside its window " + std::to_string(judge::LOOPBACK_LATENCY_MIN_FRAMES) + ".." +
           std::to_string(judge::LOOPBACK_LATENCY_MAX_FRAMES) + ": " + line + "\n";
}

std::string Ratios(const std::vector<Row>& rows, long ticksPerSecond)
{
    std::string out = "| condition | loopcheck : peer | CPU | peak RSS | median latency |\n|---|---|---|---|---|\n";
    for (const Row& peer : rows)
    {
        if (peer.name == "loopcheck")
        {
            continue;
        }
        // Each peer is set against the first loopcheck row of the same condition; a peer whose
        // condition loopcheck did not run gets no line.
        const auto own = std::find_if(rows.begin(), rows.end(), [&](const Row& row) {
            return row.name == "loopcheck" && row.condition == peer.condition;
        });
        if (own == rows.end())
        {
            continue;
        }
        // Below 1 means loopcheck used less or was quicker: CPU "0.0500" against "0.1000" gives
        // 0.50. A peer's CPU that rounds to "0.0000" gives "-", since Ratio needs a divisor above
        // 0.
        out += "| " + peer.condition + " | loopcheck : " + Escaped(peer.label) + " | " +
               Ratio(CpuPerSecond(*own, ticksPerSecond), CpuPerSecond(peer, ticksPerSecond)) + " | " +
               Ratio(std::to_string(own->peakRssKb), std::to_string(peer.peakRssKb)) + " | " +
               Ratio(Figure(own->figures, "latency_median_frames"), Figure(peer.figures, "latency_median_frames")) +
               " |\n";
    }
    return out;
}

// The fields stay text, so "" (no such line) remains distinct from a counted "0"; ClientTable
// relies on that.
Baseline ParseCyclictest(const std::string& text)
{
    Baseline baseline;
    baseline.late = FieldAfter(text, "# Histogram Overflows:");
    baseline.total = FieldAfter(text, "# Total:");
    baseline.maxUs = FieldAfter(text, "# Max Latencies:");
    return baseline;
}

std::string OwnXruns(const std::string& client, const std::string& stdoutText, const std::string& stderrText)
{
    if (client == "jack")
    {
        // Without -v jackd prints no line of its own for an xrun it recovers from; one it could
        // not recover from stops its driver, and says so.
        const std::string count = std::to_string(LinesWith(stdoutText + stderrText, {"xrun"}));
        // Searched in stderr alone, while the xrun count covers both outputs. The line found is
        // quoted whole after the count.
        const std::string stopped = FirstLineWith(stderrText, "could not start");
        return stopped.empty() ? count : count + ", then stopped: \"" + stopped + "\"";
    }
    if (client == "pipeline")
    {
        return std::to_string(LinesWith(stderrText, {"underrun!!!", "overrun!!!"}));
    }
    // "-" says that no report was counted for this client, which is not the same as "0".
    return "-";
}

// Silent from a break to the end: trailing silence past the judge's grace (the loopback never
// came back). Steady: one latency and no gap but the silence of the last moments, as the client
// was ended. Breaks at xruns: every change and gap has a stream event of the codec near it.
std::string Verdict(const Figures& figures)
{
    // The order of the tests matters: no sound first, then a loopback that stayed silent, and only
    // then the changes and gaps. Counts are compared as text, so a missing latency_changes is not
    // taken for "0" and cannot pass as steady.
    const std::string median = Figure(figures, "latency_median_frames");
    if (median.empty() || median == "none")
    {
        return "no sound";
    }
    long trailing = 0;
    long grace = 0;
    const std::string trailingText = Figure(figures, "trailing_silence_frames");
    if (!trailingText.empty() && !Integer(trailingText, trailing))
    {
        // Integer may have stored the leading digits of a malformed figure; it must count as no
        // trailing silence.
        trailing = 0;
    }
    // Without a readable grace figure this verdict is not given. With a grace of 12000 frames (250
    // ms), 12000 of silence still goes on to the tests below and 12001 stops here.
    if (Integer(Figure(figures, "trailing_grace_frames"), grace) && trailing > grace)
    {
        return "silent from a break to the end";
    }
    std::string gaps = Figure(figures, "silent_gaps");
    if (trailing > 0)
    {
        // Silence at the end that is within the grace is itself one of the silent gaps, so it is
        // taken off: one gap with 4800 trailing frames becomes "0" and the run can still be
        // steady.
        long counted = 0;
        (void)Integer(gaps, counted);
        gaps = std::to_string(counted - 1);
    }
    const std::string looseChanges = Figure(figures, "changes_without_disturbance");
    const std::string looseGaps = Figure(figures, "gaps_without_disturbance");
    if (Figure(figures, "latency_changes") == "0" && gaps == "0")
    {
        return "steady";
    }
    // There were breaks, but each lies near a logged disturbance. If either count is other than
    // "0", both are named in the last verdict.
    if (looseChanges == "0" && looseGaps == "0")
    {
        return "breaks at xruns only";
    }
    return "breaks with no xrun near: " + looseChanges + " changes, " + looseGaps + " gaps";
}

std::string ClientTable(const std::vector<ClientRow>& rows)
{
    std::string out =
        "| client | xruns in the codec log (under / over) | xruns it reported | latency median / min / max "
        "(ms) | steady latency (ms) | latency changes | samples off its steady latency | silent gaps | "
        "verdict | machine: wake-ups late ≥ 5 ms (of) | machine: max wake-up latency (µs) |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const ClientRow& row : rows)
    {
        const Figures& f = row.figures;
        const Baseline& machine = row.baseline;
        // The codec's own xrun counts stand beside the client's, so the two can be compared. The
        // machine's late wake-ups read "3 (100000)" when the total is known, "3" without it, and
        // "-" when no count was found.
        out += "| " + row.name + " | " + Figure(f, "underruns") + " / " + Figure(f, "overruns") + " | " + row.ownXruns +
               " | " + Ms(Figure(f, "latency_median_ms")) + " / " + Ms(Figure(f, "latency_min_ms")) + " / " +
               Ms(Figure(f, "latency_max_ms")) + " | " + Ms(Figure(f, "steady_latency_ms")) + " | " +
               Figure(f, "latency_changes") + " | " + Figure(f, "samples_off_steady_latency") + " | " +
               Figure(f, "silent_gaps") + " | " + Verdict(f) + " | " + (machine.late.empty() ? "-" : machine.late) +
               (machine.total.empty() ? "" : " (" + machine.total + ")") + " | " +
               (machine.maxUs.empty() ? "-" : machine.maxUs) + " |\n";
    }
    return out;
}

std::string BenchPicture(const std::vector<Row>& rows, const PictureOptions& options)
{
    // The grid has a line per tool and a column per condition, and gnuplot fills it in the order
    // of the plot commands. `rows` must therefore hold each tool's conditions together, in the
    // same order for every tool, or panels land under the wrong column.
    const size_t tools = Distinct(rows, &Row::name).size();
    const size_t conditions = Distinct(rows, &Row::condition).size();
    std::ostringstream gp;
    // Settings made before the loop stay in force for each panel. The height is 330 pixels per
    // tool plus 60 for the title: 1050 for three tools. Labels sit at 0.9 of the value they name
    // (9 for the 10 ms floor), which on the logarithmic axis is the same small step below each
    // line.
    gp << "set terminal pngcairo size 1600," << 330 * tools + 60 << " font 'Sans,9'\n"
       << "set output '" << options.png << "'\n"
       << "set multiplot layout " << tools << "," << conditions
       << " title 'Loopback latency over time: virtual board, ramp microphone, " << options.seconds << " s a row, "
       << options.date << ", " << options.cores
       << " cores. Red ticks at the top: stalls; blue ticks at the bottom: xruns the codec logged'\n"
       << "set xrange [0:" << options.seconds
       << "]; set logscale y; set yrange [1:1000]; set ytics (1, 2, 5, 10, 15, 20, 50, 100, 200, 500, 1000)\n"
       << "set xlabel 'seconds from launch'; set ylabel 'latency (ms)'; set grid; unset key\n"
       << "set arrow 1 from graph 0, first " << FLOOR_MS << " to graph 1, first " << FLOOR_MS
       << " nohead dt 2 lc 'gray40'\n"
       << WindowBand() << "set label 1 'floor " << FLOOR_MS << " ms' at graph 0.99, first " << FLOOR_MS * 0.9
       << " right font 'Sans,7' tc 'gray40'\n"
       << "set label 2 'window " << WINDOW_MIN_MS << "-" << WINDOW_MAX_MS << " ms' at graph 0.99, first "
       << WINDOW_MIN_MS * 0.9 << " right font 'Sans,7' tc 'dark-green'\n";
    for (const Row& row : rows)
    {
        const Figures& f = row.figures;
        std::string label = row.label;
        const std::string held = " (smallest held)";
        // This ending is cut from the panel title only; the tables keep it. The size is tested
        // first because the subtraction would wrap round for a shorter label.
        if (label.size() >= held.size() && label.compare(label.size() - held.size(), held.size(), held) == 0)
        {
            label.resize(label.size() - held.size());
        }
        gp << "set title \"" << label << ", " << row.condition << ": median " << Ms(Figure(f, "latency_median_ms"))
           << " ms, steady " << Ms(Figure(f, "steady_latency_ms")) << " ms, " << Figure(f, "latency_changes")
           << " changes, " << Figure(f, "silent_gaps") << " gaps\"\n";
        std::vector<std::string> plots;
        const bool data = HasData(row.series);
        if (data)
        {
            // Block 0 of the series is time against latency. Values above 1000 are drawn at 1000,
            // the top of the axis, so a latency of 1400 ms runs along the edge instead of leaving
            // the panel.
            plots.push_back("'" + row.series +
                            "' index 0 using 1:($2 > 1000 ? 1000 : $2) with lines lw 1.5 lc 'black'");
        }
        if (Figure(f, "stalls") != "0")
        {
            // Block 1 holds the marks, with the kind in column 3: 0 for a stall, 1 for a recovery.
            // 1/0 is undefined to gnuplot, which skips such a point, so each plot picks out its
            // own kind. This vector starts at 600 and rises 400, ending at the top edge.
            plots.push_back("'" + row.series +
                            "' index 1 using ($3 == 0 ? $1 : 1/0):(600):(0):(400) with vectors nohead lw 2 lc 'red'");
        }
        if (Figure(f, "stream_recoveries") != "0")
        {
            // From 1 up by 0.5, so these ticks stand on the bottom edge of the axis, clear of the
            // stalls.
            plots.push_back("'" + row.series +
                            "' index 1 using ($3 == 1 ? $1 : 1/0):(1):(0):(0.5) with vectors nohead lw 1 lc 'blue'");
        }
        if (!data)
        {
            gp << "set label 9 'no sound' at graph 0.5, graph 0.5 center\n";
            // An undefined function draws nothing but keeps the plot command valid, so the empty
            // panel still takes its place in the grid and the later ones do not move up.
            plots.emplace_back("1/0");
        }
        gp << "plot ";
        for (size_t i = 0; i < plots.size(); ++i)
        {
            gp << (i > 0 ? "," : "") << plots[i];
        }
        // Labels outlast a plot; without this "no sound" would show in the panels that follow.
        gp << "\nunset label 9\n";
    }
    gp << "unset multiplot\n";
    return gp.str();
}

std::string RunPicture(const std::string& series, const std::string& png)
{
    // A single panel on a linear axis. The range 0:30<* lets the top grow with the data but never
    // fall below 30 ms, so the 15..20 ms band stays in view. The empty file name '' reads the same
    // series again for its block of marks, of which only kind 1 is drawn.
    return "set terminal pngcairo size 1000,400; set output '" + png +
           "'\nset title 'loopcheck on the virtual board: latency over time (blue ticks: xruns)'\n"
           "set xlabel 'seconds from the start of the recording'; set ylabel 'latency (ms)'; set yrange [0:30<*]; "
           "set grid; unset key\n" +
           WindowBand() + "plot '" + series +
           "' index 0 using 1:2 with lines lw 1.5 lc 'black', '' index 1 using ($3 == 1 ? $1 : 1/0):(0):(0):(2) with "
           "vectors nohead lc 'blue'\n";
}

} // namespace report
