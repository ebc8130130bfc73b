// process_stall: stops a whole process for a while, as a loaded machine does (see HELP).

#include "common/CommandLine.h"
#include "stall/ProcessStall.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace
{
const char* const TOOL = "process_stall";

const char* const HELP = R"(usage: process_stall PID MS
       process_stall -PGID MS
Stops a process for MS milliseconds, as a loaded machine does: sends it
SIGSTOP, sleeps, sends SIGCONT. A negative number stops a whole process group
at once (a pipeline), as kill(2) takes it.

  PID, -PGID   the process, or the process group; not 0 or -1
  MS           how long, 1 to 10000
  -h, --help   print this text and exit

Prints the stall's span on the codec timeline, "BEGIN END stall of MS ms" in
codec frames: the line ramp_judge --stalls reads.

Exit status: 0 after the stall, 1 when the process cannot be signalled, 2 on a
bad command line.
)";

// A negative number is the process group operand, not an option.
bool IsNegativeNumber(const char* arg)
{
    // Looks at the first two characters only, so "-5x" also matches, while "-h" and a lone "-" do
    // not. An empty argument fails the first test, and arg[1] is then not read.
    return arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}
} // namespace

int main(int argc, char** argv)
{
    const option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Options end at the first operand ('+'), or at a negative number.
    int optionsEnd = 1;
    // For "-1234 500" this stops at 1, so getopt sees no arguments at all. For "1234 500" it runs
    // to argc, and the '+' ends the options instead.
    while (optionsEnd < argc && !IsNegativeNumber(argv[optionsEnd]))
    {
        ++optionsEnd;
    }
    opterr = 0;
    // Given optionsEnd in place of argc, getopt never reaches the process group, whose "-1234" it
    // would take for an option '1'. The checks below go back to argc, as optind still marks the
    // first operand.
    for (int c; (c = getopt_long(optionsEnd, argv, "+:h", options, nullptr)) != -1;)
    {
        if (c != 'h')
        {
            return command_line::Fail(TOOL, command_line::OptionError(c, options, argv));
        }
        (void)std::fputs(HELP, stdout);
        return 0;
    }
    if (argc - optind < 2)
    {
        return command_line::Fail(TOOL, argc == optind ? "PID and MS are missing" : "MS is missing");
    }
    if (argc - optind > 2)
    {
        return command_line::Fail(TOOL, "unexpected argument '" + std::string(argv[optind + 2]) + "'");
    }
    long long pid = 0;
    long long ms = 0;
    // kill would take 0 as the caller's own process group and -1 as every process it may signal.
    // The cast compares the number with itself after narrowing, so one too large for pid_t is
    // refused rather than hitting some other process.
    if (!command_line::ParseInteger(argv[optind], pid) || pid == 0 || pid == -1 || static_cast<pid_t>(pid) != pid)
    {
        return command_line::Fail(TOOL, "PID takes a process id or minus a process group id (not 0 or -1), not '" +
                                            std::string(argv[optind]) + "'");
    }
    // The upper bound also makes the later cast to int lossless.
    if (!command_line::ParseInteger(argv[optind + 1], ms) || ms < 1 || ms > 10000)
    {
        return command_line::Fail(TOOL,
                                  "MS takes milliseconds from 1 to 10000, not '" + std::string(argv[optind + 1]) + "'");
    }
    // Signal 0 delivers nothing but still checks that the target exists and may be signalled. It
    // comes first because StallProcess returns a span and no error.
    if (kill(static_cast<pid_t>(pid), 0) != 0)
    {
        std::perror("process_stall");
        return 1;
    }
    const judge::Disturbance span = stall::StallProcess(static_cast<pid_t>(pid), static_cast<int>(ms));
    // The label contains spaces, so it goes last, after the two frame numbers.
    std::printf("%lld %lld %s\n", static_cast<long long>(span.begin), static_cast<long long>(span.end),
                span.label.c_str());
    return 0;
}
