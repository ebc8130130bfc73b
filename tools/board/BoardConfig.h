#ifndef TOOLS_BOARD_BOARDCONFIG_H
#define TOOLS_BOARD_BOARDCONFIG_H

// The one writer of a virtual board's asound.conf: the build's configuration, scripts/run.sh's board, each test's
// private board, the benchmarks' boards and the package test's board all come from here.

#include <string>

namespace board
{

struct BoardConfig
{
    std::string state;            // the codec state file, shared by every process on the board
    std::string sink;             // the speaker recording
    std::string pcmFields;        // fields of the codec's PCM definition, one or more a line
    std::string ctlFields;        // fields of the codec's control definitions, one or more a line
    std::string wrapper = "plug"; // type of PCM "default" in front of the codec ("plug", "copy")
    std::string baseConfig;       // board-base.conf to include; empty: this build's
    std::string devicesTemplate;  // devices.conf.in to fill in; empty: this build's
    std::string heading;          // a comment line on top; empty: none
};

// The configuration's text into `text`; false, with `error` saying why, when the template cannot
// be read.
bool BoardConfigText(const BoardConfig& config, std::string& text, std::string& error);

// Writes the configuration's text to `path`; false, with `error` saying why, when it cannot.
bool WriteBoardConfig(const std::string& path, const BoardConfig& config, std::string& error);

} // namespace board

#endif // TOOLS_BOARD_BOARDCONFIG_H
