/*
 * Builds 48 kHz, 16-bit test signals in memory whose frequency, level, harmonics and noise are
 * known beforehand. A test makes a tone, may then damage it in place with a dropped, repeated or
 * silenced block, and analyses the result. The functions share no state, and the noise comes from
 * a seeded generator, so a run can be repeated.
 */
#include "SyntheticTone.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

namespace measuretest
{

std::vector<int16_t> MakeTone(const Tone& tone)
{
    std::vector<int16_t> samples(static_cast<size_t>(tone.leadingSilence), 0);
    std::mt19937 random(tone.seed);
    std::normal_distribution<double> noise(0.0, tone.noiseRms);
    for (int64_t n = 0; n < tone.frames; ++n)
    {
        const double t = static_cast<double>(n) / 48000.0;
        // The frequency reaches hz + driftHz at the end, so the mean is hz + driftHz / 2: 500 Hz
        // drifting by 0.02 averages 500.01.
        const double seconds = static_cast<double>(tone.frames) / 48000.0;
        // The phase of a frequency that rises linearly.
        const double cycles = tone.hz * t + 0.5 * tone.driftHz * t * t / seconds;
        double value = tone.peak * std::sin(2.0 * M_PI * cycles);
        for (size_t i = 0; i < tone.harmonicsDb.size(); ++i)
        {
            const double order = static_cast<double>(i + 2);
            // Scaling the phase keeps harmonics in step with a drifting fundamental. At -46 dB, a
            // peak of 14680 adds about 73.6.
            value += tone.peak * std::pow(10.0, tone.harmonicsDb[i] / 20.0) * std::sin(2.0 * M_PI * order * cycles);
        }
        value += tone.noiseRms > 0.0 ? noise(random) : 0.0;
        // Clamped before the cast, which is undefined for values outside int16_t.
        samples.push_back(static_cast<int16_t>(std::clamp(std::round(value), -32768.0, 32767.0)));
    }
    samples.insert(samples.end(), static_cast<size_t>(tone.trailingSilence), 0);
    return samples;
}

std::vector<int16_t> DriverTone(int64_t frames)
{
    std::vector<int16_t> samples;
    for (int64_t n = 0; n < frames; ++n)
    {
        // 48000 / 500 is 96 samples a cycle; reducing n first makes the cycles identical.
        samples.push_back(
            static_cast<int16_t>(std::lround(14680.0 * std::sin(2.0 * M_PI * static_cast<double>(n % 96) / 96.0))));
    }
    return samples;
}

void DropBlock(std::vector<int16_t>& samples, int64_t at, int64_t frames)
{
    samples.erase(samples.begin() + at, samples.begin() + at + frames);
}

void RepeatBlock(std::vector<int16_t>& samples, int64_t at, int64_t frames)
{
    // Copied first, since insert must not read from the vector it grows. Needs at >= frames.
    const std::vector<int16_t> block(samples.begin() + at - frames, samples.begin() + at);
    samples.insert(samples.begin() + at, block.begin(), block.end());
}

void Silence(std::vector<int16_t>& samples, int64_t at, int64_t frames)
{
    std::fill(samples.begin() + at, samples.begin() + at + frames, 0);
}

void WriteRaw(const std::string& path, const std::vector<int16_t>& samples)
{
    std::ofstream out(path, std::ios::binary);
    for (const int16_t sample : samples)
    {
        // Low byte first on any host: -2 goes out as FE FF.
        const auto bits = static_cast<uint16_t>(sample);
        out.put(static_cast<char>(bits & 0xff));
        out.put(static_cast<char>(bits >> 8));
    }
}

double Dbfs(double peak)
{
    return 20.0 * std::log10(peak / 32767.0);
}

} // namespace measuretest
