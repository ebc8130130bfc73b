#include "acoustic_path.h"

#include <cmath>
#include <numbers>

namespace vboard
{
namespace
{
double Amplitude(const std::optional<double>& db)
{
    return db ? std::pow(10.0, *db / 20.0) : 0.0;
}

constexpr uint64_t GOLDEN_GAMMA = 0x9e3779b97f4a7c15ull;

// splitmix64's output function.
uint64_t Mix(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}
} // namespace

AcousticPath::AcousticPath(const AcousticOptions& options)
    : m_delay(options.delay),
      m_gain(options.gainDb ? std::pow(10.0, *options.gainDb / 20.0) : 1.0),
      m_h2(Amplitude(options.h2Db)),
      m_h3(Amplitude(options.h3Db)),
      m_noiseRms(options.noiseDbfs ? 32767.0 * std::pow(10.0, *options.noiseDbfs / 20.0) / std::numbers::sqrt2 : 0.0),
      // The seed mixed with "noise", so that these draws are not the faults'.
      m_noiseKey(Mix(options.seed ^ 0x6e6f697365ull))
{
}

double AcousticPath::FromSpeaker(int16_t sample) const noexcept
{
    // With u = x / TONE_PEAK: x + TONE_PEAK * (h2 * 2u^2 + h3 * (4u^3 - 3u)). For u = cos(t),
    // 2u^2 = 1 + cos(2t) and 4u^3 - 3u = cos(3t) (Chebyshev's T3): the fundamental keeps its
    // level, and a silent speaker stays silent (2u^2 has no constant term, unlike T2).
    const double x = sample;
    const double u = x / TONE_PEAK;
    const double distorted = x + TONE_PEAK * (m_h2 * 2.0 * u * u + m_h3 * u * (4.0 * u * u - 3.0));
    return m_gain * distorted;
}

double AcousticPath::Noise(int64_t frame) const noexcept
{
    if (m_noiseRms == 0.0)
    {
        return 0.0;
    }
    // Box-Muller from draws 2n and 2n + 1 of splitmix64 for frame n: no state, so the noise at a
    // frame is the same however the stream reads it. u1 in (0, 1], u2 in [0, 1).
    const uint64_t draw = m_noiseKey + 2 * static_cast<uint64_t>(frame) * GOLDEN_GAMMA;
    const double u1 = static_cast<double>((Mix(draw + GOLDEN_GAMMA) >> 11) + 1) * 0x1.0p-53;
    const double u2 = static_cast<double>(Mix(draw + 2 * GOLDEN_GAMMA) >> 11) * 0x1.0p-53;
    return m_noiseRms * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

} // namespace vboard
