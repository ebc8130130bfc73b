/*
 * Starts the command-line tools as separate processes and checks what a user sees of them: exit
 * status, standard output and standard error. RunTool does the starting for both tests and hands
 * back a ToolRun. The parameterised test sends its table of CommandLineCase entries through one
 * body, where an empty error text selects the checks for a help request and a filled one those for
 * a bad command line. The last test needs a live process group, so it forks a child for
 * process_stall to stop.
 */
#include "support/TestFiles.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace
{
struct ToolRun
{
    // Stays -1 when the start or the wait fails or the process is ended by a signal. Exit statuses
    // lie in 0 to 255, so such a run can't pass for a real 0 or 2.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a tool with its standard output and standard error in files of their own.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args)
{
    const std::string dir = MakeTempDir("tool-command-line");
    // The timeout program ends a hanging tool with SIGKILL after 20 seconds, so the waitpid below,
    // which has no limit of its own, still returns.
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "20", program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The spawn call needs an array of char pointers that ends in a null. They point into the
    // strings of argv, so argv must not change once this is filled.
    std::vector<char*> pointers;
    for (std::string& arg : argv)
    {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    const std::string outPath = dir + "/stdout";
    const std::string errPath = dir + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With files instead of pipes nobody has to read while the tool runs, so a long output can't
    // block it.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT, 0644);
    ToolRun run;
    pid_t pid = -1;
    int status = 0;
    // The order matters: pid names a child only after posix_spawnp returned 0 (on failure it
    // returns an error number, not -1), and status is filled only once waitpid returned that pid.
    if (posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) == 0 &&
        waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    {
        run.exitCode = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = ReadTextFile(outPath);
    run.err = ReadTextFile(errPath);
    RemoveTree(dir);
    return run;
}

struct CommandLineCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* label;
    const char* tool;
    const char* program;
    std::vector<std::string> args;
    // What the tool says is wrong; empty for a request for help.
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandLineCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* out)
{
    *out << c.label;
}

class ToolCommandLine : public testing::TestWithParam<CommandLineCase>
{
};
} // namespace

// --help and -h print the usage on standard output and succeed; a bad command line gets one line
// on standard error that names the fault, the hint to try --help, and exit status 2.
TEST_P(ToolCommandLine, AnswersHelpAndNamesWhatIsWrong)
{
    const CommandLineCase& c = GetParam();
    const ToolRun run = RunTool(c.program, c.args);
    const std::string tool = c.tool;
    if (c.error.empty())
    {
        EXPECT_EQ(0, run.exitCode) << run.err;
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test. The space after the name keeps a longer name from passing.
        EXPECT_EQ(0u, run.out.rfind("usage: " + tool + " ", 0)) << run.out;
        EXPECT_NE(std::string::npos, run.out.find("-h, --help")) << run.out;
        EXPECT_NE(std::string::npos, run.out.find("\nExit status: 0 ")) << run.out;
        EXPECT_EQ("", run.err);
    }
    else
    {
        EXPECT_EQ(2, run.exitCode);
        // Compares the whole text, so an extra line fails too. Given just the argument 1,
        // process_stall must write "process_stall: MS is missing" and then the hint.
        EXPECT_EQ(tool + ": " + c.error + "\nTry '" + tool + " --help' for more information.\n", run.err);
        EXPECT_EQ("", run.out);
    }
}

// Several cases sit on a boundary: --d could begin --describe or --disturbance, 9-3 ends before it
// begins, and -x is an option whereas -12x is read as a faulty PID. The lambda at the end names
// each test by its label.
INSTANTIATE_TEST_SUITE_P(
    Tools, ToolCommandLine,
    testing::Values(
        CommandLineCase {"ramp_judge_help", "ramp_judge", RAMP_JUDGE, {"--help"}, ""},
        CommandLineCase {"ramp_judge_h", "ramp_judge", RAMP_JUDGE, {"-h"}, ""},
        CommandLineCase {
            "ramp_judge_unknown", "ramp_judge", RAMP_JUDGE, {"--bogus", "speaker.wav"}, "unknown option '--bogus'"},
        CommandLineCase {
            "ramp_judge_ambiguous", "ramp_judge", RAMP_JUDGE, {"--d", "speaker.wav"}, "ambiguous option '--d'"},
        CommandLineCase {"ramp_judge_flag_with_value",
                         "ramp_judge",
                         RAMP_JUDGE,
                         {"--describe=yes", "speaker.wav"},
                         "option '--describe' takes no value"},
        CommandLineCase {"ramp_judge_no_value",
                         "ramp_judge",
                         RAMP_JUDGE,
                         {"speaker.wav", "--events"},
                         "option '--events' needs a value"},
        CommandLineCase {"ramp_judge_bad_frame",
                         "ramp_judge",
                         RAMP_JUDGE,
                         {"--launched", "soon", "speaker.wav"},
                         "--launched takes a codec frame, not 'soon'"},
        CommandLineCase {"ramp_judge_bad_span",
                         "ramp_judge",
                         RAMP_JUDGE,
                         {"--disturbance", "9-3", "speaker.wav"},
                         "--disturbance takes a codec frame or BEGIN-END, not '9-3'"},
        CommandLineCase {
            "ramp_judge_no_recording", "ramp_judge", RAMP_JUDGE, {"--describe"}, "no speaker recording given"},
        CommandLineCase {"ramp_judge_now_and_more",
                         "ramp_judge",
                         RAMP_JUDGE,
                         {"--now", "speaker.wav"},
                         "--now takes no other argument"},
        CommandLineCase {"process_stall_help", "process_stall", PROCESS_STALL, {"--help"}, ""},
        CommandLineCase {"process_stall_h", "process_stall", PROCESS_STALL, {"-h"}, ""},
        CommandLineCase {
            "process_stall_unknown", "process_stall", PROCESS_STALL, {"-x", "1", "20"}, "unknown option '-x'"},
        CommandLineCase {"process_stall_bad_pid",
                         "process_stall",
                         PROCESS_STALL,
                         {"-12x", "20"},
                         "PID takes a process id or minus a process group id (not 0 or -1), not '-12x'"},
        CommandLineCase {"process_stall_bad_ms",
                         "process_stall",
                         PROCESS_STALL,
                         {"1", "0"},
                         "MS takes milliseconds from 1 to 10000, not '0'"},
        CommandLineCase {"process_stall_no_ms", "process_stall", PROCESS_STALL, {"1"}, "MS is missing"},
        CommandLineCase {"vboard_config_help", "vboard_config", VBOARD_CONFIG, {"--help"}, ""},
        CommandLineCase {"vboard_config_h", "vboard_config", VBOARD_CONFIG, {"-h"}, ""},
        CommandLineCase {"vboard_config_unknown",
                         "vboard_config",
                         VBOARD_CONFIG,
                         {"--out", "a.conf", "--bogus", "x"},
                         "unknown option '--bogus'"},
        CommandLineCase {"vboard_config_no_sink",
                         "vboard_config",
                         VBOARD_CONFIG,
                         {"--out", "a.conf", "--state", "s"},
                         "--sink FILE is needed"},
        CommandLineCase {"vboard_config_operand",
                         "vboard_config",
                         VBOARD_CONFIG,
                         {"--out", "a.conf", "--state", "s", "--sink", "w.wav", "extra"},
                         "unexpected argument 'extra'"},
        CommandLineCase {"latency_report_help", "latency_report", LATENCY_REPORT, {"--help"}, ""},
        CommandLineCase {"latency_report_h", "latency_report", LATENCY_REPORT, {"-h"}, ""},
        CommandLineCase {"latency_report_unknown",
                         "latency_report",
                         LATENCY_REPORT,
                         {"--bogus", "clients", "r", "o"},
                         "unknown option '--bogus'"},
        CommandLineCase {"latency_report_bad_seconds",
                         "latency_report",
                         LATENCY_REPORT,
                         {"rows", "rows.tsv", "out", "ten", "2", "2024-01-01"},
                         "SECONDS takes a whole number, not 'ten'"},
        CommandLineCase {"latency_report_operands",
                         "latency_report",
                         LATENCY_REPORT,
                         {"clients", "rows.tsv"},
                         "clients takes 2 operands, not 1"},
        CommandLineCase {"latency_report_command",
                         "latency_report",
                         LATENCY_REPORT,
                         {"frames", "a", "b"},
                         "unknown command 'frames'"}),
    [](const testing::TestParamInfo<CommandLineCase>& param) { return std::string(param.param.label); });

// process_stall -PGID MS stops a whole process group: the negative number is an operand, not an
// option. The line it prints spans at least the stall.
TEST(ProcessStallCommandLine, TakesANegativeNumberForAProcessGroup)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        (void)setpgid(0, 0);
        pause();
        _exit(0);
    }
    // Both sides set the group, so it exists once this returns, whichever ran first.
    (void)setpgid(child, child);
    // A child with pid 4321 gives the operand -4321. The child is killed and reaped right after
    // the run, ahead of the assertions, because a failing ASSERT returns at once and would leave
    // it behind.
    const ToolRun run = RunTool(PROCESS_STALL, {"-" + std::to_string(child), "20"});
    (void)kill(child, SIGKILL);
    (void)waitpid(child, nullptr, 0);

    ASSERT_EQ(0, run.exitCode) << run.err;
    long long begin = 0;
    long long end = 0;
    // The width 31 in the format below leaves one byte for the terminating null.
    char label[32] = {};
    ASSERT_EQ(3, std::sscanf(run.out.c_str(), "%lld %lld %31[^\n]", &begin, &end, label)) << run.out;
    EXPECT_STREQ("stall of 20 ms", label);
    // Begin and end are codec frames: at 48000 a second, 20 ms make 20 * 48000 / 1000 = 960. Only
    // a lower bound is checked, since scheduling can lengthen the stall.
    EXPECT_GE(end - begin, 20 * vboard::CODEC_RATE / 1000) << run.out;
}
