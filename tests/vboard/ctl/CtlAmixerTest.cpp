// amixer against the virtual board: each call is its own process, so a value read back has
// travelled through the shared codec state, not through a cache.

#include "codec_state.h"
#include "support/Board.h"
#include "support/ChildProcess.h"
#include "support/CodecStateHandle.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{
using testsupport::BoardDir;
using testsupport::BoardOptions;

using testsupport::ChildProcess;

// Test names made from parameters may hold only letters, digits and underscores, so the spaces in
// an element name have to go: "Left PGA Mixer Mic3R" becomes "Left_PGA_Mixer_Mic3R". Two elements
// must not end up with the same name.
std::string TestName(std::string text)
{
    for (char& c : text)
    {
        // The cast matters where char is signed: isalnum is undefined for a negative value other
        // than EOF.
        c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return text;
}

struct AmixerRun
{
    // Stays -1 unless the child exits normally within the wait, so a killed or hung run cannot
    // pass for exit code 0.
    int exitCode = -1;
    std::string output;
};

AmixerRun Amixer(const std::string& config, const std::string& device, const std::vector<std::string>& args)
{
    // The 20 second limit runs out before the 25 second drain below, so a hanging amixer is ended
    // first and its output is still collected.
    std::vector<std::string> argv {TIMEOUT_PROGRAM, "20", AMIXER_PROGRAM, "-D", device};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = testsupport::ForeignProgramEnvironment();
    // Makes libasound read the given configuration in place of the system's.
    env.push_back("ALSA_CONFIG_PATH=" + config);
    ChildProcess child(argv, env);
    AmixerRun run;
    run.output = child.DrainOutput(25000); // until amixer closes its output
    // Signal 0 sends nothing: this only waits for the exit.
    if (child.SignalAndWait(0, 5000) && WIFEXITED(child.WaitStatus()))
    {
        // The status holds an exit code only when WIFEXITED is true; after a signal this value
        // would mean nothing.
        run.exitCode = WEXITSTATUS(child.WaitStatus());
    }
    return run;
}

const char* const CODEC_ELEMENTS[] = {"PCM",       "PGA",         "Left PGA Mixer Mic3R", "Right PGA Mixer Mic3R",
                                      "Headphone", "Input Source"};

void ExpectCodecListing(const AmixerRun& run)
{
    EXPECT_EQ(0, run.exitCode) << run.output;
    for (const char* element : CODEC_ELEMENTS)
    {
        // The quotes and the ",0" pin the whole name: searching for 'PGA' cannot be satisfied by
        // 'Left PGA Mixer Mic3R'.
        EXPECT_NE(std::string::npos, run.output.find("Simple mixer control '" + std::string(element) + "',0"))
            << element << " missing from:\n"
            << run.output;
    }
}

TEST(CtlAmixer, ScontrolsListsTheCodecElements)
{
    BoardDir board;
    ExpectCodecListing(Amixer(board.ConfigPath(), "hw:0", {"scontrols"}));
}

struct SsetCase
{
    const char* element;
    const char* value;
    std::vector<std::string> expected; // lines of sget after the change
};

class CtlAmixerSset : public ::testing::TestWithParam<SsetCase>
{
};

// One amixer process writes and a second one reads. The write is asserted first, because without
// it the values read back would say nothing.
TEST_P(CtlAmixerSset, AnotherProcessReadsTheValueBack)
{
    const SsetCase& c = GetParam();
    BoardDir board;
    const AmixerRun set = Amixer(board.ConfigPath(), "hw:0", {"sset", c.element, c.value});
    ASSERT_EQ(0, set.exitCode) << set.output;

    const AmixerRun get = Amixer(board.ConfigPath(), "hw:0", {"sget", c.element});
    ASSERT_EQ(0, get.exitCode) << get.output;
    for (const std::string& line : c.expected)
    {
        EXPECT_NE(std::string::npos, get.output.find(line)) << line << " not in:\n" << get.output;
    }
}

// Stereo cases use a different value per side, so swapped channels show up. The " [" after a
// number ends it: "Capture 10 [" does not match a line with 100. Muting the headphone must turn
// the switch off and leave the volume at 100.
INSTANTIATE_TEST_SUITE_P(
    Controls, CtlAmixerSset,
    ::testing::Values(SsetCase {"PCM", "90,60", {"Front Left: Playback 90 [", "Front Right: Playback 60 ["}},
                      SsetCase {"PGA", "10,20", {"Front Left: Capture 10 [", "Front Right: Capture 20 ["}},
                      SsetCase {"Left PGA Mixer Mic3R", "on", {"Mono: Playback [on]"}},
                      SsetCase {"Right PGA Mixer Mic3R", "on", {"Mono: Playback [on]"}},
                      SsetCase {"Headphone", "mute", {"Front Left: Playback 100 [79%] [off]"}}),
    [](const ::testing::TestParamInfo<SsetCase>& testCase) { return TestName(testCase.param.element); });

// The PCM plugin of another process hears the microphone only while a Mic3R switch is on.
TEST(CtlAmixer, MicSwitchesReachTheCodecState)
{
    BoardDir board;
    testsupport::CodecStateHandle state;
    // This one handle stays open through the whole test, so each MicEnabled call below has to see
    // what another process has written since.
    ASSERT_EQ(0, testsupport::OpenCodecState(board.StatePath(), state));
    EXPECT_FALSE(state->MicEnabled()) << "both Mic3R switches reset to off";

    ASSERT_EQ(0, Amixer(board.ConfigPath(), "hw:0", {"sset", "Right PGA Mixer Mic3R", "on"}).exitCode);
    EXPECT_TRUE(state->MicEnabled());
    // The switches go through right alone, both, left alone and none. The microphone must follow
    // "either is on", not the switch written last.
    ASSERT_EQ(0, Amixer(board.ConfigPath(), "hw:0", {"sset", "Left PGA Mixer Mic3R", "on"}).exitCode);
    ASSERT_EQ(0, Amixer(board.ConfigPath(), "hw:0", {"sset", "Right PGA Mixer Mic3R", "off"}).exitCode);
    EXPECT_TRUE(state->MicEnabled()) << "the left switch alone still lets the microphone through";
    ASSERT_EQ(0, Amixer(board.ConfigPath(), "hw:0", {"sset", "Left PGA Mixer Mic3R", "off"}).exitCode);
    EXPECT_FALSE(state->MicEnabled());
}

TEST(CtlAmixer, FailingWriteIsReportedByAmixer)
{
    // The option text goes into the board's control section as it stands, hence its own tab,
    // quotes and newline.
    BoardDir board(BoardOptions().Ctl("\twrite_fail \"PCM\"\n"));
    EXPECT_NE(0, Amixer(board.ConfigPath(), "hw:0", {"sset", "PCM", "10"}).exitCode);
    const AmixerRun get = Amixer(board.ConfigPath(), "hw:0", {"sget", "PCM"});
    // 100 is the value the control had before, so the rejected 10 must not have been stored.
    EXPECT_NE(std::string::npos, get.output.find("Front Left: Playback 100 [")) << get.output;
}

// The configuration the build generates for running the program on this machine.
TEST(CtlAmixer, RunConfigurationServesTheCardNames)
{
    // Each of these names must lead to a card with the full set of codec elements, using the
    // generated configuration and no BoardDir.
    for (const char* device : {"hw:0", "hw:1", "default"})
    {
        SCOPED_TRACE(device);
        ExpectCodecListing(Amixer(VBOARD_RUN_CONFIG, device, {"scontrols"}));
    }
}

} // namespace
