/*
 * Checks the report's text output against rows built in memory, with no files or processes
 * involved. MakeRow parses judge-style figures into a Row, and the tests then look for exact
 * fragments in the tables, ratios, window line and plot scripts. The expected numbers follow from
 * the fixed 10-second run and the tick rate of 100 passed in.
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
    row.privateKb = 2048;
    row.ranMs = 10000;
    return row;
}

// The two figure sets differ on purpose: the peer has no millisecond median, minimum or maximum
// and no samples_outside_window, so tests can see how absent values are shown.
const char* const LOOPCHECK_FIGURES = "latency_median_ms: 19.188\nlatency_min_ms: 19.1\nlatency_max_ms: 19.4\n"
                                      "latency_median_frames: 921\nlatency_changes: 1\nsamples_outside_window: 0\n";
const char* const PEER_FIGURES = "latency_median_ms: none\nlatency_median_frames: 480\nlatency_changes: 0\n";
} // namespace

TEST(LatencyReport, FiguresAreTheJudgesKeyValueLinesFirstOneWins)
{
    const report::Figures figures = report::ParseFigures("a: 1\nb: two words\na: 3\nno colon here\n");
    EXPECT_EQ(report::Figure(figures, "a"), "1");
    EXPECT_EQ(report::Figure(figures, "b"), "two words");
    EXPECT_EQ(report::Figure(figures, "missing"), "");
}

TEST(LatencyReport, MillisecondsToOneDecimalAndADashForNone)
{
    EXPECT_EQ(report::Ms("19.188"), "19.2");
    EXPECT_EQ(report::Ms("none"), "-");
    // A missing key reads as an empty string, so it ends up as the same dash as an explicit none.
    EXPECT_EQ(report::Ms(""), "-");
}

TEST(LatencyReport, ATableRowEscapesThePipeOfItsLabel)
{
    const std::string table =
        report::Table({MakeRow("pipeline", "idle", "arecord | aplay", PEER_FIGURES, 400, 12800)}, 100);
    EXPECT_NE(table.find("| arecord \\| aplay | idle | - / - / - | 0 |"), std::string::npos) << table;
    // 400 ticks at 100 per second are 4 s of processor time over 10 s, hence 0.4000; 12800 kB and
    // 2048 kB become 12.5 and 2.0 after division by 1024.
    EXPECT_NE(table.find("| 0.4000 | 12.5 (2.0) |"), std::string::npos) << table;
}

TEST(LatencyReport, RatiosSetLoopcheckAgainstEachPeerOfItsCondition)
{
    const std::vector<Row> rows = {MakeRow("loopcheck", "idle", "loopcheck", LOOPCHECK_FIGURES, 40, 7680),
                                   MakeRow("pipeline", "idle", "arecord | aplay", PEER_FIGURES, 80, 12800),
                                   MakeRow("pipeline", "loaded", "arecord | aplay", PEER_FIGURES, 80, 12800)};
    const std::string ratios = report::Ratios(rows, 100);
    // Ticks give 40 / 80 = 0.50, peak memory 7680 / 12800 = 0.60 and median latency 921 / 480 =
    // 1.92. The latency ratio has to come from frames, because the peer's millisecond median is
    // none.
    EXPECT_NE(ratios.find("| idle | loopcheck : arecord \\| aplay | 0.50 | 0.60 | 1.92 |"), std::string::npos)
        << ratios;
    EXPECT_EQ(ratios.find("| loaded |"), std::string::npos) << "no loopcheck row to hold the loaded peer against";
}

TEST(LatencyReport, TheWindowLineNamesTheJudgesWindowAndLoopchecksRowsOnly)
{
    const std::vector<Row> rows = {MakeRow("loopcheck", "idle", "loopcheck", LOOPCHECK_FIGURES, 40, 7680),
                                   MakeRow("pipeline", "idle", "arecord | aplay", PEER_FIGURES, 80, 12800)};
    EXPECT_EQ(report::WindowLine(rows), "loopcheck's samples outside its window 720..960: idle 0\n");
    // With only the peer's row left there is nothing to report, so even the leading text is
    // dropped.
    EXPECT_EQ(report::WindowLine({rows[1]}), "");
}

TEST(LatencyReport, BothPicturesDrawTheWindowAlike)
{
    // The band is the window in milliseconds: at 48 frames per millisecond, 720 frames are 15 ms
    // and 960 are 20 ms. Both scripts must contain the same string, so changing the window or the
    // drawing command in one picture alone fails here.
    const std::string band = "set object 1 rect from graph 0, first 15 to graph 1, first 20";
    EXPECT_NE(report::RunPicture("latency.dat", "latency.png").find(band), std::string::npos);
    report::PictureOptions options;
    options.png = "latency.png";
    EXPECT_NE(report::BenchPicture({MakeRow("loopcheck", "idle", "loopcheck", LOOPCHECK_FIGURES, 40, 7680)}, options)
                  .find(band),
              std::string::npos);
}
