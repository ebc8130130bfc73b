#ifndef TESTS_DRIVER_CAPTURE_CAPTURECHECKS_H
#define TESTS_DRIVER_CAPTURE_CAPTURECHECKS_H

#include "judge/Recording.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace capturetest
{

constexpr size_t PERIOD = 240;              // frames of one block
constexpr size_t RECORD_BYTES = PERIOD * 2; // one block in the capture file
constexpr size_t SLOTS_FRAMES = 3 * PERIOD; // the three slots of the hand-over
constexpr size_t FRAMES_PER_MS = 48;
extern const char* const CAPTURE_FILE;

// Kernel thread ids of this process (/proc/self/task).
std::set<pid_t> ThreadIds();
// Number of memory mappings of this process: a thread never joined keeps its stack mapped.
size_t MappingCount();
// Size of a file, or -1 when it does not exist.
off_t FileSize(const std::string& path);
// The file as 16-bit samples (a trailing odd byte is left out).
std::vector<uint16_t> ReadSamples(const std::string& path);

// The ramp microphone in the capture file: record by record, each record one run of
// consecutive values.
struct RecordCheck
{
    size_t records = 0;
    size_t tornRecords = 0; // records that are not one run of the ramp
    size_t gaps = 0;        // record boundaries where the ramp jumps (a dropped block or an overrun)
    std::string firstTorn;  // where the first torn record is, for the message
};
RecordCheck CheckRampRecords(const std::vector<uint16_t>& samples);

// Index in the recording of the codec frame that is playing now.
size_t SinkIndexNow(const judge::WavRecording& recording);
// The same for the recording at `sinkPath`, once it exists (0 if it never appears).
size_t SinkIndexNow(const std::string& sinkPath);

// Waits until the speaker recording holds `frames` samples of sound counted from the first sound
// at or after `from` (ok = false on time-out). The codec clock is waited on first, so the
// recording is read only once it can be complete.
judge::WavRecording WaitForSoundFrom(const std::string& sinkPath, size_t from, size_t frames, int timeoutMs = 20000);

} // namespace capturetest

#endif // TESTS_DRIVER_CAPTURE_CAPTURECHECKS_H
