/*
 * Turns chained option calls into the ALSA configuration of one virtual board, kept in a private
 * temporary folder. The options only gather text; BoardDir writes the file on construction and
 * again on each Write, and removes the folder at the end. Writing does not point ALSA at the file:
 * Use does, through an environment variable that holds for the whole process.
 */
#include "support/Board.h"

#include "board/BoardConfig.h"
#include "support/TestFiles.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport
{
BoardOptions& BoardOptions::Pcm(const std::string& fields)
{
    // Joined with no separator, so each piece must end in its own newline.
    pcm += fields;
    return *this;
}

BoardOptions& BoardOptions::Ctl(const std::string& fields)
{
    ctl += fields;
    return *this;
}

BoardOptions& BoardOptions::Wrapper(const std::string& type)
{
    wrapper = type;
    return *this;
}

BoardOptions& BoardOptions::Codec(const std::string& model)
{
    codec = model;
    return *this;
}

BoardOptions& BoardOptions::RampMic()
{
    return Pcm("mic \"ramp\"\n");
}

BoardOptions& BoardOptions::Events(const std::string& path)
{
    return Pcm("events \"" + path + "\"\n");
}

// The folder comes first because the paths Write uses are built from m_dir.
BoardDir::BoardDir(const BoardOptions& options)
    : m_dir(MakeTempDir("board"))
{
    Write(options);
}

BoardDir::~BoardDir()
{
    RemoveTree(m_dir);
}

void BoardDir::Write(const BoardOptions& options)
{
    // The model first: the fields after it win.
    const char* const chosen = std::getenv("LOOPCHECK_TEST_CODEC");
    // An explicit model wins, then a non-empty environment variable, then "ideal".
    const std::string codec =
        !options.codec.empty() ? options.codec : (chosen != nullptr && *chosen != '\0' ? chosen : "ideal");
    // Linked streams on one crystal hold it on any codec; two crystals, or streams that cannot be
    // linked, hold the window only.
    m_latencyExact = true;
    // One match is enough, and a clock field counts whatever its value. The flag is set afresh
    // above, so a rewrite forgets the earlier options.
    for (const char* const field : {"playback_clock_ppm", "capture_clock_ppm", "link \"refuse\""})
    {
        m_latencyExact = m_latencyExact && options.pcm.find(field) == std::string::npos;
    }
    board::BoardConfig config;
    config.state = StatePath();
    config.sink = SinkPath();
    config.pcmFields = "codec \"" + codec + "\"\n" + options.pcm;
    config.ctlFields = options.ctl;
    config.wrapper = options.wrapper;
    std::string error;
    if (!board::WriteBoardConfig(ConfigPath(), config, error))
    {
        throw std::runtime_error(error);
    }
}

void BoardDir::Use() const
{
    UseAlsaConfig(ConfigPath());
}

void UseAlsaConfig(const std::string& path)
{
    // The 1 replaces a path set earlier, so the latest board used wins.
    if (setenv("ALSA_CONFIG_PATH", path.c_str(), 1) != 0)
    {
        throw std::runtime_error("setenv ALSA_CONFIG_PATH");
    }
    (void)snd_config_update_free_global();
}

} // namespace testsupport
