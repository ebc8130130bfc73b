#include "support/Board.h"

#include "support/TestFiles.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport
{
namespace
{
void ReplaceAll(std::string& text, const std::string& key, const std::string& value)
{
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    {
        text.replace(at, key.size(), value);
    }
}
} // namespace

BoardOptions& BoardOptions::Pcm(const std::string& fields)
{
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
    std::string devices = ReadTextFile(VBOARD_DEVICES_TEMPLATE);
    ReplaceAll(devices, "%STATE%", StatePath());
    ReplaceAll(devices, "%SINK%", SinkPath());
    // The model first: the fields after it win.
    const char* const chosen = std::getenv("LOOPCHECK_TEST_CODEC");
    const std::string codec =
        !options.codec.empty() ? options.codec : (chosen != nullptr && *chosen != '\0' ? chosen : "ideal");
    ReplaceAll(devices, "%PCM_OPTIONS%", "\tcodec \"" + codec + "\"\n" + options.pcm);
    m_latencyExact = codec == "ideal";
    for (const char* const field : {"position_step", "clock_ppm", "wakeup_jitter_us", "timestamps"})
    {
        m_latencyExact = m_latencyExact && options.pcm.find(field) == std::string::npos;
    }
    ReplaceAll(devices, "%CTL_OPTIONS%", options.ctl);
    ReplaceAll(devices, "%WRAPPER%", options.wrapper);
    WriteTextFile(ConfigPath(), std::string("<") + VBOARD_BASE_CONFIG + ">\n" + devices);
}

void BoardDir::Use() const
{
    UseAlsaConfig(ConfigPath());
}

void UseAlsaConfig(const std::string& path)
{
    if (setenv("ALSA_CONFIG_PATH", path.c_str(), 1) != 0)
    {
        throw std::runtime_error("setenv ALSA_CONFIG_PATH");
    }
    (void)snd_config_update_free_global();
}

} // namespace testsupport
