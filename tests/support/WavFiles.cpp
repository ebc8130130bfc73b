/*
 * Waits for a growing WAV file and writes made-up ones. The wait rereads the file from its start
 * through judge::ReadWav until enough samples are there. Writing goes through libsndfile, with the
 * codec frame stored ahead of the samples.
 */
#include "support/WavFiles.h"

#include "support/WaitUntil.h"

#include <sndfile.h>

#include <chrono>
#include <cstdint>

namespace testsupport
{

judge::WavRecording WaitForSpeaker(const std::string& path, const SpeakerWait& wait)
{
    judge::WavRecording recording;
    auto nextRead = std::chrono::steady_clock::now();
    const bool arrived = WaitUntil(
        [&] {
            // WaitUntil looks about every 5 ms; a look before the next read is due counts as not
            // yet and leaves the file alone.
            if (std::chrono::steady_clock::now() < nextRead)
            {
                return false;
            }
            nextRead = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait.readEveryMs);
            recording = judge::ReadWav(path);
            if (!recording.ok)
            {
                return false;
            }
            // With sound first at sample 720 and 4800 frames wanted, the recording must hold 5520
            // samples.
            const size_t start = wait.fromFirstSound ? judge::FirstSound(recording.samples, wait.from) : wait.from;
            return recording.samples.size() >= start + wait.frames;
        },
        wait.timeoutMs);
    // A readable recording that stayed too short keeps its samples but is returned with ok false.
    recording.ok = arrived;
    return recording;
}

bool WriteWav(const std::string& path, const judge::WavRecording& recording)
{
    SF_INFO info {};
    info.samplerate = recording.sampleRate;
    info.channels = recording.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
    {
        return false;
    }
    bool ok = true;
    if (recording.firstCodecFrame >= 0)
    {
        SF_BROADCAST_INFO bext {};
        const uint64_t reference = static_cast<uint64_t>(recording.firstCodecFrame);
        // The 64-bit frame is split into two 32-bit halves: 4294967301 becomes low 5 and high 1.
        bext.time_reference_low = static_cast<uint32_t>(reference & 0xFFFFFFFFU);
        bext.time_reference_high = static_cast<uint32_t>(reference >> 32);
        // The extension goes in before the first sample.
        ok = sf_command(file, SFC_SET_BROADCAST_INFO, &bext, sizeof(bext)) == SF_TRUE;
    }
    const sf_count_t count = static_cast<sf_count_t>(recording.samples.size());
    ok = ok && sf_write_short(file, recording.samples.data(), count) == count;
    // sf_close stands first so that the file is closed even when an earlier step failed.
    return sf_close(file) == 0 && ok;
}

} // namespace testsupport
