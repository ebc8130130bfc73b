#ifndef MEASURE_COMMANDSUPPORT_H
#define MEASURE_COMMANDSUPPORT_H

#include <cstdint>
#include <string>

// What `device` and `path` share: their options, their way to a figure's line and to the end.

// The options `device` and `path` share: -s SECONDS, --json FILE, --help.
struct CommandOptions
{
    double seconds = 0.0;
    std::string jsonPath;
    bool help = false;
};

// Reads argv (argv[0] is the command's name) with getopt_long. False, with the reason printed on
// standard error, when an option is unknown or a value is not valid: the command exits 2.
bool ParseCommandOptions(int argc, char** argv, const char* command, double defaultSeconds, CommandOptions& options);

// CLOCK_MONOTONIC now, in nanoseconds.
int64_t MonotonicNs();

// printf into a std::string (a figure's line is short: cut at 255 characters).
__attribute__((format(printf, 1, 2))) std::string Printed(const char* format, ...);

// The report printed, and written to --json when asked; the command's exit status.
class CReport;
int FinishReport(const CReport& report, const CommandOptions& options, const char* command);

#endif // MEASURE_COMMANDSUPPORT_H
