#ifndef VBOARD_ACOUSTIC_PATH_H
#define VBOARD_ACOUSTIC_PATH_H

// The air between the codec's speaker and its microphone, and the microphone's own hiss: a gain,
// the speaker's 2nd and 3rd harmonics, and white noise. Each is a function of one speaker sample
// or of one codec frame, so every open and every process on the board hears the same.

#include <cstdint>
#include <optional>

namespace vboard
{

struct AcousticOptions
{
    int64_t delay = -1;              // acoustic_delay: frames from speaker to mic; negative: no path
    std::optional<double> gainDb;    // acoustic_gain_db: the path's gain (0 dB when not set)
    std::optional<double> h2Db;      // acoustic_h2_db: 2nd harmonic of the driver's tone, dB below it
    std::optional<double> h3Db;      // acoustic_h3_db: 3rd harmonic, likewise
    std::optional<double> noiseDbfs; // acoustic_noise_dbfs: the mic's noise, dB of a full-scale sine
    uint64_t seed = 0;               // fault_seed: the noise's draws
};

class AcousticPath
{
public:
    // The peak of the driver's 500 Hz and 1000 Hz test tones: a sine of this peak comes out of
    // the speaker's distortion with its harmonics exactly at acoustic_h2_db and acoustic_h3_db.
    static constexpr double TONE_PEAK = 14680.0;

    AcousticPath() = default;
    explicit AcousticPath(const AcousticOptions& options);

    bool Heard() const { return m_delay >= 0; }
    int64_t Delay() const { return m_delay; }
    // What the microphone hears of a speaker sample, in LSB (not rounded).
    double FromSpeaker(int16_t sample) const noexcept;
    // The microphone's noise at a codec frame, in LSB (not rounded): Gaussian, the same for the
    // same seed and frame.
    double Noise(int64_t frame) const noexcept;

private:
    int64_t m_delay = -1;
    double m_gain = 1.0;
    double m_h2 = 0.0;
    double m_h3 = 0.0;
    double m_noiseRms = 0.0;
    uint64_t m_noiseKey = 0;
};

} // namespace vboard

#endif // VBOARD_ACOUSTIC_PATH_H
