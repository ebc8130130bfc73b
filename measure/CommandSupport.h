#ifndef MEASURE_COMMANDSUPPORT_H
#define MEASURE_COMMANDSUPPORT_H

#include "measure/analysis/ToneAnalysis.h"

#include <cstdint>
#include <string>

// What `device` and `path` share: their options, their start, their way to a figure's line and to
// the end.

// What a command is, for its start.
struct CommandInfo
{
    const char* name; // "device" or "path"
    double defaultSeconds;
    // Its --help text: `help`, then for path the tone options' lines, then `helpTail`.
    const char* help;
    const char* helpTail;
    bool playsTone; // path: takes the tone options and --plot
};

// Their options: -s SECONDS, --json FILE, --help; device's --rate-tolerance; path's --plot and the
// tone options (ToneOptions.h).
struct CommandOptions
{
    double seconds = 0.0;
    std::string jsonPath;
    bool help = false;
    double rateTolerancePercent = 0.01;
    std::string plotPath;
    tone::Options tone;
};

// Reads argv (argv[0] is the command's name) with getopt_long. False, with the reason printed on
// standard error, when an option is unknown or a value is not valid: the command exits 2.
bool ParseCommandOptions(int argc, char** argv, const CommandInfo& info, CommandOptions& options);

// The start both share: the options read, --help answered, and the driver initialised on
// "default" and "hw:0". False when the command ends there, with its exit status in `status`.
bool OpenCommand(int argc, char** argv, const CommandInfo& info, CommandOptions& options, int& status);

// Says on standard error why the command cannot run; CReport::EXIT_CANNOT_RUN.
int CannotRun(const char* command, const std::string& why);

// CLOCK_MONOTONIC now, in nanoseconds.
int64_t MonotonicNs();

// printf into a std::string (a figure's line is short: cut at 255 characters).
__attribute__((format(printf, 1, 2))) std::string Printed(const char* format, ...);

// The report printed, and written to --json when asked; the command's exit status.
class CReport;
int FinishReport(const CReport& report, const CommandOptions& options, const char* command);

#endif // MEASURE_COMMANDSUPPORT_H
