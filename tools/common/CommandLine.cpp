/*
 * Turns getopt_long's failures into messages and reads numbers strictly. A tool's option loop
 * passes the failed result to OptionError and its text to Fail, whose return value becomes the
 * exit status. OptionError reads getopt_long's globals optopt and optind, so it must be called
 * before getopt_long runs again.
 */
#include "common/CommandLine.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace command_line
{

int Fail(const char* tool, const std::string& message)
{
    (void)std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", tool, message.c_str(), tool);
    return BAD_COMMAND_LINE;
}

std::string OptionError(int result, const option* options, char* const* argv)
{
    // An option getopt_long knows, given a value it takes none of, or missing the one it needs.
    for (const option* o = options; optopt != 0 && o->name != nullptr; ++o)
    {
        // For a known long option optopt holds its val, which finds its name in the table.
        if (o->val == optopt && o->flag == nullptr)
        {
            const std::string name = std::string("'--") + o->name + "'";
            return result == ':' ? "option " + name + " needs a value" : "option " + name + " takes no value";
        }
    }
    if (optopt != 0)
    {
        return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    }
    // A long option getopt_long does not know, or the start of more than one.
    const std::string given = argv[optind - 1];
    // "--out=x" gives "out"; without '=' the huge length simply takes the rest.
    const std::string name = given.substr(2, given.find('=') - 2);
    int starts = 0;
    for (const option* o = options; o->name != nullptr && !name.empty(); ++o)
    {
        starts += std::strncmp(o->name, name.c_str(), name.size()) == 0 ? 1 : 0;
    }
    return (starts > 1 ? "ambiguous option '" : "unknown option '") + given + "'";
}

bool ParseInteger(const char* text, long long& value)
{
    // strtoll would skip leading blanks itself, so they are refused first.
    if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text)) != 0)
    {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && *end == '\0';
}

bool ParseNumber(const char* text, double& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    // strtod accepts "inf" and "nan"; isfinite turns them down.
    return *text != '\0' && end != text && *end == '\0' && errno == 0 && std::isfinite(value);
}

} // namespace command_line
