/*
 * Turns a command's arguments into options, brings the driver up, and ends the command with an
 * exit status. OpenCommand parses first, answers --help before it touches the driver and
 * initialises g_hwSoundDriver last, so true means that the options are filled and the driver is
 * up. When it returns false the caller has only to return `status`. A finished run goes through
 * FinishReport, a run that had to be given up through CannotRun.
 */
#include "measure/CommandSupport.h"

#include "HW/HWSoundDriver.h"
#include "measure/Report.h"
#include "measure/ToneOptions.h"

#include "common/CommandLine.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <getopt.h>
#include <vector>

namespace
{
// An hour: longer runs belong to loopcheck itself.
constexpr double MAX_SECONDS = 3600.0;

enum CommandOption
{
    // Above the range of a char, so the value getopt_long returns for this long-only option cannot
    // equal a short option's letter.
    RATE_TOLERANCE = 512
};
} // namespace

bool ParseCommandOptions(int argc, char** argv, const CommandInfo& info, CommandOptions& options)
{
    // A long option returns the same letter as its short form, so one switch case serves both. The
    // table is a vector because the entries after these depend on the command.
    std::vector<option> longOptions = {{"seconds", required_argument, nullptr, 's'},
                                       {"json", required_argument, nullptr, 'j'},
                                       {"help", no_argument, nullptr, 'h'}};
    if (info.playsTone)
    {
        longOptions.push_back({"plot", required_argument, nullptr, 'p'});
        AddToneOptions(longOptions);
    }
    else
    {
        longOptions.push_back({"rate-tolerance", required_argument, nullptr, RATE_TOLERANCE});
    }
    // getopt_long finds the end of the table by this all-zero entry, so it has to be pushed after
    // the last real option.
    longOptions.push_back({nullptr, 0, nullptr, 0});
    const std::string tool = std::string("loopcheck-measure ") + info.name;
    options = CommandOptions {};
    options.seconds = info.defaultSeconds;
    // The messages are the tools' own (tools/common/CommandLine.h), naming the command.
    opterr = 0;
    // optind is getopt's global position: setting it starts the scan afresh, past argv[0], even if
    // something was parsed before.
    optind = 1;
    for (;;)
    {
        // The leading colon makes getopt_long return ':' for a missing argument and '?' for an
        // unknown option; both land in the default branch. The letter p is accepted only when the
        // command plays the tone.
        const int option = getopt_long(argc, argv, info.playsTone ? ":s:j:hp:" : ":s:j:h", longOptions.data(), nullptr);
        if (option == -1)
        {
            break;
        }
        std::string wrong;
        switch (option)
        {
        case 's':
        {
            double seconds = 0.0;
            if (!command_line::ParseNumber(optarg, seconds) || seconds <= 0.0 || seconds > MAX_SECONDS)
            {
                (void)command_line::Fail(tool.c_str(), "option '--seconds' needs a time in seconds, more than 0 "
                                                       "and at most 3600, not '" +
                                                           std::string(optarg) + "'");
                return false;
            }
            options.seconds = seconds;
            break;
        }
        case 'j':
            options.jsonPath = optarg;
            break;
        case 'h':
            options.help = true;
            break;
        case 'p':
            options.plotPath = optarg;
            break;
        case RATE_TOLERANCE:
            wrong = NumberOption("rate-tolerance", optarg, 0.0, 100.0, options.rateTolerancePercent);
            break;
        default:
            if (!info.playsTone || !ApplyToneOption(option, optarg, options.tone, wrong))
            {
                (void)command_line::Fail(tool.c_str(), command_line::OptionError(option, longOptions.data(), argv));
                return false;
            }
        }
        // A known option with a bad value arrives here: NumberOption and ApplyToneOption hand back
        // their complaint in `wrong`, and an empty string means the value was taken.
        if (!wrong.empty())
        {
            (void)command_line::Fail(tool.c_str(), wrong);
            return false;
        }
    }
    // getopt_long moves operands behind the options, so after the loop optind stands at the first
    // of them. A stray word therefore fails the command even together with --help.
    if (optind < argc)
    {
        (void)command_line::Fail(tool.c_str(), std::string("unexpected argument '") + argv[optind] + "'");
        return false;
    }
    return true;
}

bool OpenCommand(int argc, char** argv, const CommandInfo& info, CommandOptions& options, int& status)
{
    if (!ParseCommandOptions(argc, argv, info, options))
    {
        status = CReport::EXIT_CANNOT_RUN;
        return false;
    }
    if (options.help)
    {
        std::fputs(info.help, stdout);
        if (info.playsTone)
        {
            std::fputs(TONE_OPTIONS_HELP, stdout);
        }
        std::fputs(info.helpTail, stdout);
        status = CReport::EXIT_PASSED;
        return false;
    }
    const uint8_t initialized = g_hwSoundDriver.Initialize();
    if (initialized != CHWSoundDriver::ERROR_CODE_NO_ERROR)
    {
        // Cleaned up here because a caller that gets false returns at once and does not call
        // Cleanup itself.
        g_hwSoundDriver.Cleanup();
        status = CannotRun(info.name, "cannot set up PCM \"default\" and mixer \"hw:0\": " +
                                          g_hwSoundDriver.GetErrorCodeString(initialized));
        return false;
    }
    return true;
}

int CannotRun(const char* command, const std::string& why)
{
    std::fprintf(stderr, "loopcheck-measure %s: %s\n", command, why.c_str());
    return CReport::EXIT_CANNOT_RUN;
}

int FinishReport(const CReport& report, const CommandOptions& options, const char* command)
{
    // Printed and flushed before the JSON is tried, so the figures are on standard output even
    // when the file cannot be written. That failure replaces the report's own exit status.
    report.Print(stdout);
    (void)std::fflush(stdout);
    if (!options.jsonPath.empty())
    {
        std::string error;
        if (!report.WriteJson(options.jsonPath, error))
        {
            std::fprintf(stderr, "loopcheck-measure %s: %s\n", command, error.c_str());
            return CReport::EXIT_CANNOT_RUN;
        }
    }
    return report.ExitStatus();
}

std::string Printed(const char* format, ...)
{
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    (void)std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return text;
}

int64_t MonotonicNs()
{
    timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before the multiplication so that it is done in 64 bits: 2 s and 5
    // ns give 2000000005.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + static_cast<int64_t>(now.tv_nsec);
}
