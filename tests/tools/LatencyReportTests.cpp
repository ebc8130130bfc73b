/*
 * Feeds small hand-written inputs to the report functions and compares what they give back. Judge
 * output goes through ParseFigures into key-value figures, which MakeRow puts into rows for Table,
 * Ratios, WindowLine and BenchPicture; ClientTable takes rows that also hold a ParseCyclictest
 * baseline. The expected cells follow from the constants below, so a change to one of them or to
 * MakeRow's fixed values changes the cells too.
 */
#include "report/LatencyReport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using report::Row;

namespace
{
Row MakeRow(const std::string& name, const std::string& condition, const std::string& label, const std::string& figures,
            long ticks, long peakRssKb)
{
    Row row;
    row.name = name;
    row.condition = condition;
    row.label = label;
    row.figures = report::ParseFigures(figures);
    row.ticks = ticks;
    row.peakRssKb = peakRssKb;
    // This and the run time are the same in each row made here. 2048 KB shows up as the (2.0) in
    // Table's memory cell, and 10000 ms is the time over which the ticks are spread.
    row.privateKb = 2048;
    row.ranMs = 10000;
    return row;
}

// At 48 frames a millisecond the median of 921 frames is the 19.188 ms given here. The peer has no
// milliseconds but does have 480 frames, so its latency cells are dashes while a ratio can still
// be formed.
const char* const LOOPCHECK_FIGURES = "latency_median_ms: 19.188\nlatency_min_ms: 19.1\nlatency_max_ms: 19.4\n"
                                      "latency_median_frames: 921\nlatency_changes: 1\nsamples_outside_window: 0\n";
const char* const PEER_FIGURES = "latency_median_ms: none\nlatency_median_frames: 480\nlatency_changes: 0\n";
} // namespace

TEST(LatencyReport, FiguresAreTheJudgesKeyValueLinesFirstOneWins)
{
    // The second a is ignored, a value may contain spaces, the line without a colon adds nothing
    // and a missing key reads as an empty string.
    const report::Figures figures = report::ParseFigures("a: 1\nb: two words\na: 3\nno colon here\n");
    EXPECT_EQ(report::Figure(figures, "a"), "1");
    EXPECT_EQ(report::Figure(figures, "b"), "two words");
    EXPECT_EQ(report::Figure(figures, "missing"), "");
}

TEST(LatencyReport, MillisecondsToOneDecimalAndADashForNone)
{
    EXPECT_EQ(report::Ms("19.188"), "19.2");
    EXPECT_EQ(report::Ms("none"), "-");
    EXPECT_EQ(report::Ms(""), "-");
}

TEST(LatencyReport, ATableRowEscapesThePipeOfItsLabel)
{
    // An unescaped pipe in the label would end the table cell early.
    const std::string table =
        report::Table({MakeRow("pipeline", "idle", "arecord | aplay", PEER_FIGURES, 400, 12800)}, 100);
    EXPECT_NE(table.find("| arecord \\| aplay | idle | - / - / - | 0 |"), std::string::npos) << table;
    // 400 ticks at 100 a second are 4 s of processor time, which over the 10 s run is 0.4000. The
    // memory cell is 12800 / 1024 = 12.5.
    EXPECT_NE(table.find("| 0.4000 | 12.5 (2.0) |"), std::string::npos) << table;
}

TEST(LatencyReport, RatiosSetLoopcheckAgainstEachPeerOfItsCondition)
{
    const std::vector<Row> rows = {MakeRow("loopcheck", "idle", "loopcheck", LOOPCHECK_FIGURES, 40, 7680),
                                   MakeRow("pipeline", "idle", "arecord | aplay", PEER_FIGURES, 80, 12800),
                                   MakeRow("pipeline", "loaded", "arecord | aplay", PEER_FIGURES, 80, 12800)};
    const std::string ratios = report::Ratios(rows, 100);
    // Loopcheck over peer: 40 / 80 ticks is 0.50, 7680 / 12800 KB is 0.60, and 921 / 480 frames is
    // 1.92.
    EXPECT_NE(ratios.find("| idle | loopcheck : arecord \\| aplay | 0.50 | 0.60 | 1.92 |"), std::string::npos)
        << ratios;
    EXPECT_EQ(ratios.find("| loaded |"), std::string::npos) << "no loopcheck row to hold the loaded peer against";
}

TEST(LatencyReport, TheWindowLineNamesTheJudgesWindowAndLoopchecksRowsOnly)
{
    const std::vector<Row> rows = {MakeRow("loopcheck", "idle", "loopcheck", LOOPCHECK_FIGURES, 40, 7680),
                                   MakeRow("pipeline", "idle", "arecord | aplay", PEER_FIGURES, 80, 12800)};
    EXPECT_EQ(report::WindowLine(rows), "loopcheck's samples outside its window 720..960: idle 0\n");
    EXPECT_EQ(report::WindowLine({rows[1]}), "");
}

TEST(LatencyReport, BothPicturesDrawTheWindowAlike)
{
    // The window of 720 to 960 frames is 15 to 20 ms at 48 frames a millisecond. In gnuplot, graph
    // 0 to graph 1 spans the full width of the plot, and first takes the height from the axis
    // values.
    const std::string band = "set object 1 rect from graph 0, first 15 to graph 1, first 20";
    EXPECT_NE(report::RunPicture("latency.dat", "latency.png").find(band), std::string::npos);
    report::PictureOptions options;
    options.png = "latency.png";
    EXPECT_NE(report::BenchPicture({MakeRow("loopcheck", "idle", "loopcheck", LOOPCHECK_FIGURES, 40, 7680)}, options)
                  .find(band),
              std::string::npos);
}

TEST(LatencyReport, TheBaselineIsCyclictestsSummaryReadAsNumbers)
{
    const report::Baseline baseline = report::ParseCyclictest("# /dev/cpu_dma_latency set to 0us\n# Histogram\n"
                                                              "000000 000000\n# Total: 000003999\n"
                                                              "# Min Latencies: 00004\n# Max Latencies: 05230\n"
                                                              "# Histogram Overflows: 00002\n"
                                                              "# Histogram Overflow at cycle number:\n"
                                                              "# Thread 0: 00811 01502\n");
    // The count comes from the Histogram Overflows line, not from the similar line about the cycle
    // number after it, and leading zeros are dropped.
    EXPECT_EQ(baseline.late, "2");
    EXPECT_EQ(baseline.total, "3999");
    EXPECT_EQ(baseline.maxUs, "5230");
    const report::Baseline none = report::ParseCyclictest("");
    EXPECT_EQ(none.late, "");
    EXPECT_EQ(none.total, "");
    EXPECT_EQ(none.maxUs, "");
}

TEST(LatencyReport, JackdsXrunsAreItsLinesThatSayXrunAndTheLineItStoppedWith)
{
    // For jack, lines from both texts count and case doesn't matter, which makes 2.
    EXPECT_EQ(report::OwnXruns("jack", "Jack: XRun detected\n", "xrun of 3 ms\nnothing\n"), "2");
    EXPECT_EQ(report::OwnXruns("jack", "", "ALSA: could not start playback (Broken pipe)\nlater\n"),
              "0, then stopped: \"ALSA: could not start playback (Broken pipe)\"");
    // For pipeline only the second text counts: with the underrun in the first the result would be
    // 3.
    EXPECT_EQ(report::OwnXruns("pipeline", "underrun!!! on stdout", "overrun!!! (at least 1 ms long)\nUNDERRUN!!!\n"),
              "2");
    // A dash means no count is made for this client, even though its text has an xrun line.
    EXPECT_EQ(report::OwnXruns("alsaloop", "", "xrun\n"), "-");
    EXPECT_EQ(report::OwnXruns("loopcheck", "", ""), "-");
}

TEST(LatencyReport, TheVerdictReadsTheJudgesFiguresAsAListenerWould)
{
    const std::string sound = "latency_median_frames: 921\ntrailing_grace_frames: 12000\n";
    EXPECT_EQ(report::Verdict(report::ParseFigures("latency_median_frames: none\n")), "no sound");
    // 12001 silent frames at the end are one more than the grace of 12000; the 300 in the next
    // check lie within it.
    EXPECT_EQ(report::Verdict(report::ParseFigures(sound + "trailing_silence_frames: 12001\n")),
              "silent from a break to the end");
    EXPECT_EQ(report::Verdict(report::ParseFigures(sound + "trailing_silence_frames: 300\nsilent_gaps: 1\n"
                                                           "latency_changes: 0\n")),
              "steady")
        << "the silence of the last moments, as the client was ended, is no gap";
    EXPECT_EQ(report::Verdict(report::ParseFigures(sound + "trailing_silence_frames: 0\nsilent_gaps: 1\n"
                                                           "latency_changes: 2\nchanges_without_disturbance: 0\n"
                                                           "gaps_without_disturbance: 0\n")),
              "breaks at xruns only");
    // The verdict quotes the counts without a disturbance, 1 and 2, not the totals of 2 changes
    // and 3 gaps.
    EXPECT_EQ(report::Verdict(report::ParseFigures(sound + "trailing_silence_frames: 0\nsilent_gaps: 3\n"
                                                           "latency_changes: 2\nchanges_without_disturbance: 1\n"
                                                           "gaps_without_disturbance: 2\n")),
              "breaks with no xrun near: 1 changes, 2 gaps");
}

TEST(LatencyReport, AClientRowSetsTheMachinesBaselineBesideTheJudgesFigures)
{
    report::ClientRow row;
    row.name = "jack";
    row.figures = report::ParseFigures(std::string(LOOPCHECK_FIGURES) +
                                       "underruns: 1\noverruns: 0\nsteady_latency_ms: 10.000\n"
                                       "samples_off_steady_latency: 12\nsilent_gaps: 0\ntrailing_silence_frames: 0\n"
                                       "trailing_grace_frames: 12000\nchanges_without_disturbance: 0\n"
                                       "gaps_without_disturbance: 0\n");
    row.ownXruns = "1";
    row.baseline =
        report::ParseCyclictest("# Total: 000003999\n# Max Latencies: 05230\n# Histogram Overflows: 00002\n");
    // A row with hardly any figures: absent counts leave blank cells, while milliseconds that are
    // absent or none, and the unset baseline, become dashes.
    report::ClientRow bare;
    bare.name = "loopcheck";
    bare.figures = report::ParseFigures("latency_median_frames: none\nlatency_median_ms: none\n");
    bare.ownXruns = "-";
    const std::string table = report::ClientTable({row, bare});
    EXPECT_EQ(table.rfind("| client | xruns in the codec log (under / over) | xruns it reported |", 0), 0U) << table;
    EXPECT_NE(
        table.find("| jack | 1 / 0 | 1 | 19.2 / 19.1 / 19.4 | 10.0 | 1 | 12 | 0 | breaks at xruns only | 2 (3999) "
                   "| 5230 |\n"),
        std::string::npos)
        << table;
    EXPECT_NE(table.find("| loopcheck |  /  | - | - / - / - | - |  |  |  | no sound | - | - |\n"), std::string::npos)
        << table;
}
