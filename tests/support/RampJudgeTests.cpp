#include "judge/Recording.h"
#include "report/LatencyReport.h"
#include "support/ChildProcess.h"
#include "support/RampRecording.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"
#include "support/WavFiles.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace judge;
using namespace testsupport;

namespace
{
struct JudgeRun
{
    int exitCode = -1;
    std::string output;
    report::Figures figures;
};

JudgeRun RunRampJudge(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "20", RAMP_JUDGE};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess judge(argv);
    JudgeRun run;
    run.output = judge.DrainOutput(20000);
    (void)WaitUntil([&] { return !judge.IsAlive(); }, 5000);
    run.exitCode = WIFEXITED(judge.WaitStatus()) ? WEXITSTATUS(judge.WaitStatus()) : -1;
    // As the reports read them: the first line of a key (ramp_judge prints each key once).
    run.figures = report::ParseFigures(run.output);
    return run;
}

class RampJudgeCommand : public testing::Test
{
protected:
    void SetUp() override { m_dir = MakeTempDir("ramp-judge"); }
    void TearDown() override { RemoveTree(m_dir); }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

constexpr size_t BLOCK = LOOPBACK_PERIOD_FRAMES;
} // namespace

// A recording with an underrun (silence, then the same latency), a stale block nobody explains
// and a stall: the figures a bench run would print. The silence is put down to the underrun; its
// floor runs from the stall's start to the later of the stall's end and the playback's restart.
TEST_F(RampJudgeCommand, PrintsTheFiguresOfARecording)
{
    RampRecording recording(5000000);
    recording.Silence(BLOCK).Ramp(40 * BLOCK, 840);
    const int64_t underrun = recording.NextFrame();
    recording.Silence(4 * BLOCK).Ramp(40 * BLOCK, 840).Ramp(BLOCK, 1560).Ramp(40 * BLOCK, 840);
    const int64_t overrun = recording.NextFrame();
    recording.Ramp(40 * BLOCK, 840);
    ASSERT_TRUE(WriteWav(Path("speaker.wav"), recording.Recording()));
    WriteTextFile(Path("events.log"), std::to_string(underrun) + " playback xrun\n" + std::to_string(underrun + 10) +
                                          " playback prepare\n" + std::to_string(underrun + 1100) +
                                          " playback start\n" + std::to_string(overrun) + " capture xrun\n");
    WriteTextFile(Path("stalls.txt"),
                  std::to_string(underrun - 500) + " " + std::to_string(underrun + 1000) + " stall of 30 ms\n");

    const JudgeRun run =
        RunRampJudge({"--events", Path("events.log"), "--stalls", Path("stalls.txt"), Path("speaker.wav")});
    ASSERT_EQ(0, run.exitCode) << run.output;
    const std::map<std::string, std::string> expected = {
        {"first_sound_sample", "240"},
        {"stalls", "1"},
        {"underruns", "1"},
        {"overruns", "1"},
        {"stream_recoveries", "2"},
        {"samples_outside_window", "240"},
        {"latency_changes", "2"},
        {"changes_without_disturbance", "2"},
        {"silent_gaps", "1"},
        {"gaps_without_disturbance", "0"},
        {"latency_min_frames", "840"},
        {"latency_median_frames", "840"},
        {"latency_max_frames", "1560"},
        {"latency_min_ms", "17.500"},
        {"latency_max_ms", "32.500"},
        {"steady_latency_frames", "840"},
        {"steady_latency_ms", "17.500"},
        {"samples_off_steady_latency", "240"},
        {"cost_playback_xrun", "1, lost 20.0 ms each, floor 33.3 ms each"},
        {"cost_capture_xrun", "1, lost 0.0 ms each, floor 0.0 ms each"},
        {"cost_stall", "1, lost 0.0 ms each, floor 0.0 ms each"},
    };
    for (const auto& [key, value] : expected)
    {
        EXPECT_EQ(value, run.figures.count(key) ? run.figures.at(key) : "(missing)") << key << "\n" << run.output;
    }
}

// A tool judged against the latency it holds longest, not against loopcheck's window: one that
// sits at 10 ms and now and then plays stale blocks 90 ms late, and after an xrun a few blocks at
// 83 ms. Its median is one of the late ones; its steady latency is 10 ms, and only the stale and
// late blocks are off it. The silence of the xrun counts neither way.
TEST_F(RampJudgeCommand, JudgesAToolAgainstItsOwnSteadyLatency)
{
    RampRecording recording(5000000);
    recording.Ramp(4 * BLOCK, 480);
    for (int k = 0; k < 8; ++k)
    {
        recording.Ramp(2 * BLOCK, 4320).Ramp(2 * BLOCK, 480);
    }
    const int64_t underrun = recording.NextFrame();
    recording.Silence(2 * BLOCK).Ramp(17 * BLOCK, 4000).Ramp(12 * BLOCK, 480);
    ASSERT_TRUE(WriteWav(Path("speaker.wav"), recording.Recording()));
    WriteTextFile(Path("events.log"), std::to_string(underrun) + " playback xrun\n");

    const JudgeRun run = RunRampJudge({"--events", Path("events.log"), Path("speaker.wav")});
    ASSERT_EQ(0, run.exitCode) << run.output;
    // Sound: 32 blocks at 480, 16 at 4320, 17 at 4000.
    const std::map<std::string, std::string> expected = {
        {"latency_median_frames", "4000"},
        {"steady_latency_frames", "480"},
        {"steady_latency_ms", "10.000"},
        {"samples_off_steady_latency", std::to_string(33 * BLOCK)},
        {"samples_outside_window", std::to_string(65 * BLOCK)},
        {"silent_gaps", "1"},
    };
    for (const auto& [key, value] : expected)
    {
        EXPECT_EQ(value, run.figures.count(key) ? run.figures.at(key) : "(missing)") << key << "\n" << run.output;
    }
}

// Without an event log the stream counts are unknown, not zero.
TEST_F(RampJudgeCommand, WithoutAnEventLogTheXrunsAreUnknown)
{
    RampRecording recording(48000);
    recording.Ramp(10 * BLOCK, 900);
    ASSERT_TRUE(WriteWav(Path("speaker.wav"), recording.Recording()));
    JudgeRun run = RunRampJudge({Path("speaker.wav")});
    ASSERT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ("n/a", run.figures["underruns"]);
    EXPECT_EQ("n/a", run.figures["overruns"]);
    EXPECT_EQ("900", run.figures["latency_median_frames"]);
    EXPECT_EQ("0", run.figures["samples_outside_window"]);
    EXPECT_EQ("900", run.figures["steady_latency_frames"]);
    EXPECT_EQ("0", run.figures["samples_off_steady_latency"]);
}

// The time to the first sound from a launch, and the latency over time for a plot: each run from
// its first to its last sample, a break where silence lies between runs, then the disturbances.
TEST_F(RampJudgeCommand, WritesTheLatencyOverTimeFromTheLaunch)
{
    const int64_t launched = 4800000;
    RampRecording recording(launched + 4800); // the recording begins 100 ms after the launch
    recording.Silence(2400).Ramp(4800, 960);  // first sound 150 ms after the launch
    const int64_t underrun = recording.NextFrame();
    recording.Silence(480).Ramp(4800, 960).Ramp(2400, 720);
    ASSERT_TRUE(WriteWav(Path("speaker.wav"), recording.Recording()));
    WriteTextFile(Path("events.log"), std::to_string(underrun) + " playback xrun\n");
    WriteTextFile(Path("stalls.txt"),
                  std::to_string(launched + 48000) + " " + std::to_string(launched + 49440) + " stall of 30 ms\n");

    JudgeRun run = RunRampJudge({"--events", Path("events.log"), "--stalls", Path("stalls.txt"), "--launched",
                                 std::to_string(launched), "--series", Path("series.dat"), Path("speaker.wav")});
    ASSERT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ("150.000", run.figures["first_sound_after_launch_ms"]) << run.output;

    // Runs: 0.15 s to 0.25 s at 20 ms; silence; 0.26 s to 0.36 s at 20 ms, then at once 15 ms.
    const std::string expected = "# latency over time: seconds latency_ms\n"
                                 "0.150000 20.0000\n0.249979 20.0000\n"
                                 "\n"
                                 "0.260000 20.0000\n0.359979 20.0000\n"
                                 "0.360000 15.0000\n0.409979 15.0000\n"
                                 "\n\n# disturbances: begin_seconds end_seconds kind(0 stall, 1 stream event) label\n"
                                 "0.250000 0.250000 1 \"playback xrun\"\n"
                                 "1.000000 1.030000 0 \"stall of 30 ms\"\n";
    EXPECT_EQ(expected, ReadTextFile(Path("series.dat")));
}

// --now tells the codec clock's frame of this moment; a series that cannot be written fails.
TEST_F(RampJudgeCommand, TellsTheCodecTimeAndFailsOnASeriesItCannotWrite)
{
    const JudgeRun now = RunRampJudge({"--now"});
    ASSERT_EQ(0, now.exitCode);
    EXPECT_GT(std::stoll(now.output), 0);

    RampRecording recording(48000);
    recording.Ramp(10 * BLOCK, 960);
    ASSERT_TRUE(WriteWav(Path("speaker.wav"), recording.Recording()));
    EXPECT_EQ(1, RunRampJudge({"--series", Path("no-such-folder/series.dat"), Path("speaker.wav")}).exitCode);
    EXPECT_EQ(2, RunRampJudge({"--launched", "soon", Path("speaker.wav")}).exitCode);
}

// A recording of a kernel's loopback cables: the speaker beside the ramp as the microphone got it.
// The latency is read against that time base, whenever the recording began; a recovery the
// program reported is placed by sample; a time base that skips is counted.
TEST_F(RampJudgeCommand, ReadsTheLatencyAgainstATimeBaseChannel)
{
    WavRecording recording;
    recording.ok = true;
    recording.sampleRate = 48000;
    recording.channels = 2;
    recording.firstCodecFrame = 0;
    const size_t fedFrom = 1000; // the feed starts here, with its ramp's 0
    const size_t change = 60000; // the speaker's latency goes from 800 to 880 here
    const size_t skip = 90000;   // one sample of the time base is not the ramp
    for (size_t i = 0; i < 100000; ++i)
    {
        const uint16_t mic = i >= fedFrom ? static_cast<uint16_t>(i - fedFrom) : 0;
        const uint16_t latency = i < change ? 800 : 880;
        const bool heard = i >= fedFrom + latency;
        recording.samples.push_back(heard ? static_cast<int16_t>(static_cast<uint16_t>(mic - latency)) : 0);
        recording.samples.push_back(static_cast<int16_t>(i == skip ? mic + 7 : mic));
    }
    ASSERT_TRUE(WriteWav(Path("cables.wav"), recording));

    JudgeRun run = RunRampJudge({"--time-base", Path("cables.wav")});
    ASSERT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ("1001", run.figures["time_base_start_sample"]) << run.output;
    EXPECT_EQ("1", run.figures["time_base_breaks"]);
    EXPECT_EQ("799", run.figures["first_sound_sample"]);
    EXPECT_EQ("0", run.figures["samples_outside_window"]);
    EXPECT_EQ("1", run.figures["latency_changes"]);
    EXPECT_EQ("1", run.figures["changes_without_disturbance"]);
    EXPECT_EQ("800", run.figures["latency_min_frames"]);
    EXPECT_EQ("880", run.figures["latency_max_frames"]);

    run = RunRampJudge({"--time-base", "--recovery-at-sample", "59000-61000", Path("cables.wav")});
    ASSERT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ("1", run.figures["stream_recoveries"]) << run.output;
    EXPECT_EQ("0", run.figures["changes_without_disturbance"]);

    // A mono recording has no time base; a span the wrong way round is a bad command line.
    RampRecording mono(48000);
    mono.Ramp(10 * BLOCK, 960);
    ASSERT_TRUE(WriteWav(Path("mono.wav"), mono.Recording()));
    EXPECT_EQ(1, RunRampJudge({"--time-base", Path("mono.wav")}).exitCode);
    EXPECT_EQ(2, RunRampJudge({"--recovery-at-sample", "9-3", Path("cables.wav")}).exitCode);
}

// Only input it cannot read makes it fail; bad figures never do.
TEST_F(RampJudgeCommand, FailsOnlyOnInputItCannotRead)
{
    RampRecording recording(48000);
    recording.Ramp(10 * BLOCK, 5000);
    ASSERT_TRUE(WriteWav(Path("late.wav"), recording.Recording()));
    WriteTextFile(Path("not-a.wav"), "RIFF but not really\n");

    EXPECT_EQ(0, RunRampJudge({Path("late.wav")}).exitCode);
    EXPECT_EQ(1, RunRampJudge({Path("missing.wav")}).exitCode);
    EXPECT_EQ(1, RunRampJudge({Path("not-a.wav")}).exitCode);
    EXPECT_EQ(1, RunRampJudge({"--events", Path("missing.log"), Path("late.wav")}).exitCode);
    EXPECT_EQ(1, RunRampJudge({"--stalls", Path("missing.txt"), Path("late.wav")}).exitCode);
    EXPECT_NE(0, RunRampJudge({}).exitCode);
}
