// vboard_config: writes a virtual board's asound.conf (see BoardConfig.h).
//
//   vboard_config --out FILE --state FILE --sink FILE [--pcm FIELDS]... [--ctl FIELDS]...
//                 [--wrapper TYPE] [--base FILE] [--template FILE] [--heading TEXT]
//
// FIELDS are fields of the codec's PCM or control definitions in ALSA syntax (`mic "ramp"`), one
// or more a line; each --pcm or --ctl adds its own line(s). Without --base and --template the
// build's board-base.conf and devices.conf.in are used. Exits 1 when a file cannot be read or
// written, 2 on a bad command line.

#include "board/BoardConfig.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    board::BoardConfig config;
    std::string out;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
        {
            std::fprintf(stderr, "vboard_config: %s takes a value\n", arg.c_str());
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--out")
        {
            out = value;
        }
        else if (arg == "--state")
        {
            config.state = value;
        }
        else if (arg == "--sink")
        {
            config.sink = value;
        }
        else if (arg == "--pcm")
        {
            config.pcmFields += value + "\n";
        }
        else if (arg == "--ctl")
        {
            config.ctlFields += value + "\n";
        }
        else if (arg == "--wrapper")
        {
            config.wrapper = value;
        }
        else if (arg == "--base")
        {
            config.baseConfig = value;
        }
        else if (arg == "--template")
        {
            config.devicesTemplate = value;
        }
        else if (arg == "--heading")
        {
            config.heading = value;
        }
        else
        {
            std::fprintf(stderr, "vboard_config: unexpected argument %s\n", arg.c_str());
            return 2;
        }
    }
    if (out.empty() || config.state.empty() || config.sink.empty())
    {
        std::fprintf(stderr, "usage: vboard_config --out FILE --state FILE --sink FILE [--pcm FIELDS]... "
                             "[--ctl FIELDS]... [--wrapper TYPE] [--base FILE] [--template FILE] [--heading TEXT]\n");
        return 2;
    }
    std::string error;
    if (!board::WriteBoardConfig(out, config, error))
    {
        std::fprintf(stderr, "vboard_config: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
