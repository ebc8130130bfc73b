// The codec's analogue imperfections as a measuring client finds them: the acoustic path's gain,
// the speaker's harmonics, the microphone's noise, and the capture's faulty data (a dropped or
// repeated block, a dropout), each against the truth its field sets.

#include "PcmClient.h"

#include "support/Board.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

using namespace judge;
using namespace testsupport;
using namespace vboardtest;

namespace
{
constexpr snd_pcm_uframes_t PERIOD = 240;
constexpr int64_t FRAMES_PER_MS = 48;
// The driver's 500 Hz tone: one cycle in 96 frames, peak 14680. 200 cycles are analysed.
constexpr double TONE_PEAK = 14680.0;
constexpr size_t CYCLE = 96;
constexpr size_t ANALYSED = 200 * CYCLE;

struct
{
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& test) const
    {
        return test.param.name;
    }
} const CaseName;

double Db(double ratio)
{
    return 20.0 * std::log10(ratio);
}

// Level in dBFS of an RMS, against a full-scale sine (a full-scale sine is 0 dBFS).
double SineDbfs(double rms)
{
    return Db(rms * std::numbers::sqrt2 / 32767.0);
}

// Whole cycles through a rectangular window: the amplitude of harmonic h of the tone, the mean,
// and the RMS of what is left (Parseval: the bins are orthogonal over whole cycles).
struct Spectrum
{
    double amplitude[4] = {}; // [1] fundamental, [2] and [3] its harmonics
    double mean = 0.0;
    double residualRms = 0.0;
};

Spectrum Analyse(const std::vector<int16_t>& samples)
{
    Spectrum spectrum;
    const double count = static_cast<double>(samples.size());
    double power = 0.0;
    for (const int16_t sample : samples)
    {
        spectrum.mean += sample;
        power += static_cast<double>(sample) * sample;
    }
    spectrum.mean /= count;
    double left = power / count - spectrum.mean * spectrum.mean;
    for (int harmonic = 1; harmonic <= 3; ++harmonic)
    {
        double re = 0.0;
        double im = 0.0;
        for (size_t n = 0; n < samples.size(); ++n)
        {
            const double phase = 2.0 * std::numbers::pi * harmonic * static_cast<double>(n % CYCLE) / CYCLE;
            re += samples[n] * std::cos(phase);
            im += samples[n] * std::sin(phase);
        }
        spectrum.amplitude[harmonic] = 2.0 * std::hypot(re, im) / count;
        left -= spectrum.amplitude[harmonic] * spectrum.amplitude[harmonic] / 2.0;
    }
    spectrum.residualRms = std::sqrt(std::max(left, 0.0));
    return spectrum;
}

std::string Field(const char* name, std::optional<double> value)
{
    return value ? std::string(name) + " " + std::to_string(*value) + "\n" : std::string();
}

// ---- gain, harmonics and noise -----------------------------------------------------------------

struct AirCase
{
    const char* name;
    double gainDb;
    std::optional<double> h2Db;
    std::optional<double> h3Db;
    std::optional<double> noiseDbfs;
};

class VcodecAcousticModel : public ::testing::TestWithParam<AirCase>
{
};

// The speaker plays the driver's tone for a second; the microphone, silent itself, hears it
// through the air. The fundamental is to the gain, each harmonic to its level below it, the
// rest to the noise (the even harmonic's rectified part is the mean).
TEST_P(VcodecAcousticModel, TheMicrophoneHearsTheToneAtTheGainHarmonicsAndNoiseSet)
{
    const AirCase& c = GetParam();
    BoardDir board(BoardOptions().Pcm("acoustic_delay 0\nfault_seed 11\n" + Field("acoustic_gain_db", c.gainDb) +
                                      Field("acoustic_h2_db", c.h2Db) + Field("acoustic_h3_db", c.h3Db) +
                                      Field("acoustic_noise_dbfs", c.noiseDbfs)));
    board.Use();
    SetMicSwitches(board, true);
    constexpr snd_pcm_uframes_t PLAYED = 48000;
    PcmClient speaker;
    PcmClient mic;
    ASSERT_EQ(speaker.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
    ASSERT_EQ(mic.Open("default", SND_PCM_STREAM_CAPTURE), 0);
    PcmSetup playSetup;
    playSetup.buffer = PLAYED;
    playSetup.startThreshold = PLAYED;
    ASSERT_EQ(speaker.Configure(playSetup), 0);
    PcmSetup micSetup;
    micSetup.buffer = 48000;
    ASSERT_EQ(mic.Configure(micSetup), 0);

    std::vector<int16_t> tone(PLAYED);
    for (size_t n = 0; n < tone.size(); ++n)
    {
        tone[n] = static_cast<int16_t>(std::lround(TONE_PEAK * std::sin(2.0 * std::numbers::pi * (n % CYCLE) / CYCLE)));
    }
    ASSERT_EQ(speaker.Write(tone), static_cast<snd_pcm_sframes_t>(PLAYED)); // starts the speaker
    ASSERT_EQ(snd_pcm_start(mic.Handle()), 0);
    // Within the second the speaker plays, whatever stall the host puts in before the start.
    ASSERT_TRUE(
        WaitUntil([&] { return snd_pcm_avail(mic.Handle()) >= static_cast<snd_pcm_sframes_t>(ANALYSED); }, 2000));
    std::vector<int16_t> heard;
    ASSERT_EQ(mic.Read(heard, ANALYSED), static_cast<snd_pcm_sframes_t>(ANALYSED));

    const Spectrum played = Analyse(std::vector<int16_t>(tone.begin(), tone.begin() + ANALYSED));
    const Spectrum got = Analyse(heard);
    const double fundamental = got.amplitude[1];
    const double h2 = Db(got.amplitude[2] / fundamental);
    const double h3 = Db(got.amplitude[3] / fundamental);
    const double noise = SineDbfs(got.residualRms);
    std::printf("[    air   ] %s: fundamental %+.4f dB, h2 %.2f dB, h3 %.2f dB, mean %.1f, rest %.2f dBFS\n", c.name,
                Db(fundamental / played.amplitude[1]), h2, h3, got.mean, noise);
    EXPECT_NEAR(Db(fundamental / played.amplitude[1]), c.gainDb, 0.01);
    if (c.h2Db)
    {
        EXPECT_NEAR(h2, *c.h2Db, 0.5);
    }
    if (c.h3Db)
    {
        EXPECT_NEAR(h3, *c.h3Db, 0.5);
    }
    // A harmonic not set is the rounding's (below 1 LSB) and what the noise leaves in its bin.
    const double noiseRms = c.noiseDbfs ? 32767.0 * std::pow(10.0, *c.noiseDbfs / 20.0) / std::numbers::sqrt2 : 0.0;
    const double binFloor = 1.0 + 6.0 * noiseRms * std::sqrt(2.0 / ANALYSED);
    for (int harmonic = 2; harmonic <= 3; ++harmonic)
    {
        if (!(harmonic == 2 ? c.h2Db : c.h3Db))
        {
            EXPECT_LT(got.amplitude[harmonic], binFloor) << "harmonic " << harmonic;
        }
    }
    if (c.noiseDbfs)
    {
        EXPECT_NEAR(noise, *c.noiseDbfs, 0.5);
    }
    else
    {
        EXPECT_LT(noise, -85.0) << "the rounding alone";
    }
    const double gain = std::pow(10.0, c.gainDb / 20.0);
    const double rectified = c.h2Db ? gain * TONE_PEAK * std::pow(10.0, *c.h2Db / 20.0) : 0.0;
    EXPECT_NEAR(got.mean, rectified, 1.0) << "the 2nd harmonic's rectified part";
}

INSTANTIATE_TEST_SUITE_P(Fields, VcodecAcousticModel,
                         ::testing::Values(AirCase {"Plain", 0.0, {}, {}, {}}, AirCase {"Quieter", -20.0, {}, {}, {}},
                                           AirCase {"Louder", 6.0, {}, {}, {}},
                                           AirCase {"Harmonics", 0.0, -40.0, -50.0, {}},
                                           AirCase {"ThirdAlone", -6.0, {}, -30.0, {}},
                                           AirCase {"NoiseUnderTheTone", 0.0, {}, {}, -60.0},
                                           AirCase {"AllAtOnce", -12.0, -30.0, -60.0, -80.0}),
                         CaseName);

// The noise alone: Gaussian (its kurtosis 3, a uniform one's 1.8) at its level, and a function
// of the codec frame and the seed: two captures at once hear the same noise on the same frames.
TEST(VcodecAcousticNoise, TheNoiseIsGaussianAtItsLevelAndTheSameOnEachFrame)
{
    constexpr double LEVEL_DBFS = -40.0;
    BoardDir board;
    board.Write(BoardOptions().Pcm("acoustic_noise_dbfs " + std::to_string(LEVEL_DBFS) + "\nfault_seed 5\n" +
                                   EventsField(board)));
    board.Use();
    SetMicSwitches(board, true);
    constexpr snd_pcm_uframes_t HEARD = 19200;
    PcmClient first;
    PcmClient second;
    for (PcmClient* mic : {&first, &second})
    {
        ASSERT_EQ(mic->Open("default", SND_PCM_STREAM_CAPTURE), 0);
        PcmSetup setup;
        setup.buffer = 48000;
        ASSERT_EQ(mic->Configure(setup), 0);
    }
    ASSERT_EQ(snd_pcm_start(first.Handle()), 0);
    ASSERT_TRUE(
        WaitUntil([&] { return snd_pcm_avail(first.Handle()) >= static_cast<snd_pcm_sframes_t>(PERIOD); }, 2000));
    ASSERT_EQ(snd_pcm_start(second.Handle()), 0);
    std::vector<int16_t> heard[2];
    for (int k = 0; k < 2; ++k)
    {
        snd_pcm_t* const pcm = (k == 0 ? first : second).Handle();
        ASSERT_TRUE(WaitUntil([&] { return snd_pcm_avail(pcm) >= static_cast<snd_pcm_sframes_t>(HEARD); }, 2000));
        ASSERT_EQ((k == 0 ? first : second).Read(heard[k], HEARD), static_cast<snd_pcm_sframes_t>(HEARD));
    }
    first.Close();
    second.Close();

    double power = 0.0;
    double fourth = 0.0;
    for (const int16_t sample : heard[0])
    {
        const double square = static_cast<double>(sample) * sample;
        power += square;
        fourth += square * square;
    }
    power /= HEARD;
    fourth /= HEARD;
    const double kurtosis = fourth / (power * power);
    std::printf("[   noise  ] %.3f dBFS, kurtosis %.3f\n", SineDbfs(std::sqrt(power)), kurtosis);
    EXPECT_NEAR(SineDbfs(std::sqrt(power)), LEVEL_DBFS, 0.5);
    EXPECT_NEAR(kurtosis, 3.0, 0.3);

    std::vector<int64_t> starts;
    for (const StreamEvent& event : ReadEvents(EventsPath(board)))
    {
        if (event.stream == "capture" && event.event == "start")
        {
            starts.push_back(event.frame);
        }
    }
    ASSERT_EQ(starts.size(), 2U);
    const int64_t lag = starts[1] - starts[0];
    ASSERT_GT(lag, 0);
    ASSERT_LT(lag, static_cast<int64_t>(HEARD) / 2) << "the second capture started too late to overlap";
    int differ = 0;
    for (size_t i = 0; i + static_cast<size_t>(lag) < HEARD; ++i)
    {
        differ += heard[0][i + static_cast<size_t>(lag)] != heard[1][i] ? 1 : 0;
    }
    EXPECT_EQ(differ, 0) << "samples of the same frame that differ";
}

// ---- the capture's faulty data -----------------------------------------------------------------

struct DataCase
{
    const char* name;
    int dropMs;   // capture_drop_block_ms; negative: not set
    int repeatMs; // capture_repeat_block_ms
    int dropoutMs;
    int dropoutLenMs;
    const char* events; // the capture's events, the second run's included
};

class VcodecCaptureData : public ::testing::TestWithParam<DataCase>
{
};

// Where the stream's period boundary at or after a time in ms from the start falls, in frames.
int64_t BlockAt(int ms)
{
    const int64_t frames = ms * FRAMES_PER_MS;
    const int64_t period = static_cast<int64_t>(PERIOD);
    return (frames + period - 1) / period * period;
}

// The ramp microphone names the frame of every sample: the whole capture is compared with the
// truth sample for sample. A dropped block moves the data a period ahead from the first period
// boundary at or after its time, a repeated one a period back; a dropout is silence for its span.
// Each fault comes once: a second run of the stream is a plain ramp.
TEST_P(VcodecCaptureData, EachFaultComesOnceWhereItsTimeSays)
{
    const DataCase& c = GetParam();
    std::string fields = "mic \"ramp\"\n";
    fields += c.dropMs >= 0 ? "capture_drop_block_ms " + std::to_string(c.dropMs) + "\n" : "";
    fields += c.repeatMs >= 0 ? "capture_repeat_block_ms " + std::to_string(c.repeatMs) + "\n" : "";
    fields += c.dropoutMs >= 0 ? "capture_dropout_ms " + std::to_string(c.dropoutMs) + "\ncapture_dropout_len_ms " +
                                     std::to_string(c.dropoutLenMs) + "\n"
                               : "";
    BoardDir board;
    board.Write(BoardOptions().Pcm(fields + EventsField(board)));
    board.Use();
    SetMicSwitches(board, true);
    constexpr snd_pcm_uframes_t HEARD = 19200; // 400 ms
    std::vector<int16_t> runs[2];
    {
        PcmClient mic;
        ASSERT_EQ(mic.Open("default", SND_PCM_STREAM_CAPTURE), 0);
        PcmSetup setup;
        setup.buffer = 48000;
        ASSERT_EQ(mic.Configure(setup), 0);
        for (std::vector<int16_t>& run : runs)
        {
            if (&run != &runs[0])
            {
                ASSERT_EQ(snd_pcm_prepare(mic.Handle()), 0);
            }
            ASSERT_EQ(snd_pcm_start(mic.Handle()), 0);
            ASSERT_TRUE(
                WaitUntil([&] { return snd_pcm_avail(mic.Handle()) >= static_cast<snd_pcm_sframes_t>(HEARD); }, 2000));
            ASSERT_EQ(mic.Read(run, HEARD), static_cast<snd_pcm_sframes_t>(HEARD));
            ASSERT_EQ(snd_pcm_drop(mic.Handle()), 0);
        }
    }

    const std::vector<StreamEvent> events = ReadEvents(EventsPath(board));
    EXPECT_EQ(EventNames(events, "capture"), c.events);
    std::vector<int64_t> starts;
    for (const StreamEvent& event : events)
    {
        if (event.stream == "capture" && event.event == "start")
        {
            starts.push_back(event.frame);
        }
    }
    ASSERT_EQ(starts.size(), 2U);
    const int64_t start = starts[0];
    const auto logged = [&](const char* event, int64_t expected) {
        EXPECT_EQ(EventFrame(events, "capture", event), start + expected) << event;
    };
    const int64_t dropAt = c.dropMs >= 0 ? BlockAt(c.dropMs) : INT64_MAX;
    const int64_t repeatAt = c.repeatMs >= 0 ? BlockAt(c.repeatMs) : INT64_MAX;
    const int64_t silentFrom = c.dropoutMs >= 0 ? c.dropoutMs * FRAMES_PER_MS : INT64_MAX;
    const int64_t silentTo = c.dropoutMs >= 0 ? silentFrom + c.dropoutLenMs * FRAMES_PER_MS : INT64_MAX;
    if (c.dropMs >= 0)
    {
        logged("drop-block", dropAt);
    }
    if (c.repeatMs >= 0)
    {
        logged("repeat-block", repeatAt);
    }
    if (c.dropoutMs >= 0)
    {
        logged("dropout", silentFrom);
        logged("dropout-end", silentTo);
    }
    for (int run = 0; run < 2; ++run)
    {
        int wrong = 0;
        int64_t firstWrong = -1;
        for (int64_t i = 0; i < static_cast<int64_t>(HEARD); ++i)
        {
            int64_t frame = starts[static_cast<size_t>(run)] + i;
            if (run == 0)
            {
                frame += (i >= dropAt ? static_cast<int64_t>(PERIOD) : 0) -
                         (i >= repeatAt ? static_cast<int64_t>(PERIOD) : 0);
            }
            const bool silent = run == 0 && i >= silentFrom && i < silentTo;
            const uint16_t expected = silent ? 0 : static_cast<uint16_t>(frame & 0xffff);
            if (static_cast<uint16_t>(runs[run][static_cast<size_t>(i)]) != expected)
            {
                firstWrong = firstWrong < 0 ? i : firstWrong;
                ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0) << "run " << run << ": the first wrong sample is " << firstWrong;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VcodecCaptureData,
    ::testing::Values(DataCase {"DropBlock", 101, -1, -1, 0, "prepare start drop-block stop prepare start stop"},
                      DataCase {"RepeatBlock", -1, 150, -1, 0, "prepare start repeat-block stop prepare start stop"},
                      DataCase {"Dropout", -1, -1, 200, 30,
                                "prepare start dropout dropout-end stop prepare start stop"},
                      DataCase {"AllThree", 50, 131, 250, 20,
                                "prepare start drop-block repeat-block dropout dropout-end stop prepare start stop"}),
    CaseName);

} // namespace
