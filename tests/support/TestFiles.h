#ifndef TESTS_SUPPORT_TESTFILES_H
#define TESTS_SUPPORT_TESTFILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport
{

// A new private folder under TMPDIR (or /tmp), named after the prefix.
std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& path);

std::string ReadTextFile(const std::string& path);
void WriteTextFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// A speaker recording of the virtual board: 48 kHz mono 16-bit samples, and the codec frame of
// its first sample (kept in the file's broadcast-extension time reference).
struct WavRecording
{
    bool ok = false;
    int sampleRate = 0;
    int channels = 0;
    int64_t firstCodecFrame = -1;
    std::vector<int16_t> samples;
};
WavRecording ReadWav(const std::string& path);

// Index of the first sample that is not zero, or samples.size().
size_t FirstSound(const std::vector<int16_t>& samples);

} // namespace testsupport

#endif // TESTS_SUPPORT_TESTFILES_H
