// vboard_config: writes a virtual board's asound.conf (see BoardConfig.h and HELP).

#include "board/BoardConfig.h"
#include "common/CommandLine.h"

#include <cstdio>
#include <string>

namespace
{
const char* const TOOL = "vboard_config";

const char* const HELP = R"(usage: vboard_config --out FILE --state FILE --sink FILE [OPTION]...
Writes a virtual board's asound.conf: an include of the build's
board-base.conf, then the device template filled in with the codec's state
file, its speaker recording and the fields of its PCM and control definitions,
and PCM "default" in front of the codec. Prints nothing.

  --out FILE        the asound.conf to write
  --state FILE      the codec's state file, shared by every process on a board
  --sink FILE       the speaker recording (WAV)
  --pcm FIELDS      fields of the codec's PCM, one or more a line (repeatable)
  --ctl FIELDS      fields of the codec's control definitions (repeatable)
  --wrapper TYPE    the type of PCM "default": plug (the default) or copy
  --base FILE       the base configuration to include, not the build's
  --template FILE   the device template to fill in, not the build's
  --heading TEXT    a comment line on top
  -h, --help        print this text and exit

FIELDS are in ALSA's syntax (--pcm 'mic "ramp"'): those of vboard/pcm/README.md
and vboard/ctl/README.md.

Exit status: 0 when the file is written, 1 when a file cannot be read or
written, 2 on a bad command line.
)";
} // namespace

// The whole command line is parsed and checked before WriteBoardConfig runs, so a bad option
// leaves FILE untouched. Help ends the run at once, even when the needed options are missing.
int main(int argc, char** argv)
{
    enum
    {
        // Starting above any character keeps these codes apart from 'h' and from the '?' and ':'
        // that getopt_long returns for errors.
        OUT = 256,
        STATE,
        SINK,
        PCM,
        CTL,
        WRAPPER,
        BASE,
        TEMPLATE,
        HEADING,
    };
    const option options[] = {
        {"out", required_argument, nullptr, OUT},
        {"state", required_argument, nullptr, STATE},
        {"sink", required_argument, nullptr, SINK},
        {"pcm", required_argument, nullptr, PCM},
        {"ctl", required_argument, nullptr, CTL},
        {"wrapper", required_argument, nullptr, WRAPPER},
        {"base", required_argument, nullptr, BASE},
        {"template", required_argument, nullptr, TEMPLATE},
        {"heading", required_argument, nullptr, HEADING},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    board::BoardConfig config;
    std::string out;
    // Silences getopt_long's own messages, since OptionError words them instead.
    opterr = 0;
    // The leading ':' makes getopt_long return ':' for a missing value and '?' for other errors,
    // which is how OptionError tells the two apart.
    for (int c; (c = getopt_long(argc, argv, ":h", options, nullptr)) != -1;)
    {
        switch (c)
        {
        case 'h':
            (void)std::fputs(HELP, stdout);
            return 0;
        case OUT:
            out = optarg;
            break;
        case STATE:
            config.state = optarg;
            break;
        case SINK:
            config.sink = optarg;
            break;
        case PCM:
            // Repeated options add up, and the newline keeps the fields of each on lines of their
            // own: --pcm A --pcm B gives "A\nB\n". The options that assign instead keep the last
            // value given.
            config.pcmFields += std::string(optarg) + "\n";
            break;
        case CTL:
            config.ctlFields += std::string(optarg) + "\n";
            break;
        case WRAPPER:
            config.wrapper = optarg;
            break;
        case BASE:
            config.baseConfig = optarg;
            break;
        case TEMPLATE:
            config.devicesTemplate = optarg;
            break;
        case HEADING:
            config.heading = optarg;
            break;
        default:
            return command_line::Fail(TOOL, command_line::OptionError(c, options, argv));
        }
    }
    // Whatever getopt_long leaves over is a stray word, as the tool takes no positional arguments.
    if (optind < argc)
    {
        return command_line::Fail(TOOL, std::string("unexpected argument '") + argv[optind] + "'");
    }
    // Pointers, not copies, so the loop sees the values after parsing. The first one missing in
    // this order is the one reported, and an option given an empty value counts as missing.
    for (const auto& [name, value] : {std::pair {"--out", &out}, {"--state", &config.state}, {"--sink", &config.sink}})
    {
        if (value->empty())
        {
            return command_line::Fail(TOOL, std::string(name) + " FILE is needed");
        }
    }
    std::string error;
    if (!board::WriteBoardConfig(out, config, error))
    {
        // A file problem exits with 1 and without the --help hint; Fail with its status 2 is kept
        // for the command line itself.
        std::fprintf(stderr, "vboard_config: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
