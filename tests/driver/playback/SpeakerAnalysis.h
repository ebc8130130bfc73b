#ifndef TESTS_DRIVER_PLAYBACK_SPEAKERANALYSIS_H
#define TESTS_DRIVER_PLAYBACK_SPEAKERANALYSIS_H

// Reading the playback task's sources back out of a speaker recording.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace speaker
{

constexpr size_t PERIOD = 240;
constexpr unsigned TONE_500_ENTRIES = 96;
constexpr unsigned TONE_1000_ENTRIES = 48;

// What one whole period of the recording is, sample for sample.
enum class Source
{
    SILENCE,
    TONE_500_FROM_0,  // the 500 Hz table from entry 0
    TONE_500_FROM_48, // the 500 Hz table from entry 48
    TONE_1000,        // the 1000 Hz table five times
    OTHER,            // none of them: a mixed or damaged period
};
const char* Name(Source source);

Source Classify(const int16_t* period);
bool IsTone500(Source source);

// The whole periods of samples[start, end), end clipped to the recording.
std::vector<Source> Periods(const std::vector<int16_t>& samples, size_t start, size_t end);
std::string Describe(const std::vector<Source>& periods);

// Number of samples from `at` on that are the 500 Hz table read on from `entry`.
size_t ToneRun(const std::vector<int16_t>& samples, size_t at, unsigned entry);
// The entry of the 500 Hz table at which `count` samples from `at` on are the table; -1 if none.
int TonePhase(const std::vector<int16_t>& samples, size_t at, size_t count);

// Start of the first run of at least minZeros zero samples at or after `from`; size() if none.
// (The tones hold single zeros only, at their zero crossings.)
size_t NextGap(const std::vector<int16_t>& samples, size_t from, size_t minZeros = 8);

// Console lines that mark an xrun or a failed write of the playback stream.
int XrunMarks(const std::string& console);

} // namespace speaker

#endif // TESTS_DRIVER_PLAYBACK_SPEAKERANALYSIS_H
