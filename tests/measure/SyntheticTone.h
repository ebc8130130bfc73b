#ifndef TESTS_MEASURE_SYNTHETICTONE_H
#define TESTS_MEASURE_SYNTHETICTONE_H

// Made-up recordings with a known truth: a sine with harmonics and white noise, rounded to
// S16, and the faults a driver makes in one (a block dropped or repeated, silence).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace measuretest
{

struct Tone
{
    double hz = 500.0;
    double peak = 14680.0;           // in LSB
    std::vector<double> harmonicsDb; // harmonics 2, 3, ... against the fundamental
    double noiseRms = 0.0;           // white, Gaussian, in LSB
    double driftHz = 0.0;            // the frequency rises by this much over the tone
    int64_t frames = 96000;          // the tone's, after the silence
    int64_t leadingSilence = 0;
    int64_t trailingSilence = 0;
    unsigned seed = 1;

    Tone& Hz(double value) { return hz = value, *this; }
    Tone& Peak(double value) { return peak = value, *this; }
    Tone& Harmonics(std::vector<double> value) { return harmonicsDb = std::move(value), *this; }
    Tone& Noise(double value) { return noiseRms = value, *this; }
    Tone& Drift(double value) { return driftHz = value, *this; }
    Tone& Frames(int64_t value) { return frames = value, *this; }
    Tone& Silences(int64_t leading, int64_t trailing)
    {
        leadingSilence = leading;
        trailingSilence = trailing;
        return *this;
    }
};

std::vector<int16_t> MakeTone(const Tone& tone);
// The driver's own 500 Hz table, repeated, with no noise.
std::vector<int16_t> DriverTone(int64_t frames);

void DropBlock(std::vector<int16_t>& samples, int64_t at, int64_t frames);
// The `frames` before `at` played again at `at`.
void RepeatBlock(std::vector<int16_t>& samples, int64_t at, int64_t frames);
void Silence(std::vector<int16_t>& samples, int64_t at, int64_t frames);

// Writes the samples as a raw S16_LE file.
void WriteRaw(const std::string& path, const std::vector<int16_t>& samples);

double Dbfs(double peak);

} // namespace measuretest

#endif // TESTS_MEASURE_SYNTHETICTONE_H
