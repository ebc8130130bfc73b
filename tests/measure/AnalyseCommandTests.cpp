// `loopcheck-measure analyse` as a user runs it: a file in, lines, JSON and an exit status out.

#include "SyntheticTone.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using namespace measuretest;
using namespace testsupport;

namespace
{
// Runs the measuring program as a child process on sample files written to a temporary directory,
// then checks its exit status, its two output streams and its JSON report. A test writes its
// input, passes the path to Analyse, which waits for the child to end, and compares the Outcome it
// returns. The statuses expected are 0 when the checks pass, 1 when one fails and 2 when the input
// or an option is refused. Runs within one test share the files for the output streams, so each
// Outcome carries its own copy of the text.
struct Outcome
{
    // Stays -1 when the child could not be started or was ended by a signal, so it matches none of
    // the statuses the tests expect.
    int exitCode = -1;
    std::string out;
    std::string err;
};

class AnalyseCommand : public testing::Test
{
protected:
    // Each test has a directory of its own, removed even after a failed assertion, so no report of
    // an earlier test can be read by mistake.
    void SetUp() override { m_dir = MakeTempDir("measure-analyse"); }
    void TearDown() override { RemoveTree(m_dir); }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // Returns the path so that a call can stand inside the argument list of Analyse: the list is
    // built, and the file written, before the child starts.
    std::string Write(const std::string& name, const std::vector<int16_t>& samples) const
    {
        WriteRaw(Path(name), samples);
        return Path(name);
    }

    Outcome Analyse(const std::vector<std::string>& args) const
    {
        // The timeout command kills a run that hangs after 60 seconds; the test then fails on the
        // status instead of blocking the whole suite.
        std::vector<std::string> argv = {"timeout", "-s", "KILL", "60", LOOPCHECK_MEASURE, "analyse"};
        argv.insert(argv.end(), args.begin(), args.end());
        // These point into the strings of argv, which must stay unchanged until the spawn; the
        // list has to end in a null pointer.
        std::vector<char*> pointers;
        for (std::string& arg : argv)
        {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        const std::string outPath = Path("stdout");
        const std::string errPath = Path("stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output goes to files rather than pipes, so the child cannot stall on a full pipe while
        // the parent only waits. O_TRUNC drops the text of the run before.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        Outcome run;
        pid_t pid = -1;
        int status = 0;
        // The order matters: pid is valid only after a successful spawn, and status holds an exit
        // code only if the child exited by itself.
        if (posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) == 0 &&
            waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        {
            run.exitCode = WEXITSTATUS(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        run.out = ReadTextFile(outPath);
        run.err = ReadTextFile(errPath);
        return run;
    }

    // A report that is not valid JSON makes parse throw, which gtest counts as a failure of the
    // test.
    nlohmann::json Json(const std::string& name) const { return nlohmann::json::parse(ReadTextFile(Path(name))); }

    // The figure of `key` in a JSON report.
    static nlohmann::json Figure(const nlohmann::json& report, const std::string& key)
    {
        for (const nlohmann::json& figure : report["figures"])
        {
            if (figure["key"] == key)
            {
                return figure;
            }
        }
        // A missing figure fails the test too: null never equals an expected string, and
        // get<double>() on its absent value throws.
        return nullptr;
    }

    std::string m_dir;
};

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
} // namespace

// The driver's tone after 100 ms of silence: every check passes, the JSON holds each figure.
TEST_F(AnalyseCommand, PassesTheDriverToneAndWritesJson)
{
    // 4800 samples at 48 kHz are the 100 ms of silence, hence the first frame expected near 4800
    // below.
    std::vector<int16_t> samples(4800, 0);
    const std::vector<int16_t> tone = DriverTone(96000);
    samples.insert(samples.end(), tone.begin(), tone.end());
    const Outcome run = Analyse({Write("tone.dat", samples), "--json", Path("report.json")});
    EXPECT_EQ(0, run.exitCode) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "PASS  frequency ")) << run.out;
    EXPECT_TRUE(Has(run.out, "PASS  THD+N, 20 Hz to 20 kHz ")) << run.out;
    EXPECT_TRUE(Has(run.out, "\nloopcheck-measure analyse: PASS, 5 checks\n")) << run.out;
    const nlohmann::json report = Json("report.json");
    EXPECT_EQ("pass", report["result"]);
    EXPECT_NEAR(500.0, Figure(report, "tone.frequency_hz")["value"].get<double>(), 0.01);
    EXPECT_NEAR(-6.97, Figure(report, "tone.level_dbfs")["value"].get<double>(), 0.01);
    EXPECT_LT(Figure(report, "tone.thdn_db")["value"].get<double>(), -85.0);
    EXPECT_GT(Figure(report, "tone.snr_db")["value"].get<double>(), 85.0);
    EXPECT_EQ("pass", Figure(report, "tone.glitches")["result"]);
    EXPECT_NEAR(4800.0, Figure(report, "tone.first_frame")["value"].get<double>(), 1.0);
    EXPECT_TRUE(report["details"]["tone.glitches"].empty());
    EXPECT_TRUE(report["details"]["tone.dropouts"].empty());
}

// A repeated block fails the run: a line names it, the JSON has it; the picture changes nothing.
TEST_F(AnalyseCommand, FailsARepeatedBlockAndDrawsIt)
{
    std::vector<int16_t> samples = MakeTone(Tone().Noise(3.0));
    // Sample 60000 at 48 kHz lies at 1250 ms, the time looked for in both the text and the JSON.
    RepeatBlock(samples, 60000, 240);
    const Outcome run = Analyse({Write("repeat.dat", samples), "-j", Path("report.json"), "--plot", Path("plot.png")});
    EXPECT_EQ(1, run.exitCode) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "FAIL  glitches ")) << run.out;
    EXPECT_TRUE(Has(run.out, "        glitch at 1250.000 ms: repeated,")) << run.out;
    EXPECT_TRUE(Has(run.out, "loopcheck-measure analyse: FAIL: glitches\n")) << run.out;
    const nlohmann::json glitches = Json("report.json")["details"]["tone.glitches"];
    ASSERT_EQ(1u, glitches.size());
    EXPECT_EQ("repeated", glitches[0]["kind"]);
    EXPECT_NEAR(1250.0, glitches[0]["time_ms"].get<double>(), 5.0);
    std::ifstream png(Path("plot.png"), std::ios::binary);
    // Zeros here match no PNG signature, so a picture that was not written fails the comparison as
    // well.
    char signature[4] = {};
    png.read(signature, 4);
    EXPECT_EQ(std::string("\x89PNG", 4), std::string(signature, 4)) << run.err;
}

// Every threshold is an option; the tone expected is one.
TEST_F(AnalyseCommand, OptionsSetTheToneAndTheThresholds)
{
    const std::string file = Write("tone1000.dat", MakeTone(Tone().Hz(1000.0)));
    // Without an option the 1000 Hz tone must fail the frequency check; the next run differs only
    // in naming the frequency, and passes.
    const Outcome asDriverTone = Analyse({file});
    EXPECT_EQ(1, asDriverTone.exitCode) << asDriverTone.out << asDriverTone.err;
    EXPECT_TRUE(Has(asDriverTone.out, "FAIL  frequency ")) << asDriverTone.out;
    const Outcome named = Analyse({file, "--frequency", "1000"});
    EXPECT_EQ(0, named.exitCode) << named.out << named.err;
    const Outcome strict = Analyse({file, "-f", "1000", "--min-level", "-6", "--max-thdn", "-120"});
    EXPECT_EQ(1, strict.exitCode) << strict.out;
    // Two checks are named here, not three: the second name has a comma of its own. Frequency is
    // absent because -f matches the tone.
    EXPECT_TRUE(Has(strict.out, "loopcheck-measure analyse: FAIL: level, THD+N, 20 Hz to 20 kHz\n")) << strict.out;
}

// Twenty-five clicks: twenty lines, then how many more; the JSON has every one.
TEST_F(AnalyseCommand, ListsTwentyGlitchesThenCountsTheRest)
{
    std::vector<int16_t> samples = MakeTone(Tone().Noise(3.0).Frames(144000));
    for (int i = 0; i < 25; ++i)
    {
        // The clicks stand 4800 samples, or 100 ms, apart, from sample 4800 to sample 120000, well
        // inside the 144000 frames.
        samples[4800 + 4800 * i] = static_cast<int16_t>(samples[4800 + 4800 * i] + 3000);
    }
    // The limit of 30 lets 25 glitches pass, so the status is 0 although the list is cut: the cut
    // at twenty lines does not depend on the threshold.
    const Outcome run = Analyse({Write("clicks.dat", samples), "--json", Path("report.json"), "--max-glitches", "30"});
    EXPECT_EQ(0, run.exitCode) << run.out << run.err;
    size_t lines = 0;
    // The leading spaces pick out the detail lines and leave out the line of the check itself.
    for (size_t at = run.out.find("        glitch at "); at != std::string::npos;
         at = run.out.find("        glitch at ", at + 1))
    {
        ++lines;
    }
    EXPECT_EQ(20u, lines) << run.out;
    EXPECT_TRUE(Has(run.out, "        and 5 more\n")) << run.out;
    EXPECT_EQ(25u, Json("report.json")["details"]["tone.glitches"].size());
}

// What cannot be analysed ends with status 2 and one line that names the file and the fault.
TEST_F(AnalyseCommand, RefusesWhatHoldsNoTone)
{
    WriteTextFile(Path("odd.dat"), "abc");
    WriteTextFile(Path("empty.dat"), "");
    Write("silence.dat", std::vector<int16_t>(48000, 0));
    // A peak of zero leaves noise alone: the file is loud but holds no tone, unlike the silent
    // one.
    Write("noise.dat", MakeTone(Tone().Peak(0.0).Noise(3000.0)));
    const struct
    {
        std::string file;
        // A part of the message expected on stderr. The first file is never written, and the
        // second holds three bytes, which cannot be whole 16-bit samples.
        std::string says;
    } cases[] = {{Path("missing.dat"), "cannot read"},
                 {Path("odd.dat"), "odd number of bytes (3)"},
                 {Path("empty.dat"), "is empty"},
                 {Path("silence.dat"), "no tone found"},
                 {Path("noise.dat"), "no tone found"}};
    for (const auto& c : cases)
    {
        const Outcome run = Analyse({c.file});
        EXPECT_EQ(2, run.exitCode) << c.file;
        EXPECT_TRUE(Has(run.err, c.file)) << run.err;
        EXPECT_TRUE(Has(run.err, c.says)) << run.err;
        // A refusal leaves stdout empty, so a reader of the results never sees half a report.
        EXPECT_EQ("", run.out) << c.file;
    }
    const Outcome unknown = Analyse({"--no-such-option", Path("noise.dat")});
    EXPECT_EQ(2, unknown.exitCode);
    EXPECT_TRUE(Has(unknown.err, "unknown option '--no-such-option'")) << unknown.err;
    const Outcome help = Analyse({"--help"});
    EXPECT_EQ(0, help.exitCode);
    EXPECT_TRUE(Has(help.out, "A 1000 Hz tone is 5 cycles a block")) << help.out;
}
