/*
 * Finds the frame where a known tone starts, by level first and then by shape. A Goertzel filter
 * measures the tone over the recording's second half; if it is loud enough, that level sets the
 * threshold for the first loud sample, and a correlation with one silent cycle and five of the
 * tone settles the start within the cycle before that sample. Each stage can end the search early,
 * which leaves the later fields at their defaults.
 */
#include "measure/ToneOnset.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
constexpr double FULL_SCALE = 32768.0;
// The template: a cycle of silence, then five of the tone.
constexpr size_t SILENT_CYCLES = 1;
constexpr size_t TONE_CYCLES = 5;

// The amplitude of `frequencyHz` in samples [begin, end), as a fraction of full scale.
double GoertzelAmplitude(const std::vector<int16_t>& samples, size_t begin, size_t end, double frequencyHz, double rate)
{
    const double w = 2.0 * std::numbers::pi * frequencyHz / rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (size_t i = begin; i < end; ++i)
    {
        const double s0 = static_cast<double>(samples[i]) + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double real = s1 - s2 * std::cos(w);
    const double imaginary = s2 * std::sin(w);
    const double count = static_cast<double>(end - begin);
    // A sine of amplitude A over whole cycles has a magnitude of A * count / 2, hence the factor
    // 2.
    return 2.0 * std::sqrt(real * real + imaginary * imaginary) / count / FULL_SCALE;
}
} // namespace

ToneOnset FindToneOnset(const std::vector<int16_t>& recording, const int16_t* cycle, size_t cycleLength,
                        double frequencyHz, double rate, double minimumDbfs)
{
    ToneOnset onset;
    const size_t half = recording.size() / 2;
    if (recording.size() < 2 * cycleLength)
    {
        return onset;
    }
    const double amplitude = GoertzelAmplitude(recording, half, recording.size(), frequencyHz, rate);
    onset.levelDbfs = amplitude > 0.0 ? 20.0 * std::log10(amplitude) : -200.0;
    onset.heard = onset.levelDbfs >= minimumDbfs;
    if (!onset.heard)
    {
        return onset;
    }

    // The first sample loud enough to be the tone; its first frame is at most a cycle before.
    const double loud = amplitude * FULL_SCALE / 4.0;
    size_t first = 0;
    while (first < recording.size() && std::fabs(static_cast<double>(recording[first])) < loud)
    {
        ++first;
    }
    const size_t silence = SILENT_CYCLES * cycleLength;
    const size_t tone = TONE_CYCLES * cycleLength;
    // The windows tried below reach from two cycles before `first` to five after it, and both ends
    // must lie inside the recording. With 48-frame cycles `first` must be at least 96.
    if (first < silence + cycleLength || first + tone >= recording.size())
    {
        return onset;
    }
    double toneEnergy = 0.0;
    for (size_t k = 0; k < tone; ++k)
    {
        toneEnergy += static_cast<double>(cycle[k % cycleLength]) * cycle[k % cycleLength];
    }
    // The start whose window (silence, then the tone) the recording matches best.
    for (size_t start = first - cycleLength; start <= first; ++start)
    {
        double product = 0.0;
        double energy = 0.0;
        for (size_t k = 0; k < silence + tone; ++k)
        {
            const double sample = recording[start - silence + k];
            energy += sample * sample;
            // The silent cycle adds to the energy but not to the product: a start one cycle late
            // has six cycles of energy for five of product, so even an exact tone scores only
            // sqrt(5/6), about 0.91.
            if (k >= silence)
            {
                product += sample * cycle[(k - silence) % cycleLength];
            }
        }
        const double match = energy > 0.0 ? product / std::sqrt(energy * toneEnergy) : 0.0;
        if (match > onset.match)
        {
            onset.match = match;
            onset.firstFrame = static_cast<int64_t>(start);
        }
    }
    onset.found = onset.firstFrame >= 0;
    return onset;
}
