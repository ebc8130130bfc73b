// The tone analysis called as `path` calls it: samples in memory, figures out.

#include "SyntheticTone.h"
#include "measure/analysis/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

using namespace measuretest;

namespace
{
// The share of white noise's power that falls between 20 Hz and 20 kHz at 48 kHz.
constexpr double BAND_SHARE = 19980.0 / 24000.0;

tone::Figures Analysed(const std::vector<int16_t>& samples, const tone::Options& options = {})
{
    tone::Figures figures;
    std::string error;
    EXPECT_TRUE(tone::Analyse(samples, options, figures, error)) << error;
    return figures;
}

// THD+N of a tone as made: its harmonics, and its noise with the rounding to 16 bits in the band.
double ThdnTruthDb(const Tone& tone)
{
    double power = (tone.noiseRms * tone.noiseRms + 1.0 / 12.0) * BAND_SHARE;
    for (const double db : tone.harmonicsDb)
    {
        power += std::pow(tone.peak * std::pow(10.0, db / 20.0), 2.0) / 2.0;
    }
    return 10.0 * std::log10(power / (tone.peak * tone.peak / 2.0));
}

struct FigureCase
{
    const char* name;
    Tone tone;
    // THD+N within 0.3 dB of the truth (noise over the whole band would read 0.8 dB high); a
    // clean tone's is only below -85 dB (the rounding).
    bool thdnKnown;
};

void PrintTo(const FigureCase& c, std::ostream* out)
{
    *out << c.name;
}

class ToneFigures : public testing::TestWithParam<FigureCase>
{
};

// Noise 60 dB under the driver's tone.
const double NOISE_RMS = 14680.0 / std::sqrt(2.0) / 1000.0;

tone::Options Expecting(double hz)
{
    tone::Options options;
    options.expectedHz = hz;
    return options;
}
} // namespace

// Frequency to 0.01 Hz, level to 0.05 dB, THD+N and SNR (the harmonics left out) to 0.3 dB.
TEST_P(ToneFigures, MatchTheTruth)
{
    const FigureCase& c = GetParam();
    const tone::Figures figures = Analysed(MakeTone(c.tone), Expecting(c.tone.hz));
    EXPECT_NEAR(c.tone.hz + c.tone.driftHz / 2.0, figures.frequencyHz, 0.01);
    EXPECT_NEAR(Dbfs(c.tone.peak), figures.levelDbfs, 0.05);
    const double noiseOnly = 10.0 * std::log10((c.tone.noiseRms * c.tone.noiseRms + 1.0 / 12.0) * BAND_SHARE /
                                               (c.tone.peak * c.tone.peak / 2.0));
    if (c.thdnKnown)
    {
        EXPECT_NEAR(ThdnTruthDb(c.tone), figures.thdnDb, 0.3);
    }
    else
    {
        EXPECT_LT(figures.thdnDb, -85.0);
    }
    EXPECT_NEAR(-noiseOnly, figures.snrDb, c.tone.noiseRms > 0.0 ? 0.3 : 10.0);
    EXPECT_TRUE(figures.glitches.empty());
    EXPECT_TRUE(figures.dropouts.empty());
}

INSTANTIATE_TEST_SUITE_P(Synthetic, ToneFigures,
                         testing::Values(FigureCase {"driver_level_clean", Tone(), false},
                                         FigureCase {"off_frequency_quiet", Tone().Hz(499.7).Peak(1000.0), true},
                                         FigureCase {"white_noise", Tone().Noise(NOISE_RMS), true},
                                         FigureCase {"harmonics_2_and_3", Tone().Harmonics({-50.0, -46.0}), true},
                                         // Two crystals: the tone moves against the capture's clock.
                                         FigureCase {"drifting_frequency", Tone().Noise(NOISE_RMS).Drift(0.02), true},
                                         FigureCase {"tone_1000_hz_noisy", Tone().Hz(1000.0).Noise(NOISE_RMS), true}),
                         [](const testing::TestParamInfo<FigureCase>& param) { return std::string(param.param.name); });

namespace
{
struct EventCase
{
    const char* name;
    double hz;
    std::function<std::vector<int16_t>()> make;
    int64_t at;             // where the fault is
    const char* glitchKind; // "" for none
    double phaseStepDeg;    // of the glitch
    double dropoutMs;       // its length; 0 for none
};

void PrintTo(const EventCase& c, std::ostream* out)
{
    *out << c.name;
}

class ToneEvents : public testing::TestWithParam<EventCase>
{
};

// A tone with a little noise on it (about 3 LSB), so that no two blocks are the same samples.
std::vector<int16_t> Noisy(double hz)
{
    return MakeTone(Tone().Hz(hz).Noise(3.0).Frames(144000));
}

std::vector<int16_t> Dropped(std::vector<int16_t> samples, int64_t at)
{
    DropBlock(samples, at, 240);
    return samples;
}

std::vector<int16_t> Repeated(std::vector<int16_t> samples, int64_t at)
{
    RepeatBlock(samples, at, 240);
    return samples;
}
} // namespace

// One fault, found at its time within one block, named by its kind; nothing else found.
TEST_P(ToneEvents, FindTheFaultAndNameIt)
{
    const EventCase& c = GetParam();
    const tone::Figures figures = Analysed(c.make(), Expecting(c.hz));
    if (*c.glitchKind == '\0')
    {
        EXPECT_TRUE(figures.glitches.empty()) << figures.glitches.size() << " glitches, the first "
                                              << (figures.glitches.empty() ? "" : figures.glitches[0].kind);
    }
    else
    {
        ASSERT_EQ(1u, figures.glitches.size());
        const tone::Glitch& glitch = figures.glitches[0];
        EXPECT_EQ(c.glitchKind, glitch.kind);
        EXPECT_NEAR(static_cast<double>(c.at), static_cast<double>(glitch.frame), 240.0);
        EXPECT_NEAR(static_cast<double>(glitch.frame) / 48.0, glitch.timeMs, 1e-9);
        // 180 and -180 degrees are one step.
        EXPECT_NEAR(0.0, std::remainder(c.phaseStepDeg - glitch.phaseStepDeg, 360.0), 5.0) << glitch.phaseStepDeg;
    }
    if (c.dropoutMs == 0.0)
    {
        EXPECT_TRUE(figures.dropouts.empty());
    }
    else
    {
        ASSERT_EQ(1u, figures.dropouts.size());
        EXPECT_NEAR(static_cast<double>(c.at) / 48.0, figures.dropouts[0].startMs, 1.0);
        EXPECT_NEAR(c.dropoutMs, figures.dropouts[0].lengthMs, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Synthetic, ToneEvents,
    testing::Values(
        EventCase {"dropped_block", 500.0, [] { return Dropped(Noisy(500.0), 48123); }, 48123, "dropped", 180.0, 0.0},
        EventCase {"repeated_block", 500.0, [] { return Repeated(Noisy(500.0), 60000); }, 60000, "repeated", 180.0,
                   0.0},
        // With no noise, the samples after a dropped block equal those before it, as after a
        // repeated one: the step alone is known.
        EventCase {"dropped_block_of_the_driver_table", 500.0, [] { return Dropped(DriverTone(96000), 50000); }, 50000,
                   "phase jump", 180.0, 0.0},
        // At 440 Hz a block is 2.2 cycles: a drop steps the phase on by 72 degrees, a repeat back.
        EventCase {"dropped_block_440_hz", 440.0, [] { return Dropped(MakeTone(Tone().Hz(440.0)), 40000); }, 40000,
                   "dropped", 72.0, 0.0},
        EventCase {"repeated_block_440_hz", 440.0, [] { return Repeated(MakeTone(Tone().Hz(440.0)), 40000); }, 40000,
                   "repeated", -72.0, 0.0},
        EventCase {"click", 500.0,
                   [] {
                       std::vector<int16_t> samples = Noisy(500.0);
                       samples[70000] = static_cast<int16_t>(samples[70000] + 3000);
                       return samples;
                   },
                   70000, "other", 0.0, 0.0},
        EventCase {"dropout", 500.0,
                   [] {
                       std::vector<int16_t> samples = Noisy(500.0);
                       Silence(samples, 72000, 240);
                       return samples;
                   },
                   72000, "", 0.0, 5.0},
        // A codec's mute ramp over the tone's last 5 ms is no glitch.
        EventCase {"faded_end", 500.0,
                   [] {
                       std::vector<int16_t> samples = Noisy(500.0);
                       const size_t size = samples.size();
                       for (size_t m = 0; m < 240; ++m)
                       {
                           samples[size - 240 + m] =
                               static_cast<int16_t>(samples[size - 240 + m] * (239.0 - m) / 240.0);
                       }
                       return samples;
                   },
                   0, "", 0.0, 0.0},
        // A block is 5 cycles of 1000 Hz: dropping one leaves no trace, which is why the driver plays 500 Hz.
        EventCase {"dropped_block_1000_hz", 1000.0, [] { return Dropped(Noisy(1000.0), 48000); }, 48000, "", 0.0, 0.0}),
    [](const testing::TestParamInfo<EventCase>& param) { return std::string(param.param.name); });

// The tone's first frame after leading silence, as `path` reads the round trip's latency from it,
// also when the silence is a microphone's noise.
TEST(ToneStart, IsTheFirstSampleAfterTheSilence)
{
    for (const double noise : {0.0, 5.0})
    {
        std::vector<int16_t> samples = MakeTone(Tone().Frames(48000).Silences(4800, 960));
        std::vector<int16_t> quiet = MakeTone(Tone().Peak(0.0).Noise(noise).Frames(4800));
        std::copy(quiet.begin(), quiet.end(), samples.begin());
        const tone::Figures figures = Analysed(samples);
        // The tone starts at phase 0, a sample that is 0 itself.
        EXPECT_NEAR(4800.0, static_cast<double>(figures.firstFrame), 1.0) << "noise " << noise;
        EXPECT_NEAR(4800.0 + 48000.0 - 1.0, static_cast<double>(figures.lastFrame), 1.0) << "noise " << noise;
        EXPECT_TRUE(figures.dropouts.empty());
        EXPECT_TRUE(figures.glitches.empty());
    }
}

// The picture needs gnuplot; without it the caller is told so, and nothing is written.
TEST(TonePlot, SaysSoWithoutGnuplot)
{
    const std::vector<int16_t> samples = MakeTone(Tone());
    const tone::Figures figures = Analysed(samples);
    const std::string saved = std::getenv("PATH") == nullptr ? "" : std::getenv("PATH");
    ASSERT_EQ(0, setenv("PATH", "/nonexistent", 1));
    std::string message;
    const tone::PlotResult result = tone::WritePlot(samples, figures, {}, "/nonexistent/plot.png", message);
    ASSERT_EQ(0, setenv("PATH", saved.c_str(), 1));
    EXPECT_EQ(tone::PlotResult::NO_GNUPLOT, result);
    EXPECT_NE(std::string::npos, message.find("gnuplot is not installed")) << message;
}
