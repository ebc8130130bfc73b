#ifndef TOOLS_COMMON_COMMANDLINE_H
#define TOOLS_COMMON_COMMANDLINE_H

#include <getopt.h>

#include <string>

// What the tools' command lines share: getopt_long's errors in the tools' own words, and numbers
// read whole.
namespace command_line
{

// The exit status of a bad command line, in every tool.
constexpr int BAD_COMMAND_LINE = 2;

// Prints "TOOL: MESSAGE" and a line that points to TOOL --help on standard error; returns
// BAD_COMMAND_LINE.
int Fail(const char* tool, const std::string& message);

// What is wrong when getopt_long, its short options led by ':', has returned '?' or ':'
// (`result`). A long option without a short form has a value of 256 or more, so that optopt
// tells it from a short one.
std::string OptionError(int result, const option* options, char* const* argv);

// `text` as a whole base-10 integer: false for an empty text, leading blanks, anything after the
// digits or a number out of range.
bool ParseInteger(const char* text, long long& value);

// `text` as a whole finite number (strtod's syntax): false for an empty text, anything after the
// number, or one out of range.
bool ParseNumber(const char* text, double& value);

} // namespace command_line

#endif // TOOLS_COMMON_COMMANDLINE_H
