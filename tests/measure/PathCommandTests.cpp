// loopcheck-measure path, the real binary on virtual boards, in this process's private /home
// (PrivateHomeMain.cpp): the round-trip latency through the board's acoustic path to the frame,
// the tone's figures against the acoustic fields that set them, the tone's thresholds and
// picture as analyse takes them, and a run with no path at all.

#include "measure/MeasureRun.h"

#include "judge/Recording.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <sys/stat.h>

using measuretest::MeasureRun;
using measuretest::RunMeasure;
using testsupport::BoardDir;
using testsupport::BoardOptions;

namespace
{
const char CAPTURE_FILE[] = "/home/capture.dat";
// Not a whole number of periods or of the tone's cycles.
constexpr int64_t ACOUSTIC_DELAY = 1234;

int64_t FirstStart(const judge::StreamEventLog& log, const std::string& stream)
{
    for (const judge::StreamEvent& event : log.events)
    {
        if (event.stream == stream && event.event == "start")
        {
            return event.frame;
        }
    }
    return -1;
}
} // namespace

// On one crystal the microphone hears at capture frame c what the speaker played at frame
// c - D, so the tone's first frame (played at the playback's start frame P) is recorded at
// capture frame P + D, which is index P + D - C of the recording from the capture's start frame C
// (the event log's start frames). The program subtracts the starts' offset as their trigger times
// give it: the latency it prints is D plus whatever that offset is off by, which --help gives as
// a frame or two.
TEST(PathThroughBoard, LatencyIsTheAcousticDelayToTheFrame)
{
    const std::string scratch = testsupport::MakeTempDir("measure-path");
    const std::string eventLog = scratch + "/events";
    BoardDir board(
        BoardOptions().Codec("ideal").Events(eventLog).Pcm("acoustic_delay " + std::to_string(ACOUSTIC_DELAY) + "\n"));

    const MeasureRun run = RunMeasure(board, {"path", "-s", "2"});
    ASSERT_TRUE(run.json.is_object()) << run.output;
    const judge::StreamEventLog log = judge::ReadStreamEvents(eventLog);
    const int64_t playbackStart = FirstStart(log, "playback");
    const int64_t captureStart = FirstStart(log, "capture");
    ASSERT_GE(playbackStart, 0);
    ASSERT_GE(captureStart, 0);
    const int64_t trueOffset = playbackStart - captureStart;

    const nlohmann::json& path = run.json.at("details").at("path");
    const int64_t givenOffset = path.at("start_offset_frames").get<int64_t>();
    EXPECT_LE(std::abs(givenOffset - trueOffset), 2) << "the starts' offset, from their trigger times";
    if (log.Count("capture", "start") == 1)
    {
        EXPECT_EQ(ACOUSTIC_DELAY + trueOffset, path.at("onset_frame").get<int64_t>()) << run.output;
        EXPECT_EQ(static_cast<double>(ACOUSTIC_DELAY + trueOffset - givenOffset), run.Value("path.latency_frames"))
            << run.output;
    }
    else
    {
        // The host held the capture task up past its buffer: the recording starts anew there,
        // and the report says so.
        EXPECT_LT(0.0, run.Value("capture.xruns")) << run.output;
    }
    // Those the host caused, by holding the tasks up past their buffers, are reported.
    const int64_t stoppedNs = run.json.at("details").at("run").at("stopped_ns").get<int64_t>();
    size_t xruns = 0;
    for (const char* stream : {"playback", "capture"})
    {
        const size_t logged = measuretest::XrunsUntil(eventLog, stream, stoppedNs, 0);
        EXPECT_EQ(static_cast<double>(logged), run.Value(std::string(stream) + ".xruns")) << stream;
        xruns += logged;
    }
    EXPECT_EQ(xruns == 0 ? 0 : 1, run.exitStatus) << run.output;
    EXPECT_EQ("pass", run.Result("path.tone_heard")) << run.output;

    // The recording stays as the driver left it: the whole run, raw.
    struct stat file
    {
    };
    ASSERT_EQ(0, stat(CAPTURE_FILE, &file));
    EXPECT_EQ(path.at("capture_frames").get<int64_t>() * 2, static_cast<int64_t>(file.st_size));
    EXPECT_GT(file.st_size, 2 * 48000 * 2);
    testsupport::RemoveTree(scratch);
}

namespace
{
struct AirCase
{
    const char* name;
    double gainDb;
    std::optional<double> h2Db;
    std::optional<double> h3Db;
    std::optional<double> noiseDbfs;
};

std::string Field(const char* name, std::optional<double> value)
{
    return value ? std::string(name) + " " + std::to_string(*value) + "\n" : "";
}

// THD+N as the fields make it: the harmonics against the fundamental, and the noise's power
// (white to 24 kHz) in the 20 Hz to 20 kHz band against the fundamental's. The driver's tone
// peaks at 14680.
double ExpectedThdnDb(const AirCase& c)
{
    const double amplitude = 14680.0 * std::pow(10.0, c.gainDb / 20.0);
    double ratio = 0.0;
    for (const std::optional<double>& harmonic : {c.h2Db, c.h3Db})
    {
        ratio += harmonic ? std::pow(10.0, *harmonic / 10.0) : 0.0;
    }
    if (c.noiseDbfs)
    {
        const double rms = 32767.0 * std::pow(10.0, *c.noiseDbfs / 20.0) / std::sqrt(2.0);
        ratio += rms * rms * (20000.0 - 20.0) / 24000.0 / (amplitude * amplitude / 2.0);
    }
    return 10.0 * std::log10(ratio);
}

void PrintTo(const AirCase& c, std::ostream* out)
{
    *out << c.name;
}

class PathThroughAir : public testing::TestWithParam<AirCase>
{
};
} // namespace

// The tone comes back at its frequency, at the level the gain sets, with the THD+N its harmonics
// and noise give.
TEST_P(PathThroughAir, FiguresAreTheFieldsThatSetThem)
{
    const AirCase& c = GetParam();
    BoardDir board(BoardOptions().Codec("ideal").Pcm(
        "acoustic_delay 480\nfault_seed 5\n" + Field("acoustic_gain_db", c.gainDb) + Field("acoustic_h2_db", c.h2Db) +
        Field("acoustic_h3_db", c.h3Db) + Field("acoustic_noise_dbfs", c.noiseDbfs)));
    const MeasureRun run = RunMeasure(board, {"path", "-s", "2", "--max-thdn", "0"});
    ASSERT_EQ("pass", run.Result("path.tone_heard")) << run.output;
    EXPECT_NEAR(500.0, run.Value("tone.frequency_hz"), 0.001) << run.output;
    EXPECT_NEAR(20.0 * std::log10(14680.0 / 32767.0) + c.gainDb, run.Value("tone.level_dbfs"), 0.1) << run.output;
    EXPECT_NEAR(ExpectedThdnDb(c), run.Value("tone.thdn_db"), 1.0) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Fields, PathThroughAir,
                         testing::Values(AirCase {"quieter", -12.0, {}, {}, -80.0},
                                         AirCase {"harmonics", 0.0, -30.0, -35.0, -80.0},
                                         AirCase {"noise", 0.0, {}, {}, -40.0},
                                         AirCase {"all_at_once", -6.0, -40.0, -50.0, -60.0}),
                         [](const testing::TestParamInfo<AirCase>& param) { return std::string(param.param.name); });

// A block the capture repeats is a glitch that fails the path, unless --max-glitches allows it;
// --plot draws the recording.
TEST(PathThroughBoard, TakesTheTonesThresholdsAndPlotAsAnalyseDoes)
{
    const std::string scratch = testsupport::MakeTempDir("measure-path");
    BoardDir board(BoardOptions().Codec("ideal").Pcm("acoustic_delay 480\ncapture_repeat_block_ms 1000\n"));
    const std::string picture = scratch + "/path.png";
    const MeasureRun strict = RunMeasure(board, {"path", "-s", "2"});
    const MeasureRun allowing = RunMeasure(board, {"path", "-s", "2", "--max-glitches", "1", "--plot", picture});

    EXPECT_EQ(1, strict.exitStatus) << strict.output;
    EXPECT_LE(1.0, strict.Value("tone.glitches")) << strict.output;
    EXPECT_EQ("fail", strict.Result("tone.glitches")) << strict.output;
    // A host stall past a buffer adds glitches of its own, and the xruns say so.
    if (allowing.Value("playback.xruns") == 0.0 && allowing.Value("capture.xruns") == 0.0)
    {
        EXPECT_EQ(1.0, allowing.Value("tone.glitches")) << allowing.output;
        EXPECT_EQ("pass", allowing.Result("tone.glitches")) << allowing.output;
        EXPECT_EQ(0, allowing.exitStatus) << allowing.output;
    }
    struct stat drawn
    {
    };
    EXPECT_EQ(0, stat(picture.c_str(), &drawn)) << allowing.output;
    testsupport::RemoveTree(scratch);
}

// Nothing from the speaker reaches the microphone: no tone, exit 1, and the likely causes named.
TEST(PathThroughBoard, NoLoopHearsNoTone)
{
    BoardDir board(BoardOptions().Codec("ideal"));
    const MeasureRun run = RunMeasure(board, {"path", "-s", "1"});
    EXPECT_EQ(1, run.exitStatus) << run.output;
    EXPECT_NE(std::string::npos,
              run.output.find("no tone heard: no cable from line-out to mic-in, or the mic switched off?"))
        << run.output;
    EXPECT_NE(std::string::npos, run.output.find("loopcheck-measure path: FAIL: tone heard\n")) << run.output;
    EXPECT_EQ(nullptr, run.Figure("path.latency_frames"));
}
