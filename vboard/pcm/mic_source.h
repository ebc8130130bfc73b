#ifndef VBOARD_MIC_SOURCE_H
#define VBOARD_MIC_SOURCE_H

// What the codec's microphone hears, as a function of codec time, so that a capture shows
// its latency and every dropped, repeated or torn block sample by sample.

#include <cstdint>
#include <string>
#include <vector>

namespace vboard
{

enum class MicKind
{
    SILENCE,
    SINE, // round(A * sin(2 pi f n / 48000)), A = 32767 * 10^(level / 20)
    WAV,  // a 48 kHz mono file, looped: sample n mod length
    RAMP, // n mod 65536 as a two's-complement int16
};

struct MicOptions
{
    MicKind kind = MicKind::SILENCE;
    double freq = 1000.0;
    double levelDb = -12.0;
    std::string file;
};

class MicSource
{
public:
    // Loads the source (reads the WAV file). Returns 0, or a negative errno with a message.
    int Init(const MicOptions& options, std::string& error);

    int16_t Sample(int64_t frame) const noexcept;

private:
    MicOptions m_options;
    double m_amplitude = 0.0;
    std::vector<int16_t> m_wav;
};

// The sine sample at a codec frame, exact for integer frequencies however far the clock is.
int16_t SineSample(double freq, double amplitude, int64_t frame) noexcept;

} // namespace vboard

#endif // VBOARD_MIC_SOURCE_H
