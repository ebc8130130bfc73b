#include "support/TestFiles.h"

#include <sndfile.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport
{

std::string MakeTempDir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string((base != nullptr && base[0] != '\0') ? base : "/tmp") + "/loopcheck-" +
                          prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
    {
        throw std::runtime_error("mkdtemp " + pattern);
    }
    return std::string(buffer.data());
}

void RemoveTree(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string ReadTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteTextFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
    {
        throw std::runtime_error("cannot write " + path);
    }
}

bool FileExists(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

WavRecording ReadWav(const std::string& path)
{
    WavRecording recording;
    SF_INFO info {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
    {
        return recording;
    }
    recording.sampleRate = info.samplerate;
    recording.channels = info.channels;
    recording.samples.resize(static_cast<size_t>(info.frames * info.channels));
    const sf_count_t got = sf_read_short(file, recording.samples.data(), static_cast<sf_count_t>(recording.samples.size()));
    recording.samples.resize(static_cast<size_t>(got));

    SF_BROADCAST_INFO bext {};
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof(bext)) == SF_TRUE)
    {
        recording.firstCodecFrame = static_cast<int64_t>((static_cast<uint64_t>(bext.time_reference_high) << 32) |
                                                         bext.time_reference_low);
    }
    sf_close(file);
    recording.ok = true;
    return recording;
}

size_t FirstSound(const std::vector<int16_t>& samples)
{
    size_t index = 0;
    while (index < samples.size() && samples[index] == 0)
    {
        ++index;
    }
    return index;
}

} // namespace testsupport
