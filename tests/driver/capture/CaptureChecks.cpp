/*
 * Reads the state of the test process from /proc and checks recorded audio for the capture tests.
 * Capture data goes from ReadSamples into CheckRampRecords, which judges continuity inside records
 * and across their boundaries separately. For the speaker side, codec clock time is turned into an
 * index in the recording, and waits are made on that clock before the recording is read.
 */
#include "driver/capture/CaptureChecks.h"

#include "support/WaitUntil.h"
#include "support/WavFiles.h"
#include "vboard/pcm/codec_clock.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace capturetest
{

const char* const CAPTURE_FILE = "/home/capture.dat";

std::set<pid_t> ThreadIds()
{
    std::set<pid_t> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
    {
        return ids;
    }
    while (const dirent* entry = readdir(dir))
    {
        // Skips the "." and ".." entries, which atoi would turn into a bogus id 0.
        if (entry->d_name[0] != '.')
        {
            ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
        }
    }
    (void)closedir(dir);
    return ids;
}

size_t MappingCount()
{
    std::ifstream maps("/proc/self/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);)
    {
        ++count;
    }
    return count;
}

off_t FileSize(const std::string& path)
{
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

std::vector<uint16_t> ReadSamples(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint16_t> samples;
    unsigned char pair[2];
    while (in.read(reinterpret_cast<char*>(pair), 2))
    {
        // Low byte first: the bytes 0x34 0x12 give 0x1234, whatever the host's byte order.
        samples.push_back(static_cast<uint16_t>(pair[0] | (pair[1] << 8)));
    }
    return samples;
}

RecordCheck CheckRampRecords(const std::vector<uint16_t>& samples)
{
    RecordCheck check;
    // Rounds down: 500 samples make 2 records, and the last 20 are not checked.
    check.records = samples.size() / PERIOD;
    for (size_t record = 0; record < check.records; ++record)
    {
        const size_t start = record * PERIOD;
        for (size_t i = start + 1; i < start + PERIOD; ++i)
        {
            // The cast lets the ramp wrap: 65535 is followed by 0, not 65536.
            if (samples[i] != static_cast<uint16_t>(samples[i - 1] + 1U))
            {
                if (check.tornRecords == 0)
                {
                    check.firstTorn = "record " + std::to_string(record) + " sample " + std::to_string(i - start) +
                                      ": " + std::to_string(samples[i - 1]) + " then " + std::to_string(samples[i]);
                }
                ++check.tornRecords;
                // One break is enough, so a record counts as torn once however many jumps it
                // holds.
                break;
            }
        }
        if (record > 0 && samples[start] != static_cast<uint16_t>(samples[start - 1] + 1U))
        {
            ++check.gaps;
        }
    }
    return check;
}

size_t SinkIndexNow(const judge::WavRecording& recording)
{
    // Needs firstCodecFrame to be known (not negative), or the index is meaningless; the path
    // overload waits for that.
    return static_cast<size_t>(judge::CodecFrameNow(recording) - recording.firstCodecFrame);
}

size_t SinkIndexNow(const std::string& sinkPath)
{
    judge::WavRecording recording;
    if (!testsupport::WaitUntil(
            [&] {
                recording = judge::ReadWav(sinkPath);
                return recording.ok && recording.firstCodecFrame >= 0;
            },
            5000))
    {
        return 0;
    }
    return SinkIndexNow(recording);
}

judge::WavRecording WaitForSoundFrom(const std::string& sinkPath, size_t from, size_t frames, int timeoutMs)
{
    // The target is fixed before waiting, so it lies `frames` after the call, whatever `from` is.
    const int64_t until = vboard::CodecNow() + static_cast<int64_t>(frames);
    (void)testsupport::WaitUntil([&] { return vboard::CodecNow() >= until; }, timeoutMs);
    return testsupport::WaitForSpeaker(sinkPath, {.frames = frames, .from = from, .timeoutMs = timeoutMs});
}

} // namespace capturetest
