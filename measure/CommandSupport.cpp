#include "measure/CommandSupport.h"

#include "measure/Report.h"

#include "common/CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <getopt.h>

namespace
{
// An hour: longer runs belong to loopcheck itself.
constexpr double MAX_SECONDS = 3600.0;
} // namespace

bool ParseCommandOptions(int argc, char** argv, const char* command, double defaultSeconds, CommandOptions& options)
{
    static const option LONG_OPTIONS[] = {{"seconds", required_argument, nullptr, 's'},
                                          {"json", required_argument, nullptr, 'j'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    const std::string tool = std::string("loopcheck-measure ") + command;
    options = CommandOptions {};
    options.seconds = defaultSeconds;
    // The messages are the tools' own (tools/common/CommandLine.h), naming the command.
    opterr = 0;
    optind = 1;
    for (;;)
    {
        const int option = getopt_long(argc, argv, ":s:j:h", LONG_OPTIONS, nullptr);
        if (option == -1)
        {
            break;
        }
        switch (option)
        {
        case 's':
        {
            char* end = nullptr;
            errno = 0;
            const double seconds = std::strtod(optarg, &end);
            if (errno != 0 || end == optarg || *end != '\0' || !std::isfinite(seconds) || seconds <= 0.0 ||
                seconds > MAX_SECONDS)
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
        default:
            (void)command_line::Fail(tool.c_str(), command_line::OptionError(option, LONG_OPTIONS, argv));
            return false;
        }
    }
    if (optind < argc)
    {
        (void)command_line::Fail(tool.c_str(), std::string("unexpected argument '") + argv[optind] + "'");
        return false;
    }
    return true;
}

int FinishReport(const CReport& report, const CommandOptions& options, const char* command)
{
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
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + static_cast<int64_t>(now.tv_nsec);
}
