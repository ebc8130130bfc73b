/*
 * Fills in a device template by plain text substitution and puts an optional heading and an
 * include of the base configuration in front. WriteBoardConfig gets the whole text from
 * BoardConfigText before it opens the output, so an unreadable template leaves an existing file
 * untouched.
 */
#include "board/BoardConfig.h"

#include <fstream>
#include <sstream>

namespace board
{
namespace
{
void ReplaceAll(std::string& text, const std::string& key, const std::string& value)
{
    // The search resumes after the inserted value, so a value that contains the key cannot loop
    // forever.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    {
        text.replace(at, key.size(), value);
    }
}

// One tab-indented line a field line, blank lines left out, as the template's definitions are.
std::string Indented(const std::string& fields)
{
    std::istringstream in(fields);
    std::string out;
    for (std::string line; std::getline(in, line);)
    {
        if (line.find_first_not_of(" \t") != std::string::npos)
        {
            // Leading blanks give way to one tab, trailing ones stay: "  mic_freq 440" becomes
            // "\tmic_freq 440\n", even when the last line had no newline.
            out += "\t" + line.substr(line.find_first_not_of(" \t")) + "\n";
        }
    }
    return out;
}
} // namespace

bool BoardConfigText(const BoardConfig& config, std::string& text, std::string& error)
{
    const std::string templatePath = config.devicesTemplate.empty() ? VBOARD_DEVICES_TEMPLATE : config.devicesTemplate;
    std::ifstream in(templatePath);
    if (!in)
    {
        error = "cannot read " + templatePath;
        return false;
    }
    std::ostringstream read;
    read << in.rdbuf();
    std::string devices = read.str();
    ReplaceAll(devices, "%STATE%", config.state);
    ReplaceAll(devices, "%SINK%", config.sink);
    // Each %..._OPTIONS% stands alone on its line: the fields take that line's place.
    ReplaceAll(devices, "%PCM_OPTIONS%\n", Indented(config.pcmFields));
    // The key includes the newline, so empty fields remove the line instead of leaving a blank
    // one.
    ReplaceAll(devices, "%CTL_OPTIONS%\n", Indented(config.ctlFields));
    ReplaceAll(devices, "%WRAPPER%", config.wrapper);
    const std::string base = config.baseConfig.empty() ? VBOARD_BASE_CONFIG : config.baseConfig;
    const std::string heading = config.heading.empty() ? "" : "# " + config.heading + "\n";
    // Angle brackets are ALSA's include syntax.
    text = heading + "<" + base + ">\n\n" + devices;
    return true;
}

bool WriteBoardConfig(const std::string& path, const BoardConfig& config, std::string& error)
{
    std::string text;
    if (!BoardConfigText(config, text, error))
    {
        return false;
    }
    std::ofstream out(path, std::ios::trunc);
    // Flushing here brings out a failed buffered write, such as on a full disk, which the
    // destructor would swallow.
    if (!(out << text) || !out.flush())
    {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace board
