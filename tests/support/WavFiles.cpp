#include "support/WavFiles.h"

#include "support/WaitUntil.h"

#include <chrono>

namespace testsupport
{

WavRecording WaitForSpeaker(const std::string& path, const SpeakerWait& wait)
{
    WavRecording recording;
    auto nextRead = std::chrono::steady_clock::now();
    const bool arrived = WaitUntil(
        [&] {
            if (std::chrono::steady_clock::now() < nextRead)
            {
                return false;
            }
            nextRead = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait.readEveryMs);
            recording = ReadWav(path);
            if (!recording.ok)
            {
                return false;
            }
            const size_t start = wait.fromFirstSound ? FirstSound(recording.samples, wait.from) : wait.from;
            return recording.samples.size() >= start + wait.frames;
        },
        wait.timeoutMs);
    recording.ok = arrived;
    return recording;
}

} // namespace testsupport
