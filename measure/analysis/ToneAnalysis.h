#ifndef MEASURE_ANALYSIS_TONEANALYSIS_H
#define MEASURE_ANALYSIS_TONEANALYSIS_H

// The analysis of a recorded tone: its frequency, level, THD+N and SNR, its glitches and
// dropouts, and the frame where it starts. `analyse` runs it on a capture file and `path` on the
// samples it has just recorded; both print the figures through AddToReport, so they read alike.
//
// Levels are sine-referenced (AES17): a sine whose peak is 32767 is 0 dBFS, so a sine's level is
// 20 log10(peak / 32767). THD+N and SNR are measured from 20 Hz to 20 kHz.

#include "measure/Report.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tone
{

// What the driver plays: one 96-entry cycle of 500 Hz at 48 kHz, peak 14680 (-6.97 dBFS), moved
// in blocks of 240 frames (2.5 cycles).
constexpr double RATE_HZ = 48000.0;
constexpr double DRIVER_TONE_HZ = 500.0;
constexpr int64_t DRIVER_BLOCK_FRAMES = 240;
// At most this many glitches and this many dropouts get a line of their own in the report.
constexpr size_t REPORTED_EVENTS = 20;

// The tone expected and the threshold of each check. The defaults are those of `analyse`.
struct Options
{
    double rateHz = RATE_HZ;
    double expectedHz = DRIVER_TONE_HZ;
    // The frequency passes within the larger of these two of expectedHz.
    double frequencyToleranceHz = 1.0;
    double frequencyTolerancePercent = 0.5;
    double minLevelDbfs = -40.0;
    double maxThdnDb = -40.0;
    int64_t maxGlitches = 0;
    int64_t maxDropouts = 0;
    // A sample is off the tone when it is further from the predicted tone than glitchFactor times
    // the noise's RMS, and further than glitchFloorDbfs.
    double glitchFactor = 8.0;
    double glitchFloorDbfs = -70.0;
    // Silence is |sample| below silenceDbfs; a dropout is silence of dropoutMs or longer inside
    // the tone.
    double silenceDbfs = -60.0;
    double dropoutMs = 1.0;
    // The frames the driver moves at once: a block dropped or repeated shifts the tone by as many.
    int64_t blockFrames = DRIVER_BLOCK_FRAMES;
};

// A stretch where the samples leave the tone's course.
struct Glitch
{
    int64_t frame = 0;     // the first sample off the course (of a repeat: the repeated block's first)
    double timeMs = 0.0;   // `frame` from the file's start
    double lengthMs = 0.0; // until the samples follow the tone again (0 for a clean phase jump)
    // "dropped" (a block missing), "repeated" (a block played twice), "phase jump" (the phase
    // steps, by a block's worth or not, and the samples cannot tell a drop from a repeat) or
    // "other" (the phase comes back as it was: a click, a burst of noise).
    std::string kind;
    double phaseStepDeg = 0.0; // the phase after it less the phase the tone would have had, -180..180
    double sizeDbfs = 0.0;     // the largest distance of a sample from the old course, within a cycle
};

// Silence inside the tone.
struct Dropout
{
    int64_t frame = 0;
    int64_t frames = 0;
    double startMs = 0.0;
    double lengthMs = 0.0;
};

struct Figures
{
    int64_t firstFrame = 0; // the tone's first sample after any leading silence
    int64_t lastFrame = 0;  // its last sample before any trailing silence
    double frequencyHz = 0.0;
    double levelDbfs = 0.0;
    double thdnDb = 0.0;    // all but the fundamental, against the fundamental
    double snrDb = 0.0;     // the fundamental against all but it and its harmonics 2 to 10
    double noiseDbfs = 0.0; // the RMS off the fitted tone and harmonics, the whole band
    std::vector<Glitch> glitches;
    std::vector<Dropout> dropouts;
    // For a picture: each bin's level as a sine's in dBFS (Hann window), bin k at k * spectrumBinHz.
    std::vector<double> spectrumDbfs;
    double spectrumBinHz = 0.0;
};

// Reads a raw capture file (S16_LE, mono) whole. False, with `error` naming the file, when it
// cannot be read, is empty or holds an odd number of bytes.
bool ReadCaptureFile(const std::string& path, std::vector<int16_t>& samples, std::string& error);

// Measures the tone in `samples`. False, with `error` starting "no tone found", when no tone
// stands out of them.
bool Analyse(std::span<const int16_t> samples, const Options& options, Figures& figures, std::string& error);

// Adds the figures to `report`, each checked against the thresholds of `options` (JSON keys
// tone.*), the glitches and dropouts as details (tone.glitches, tone.dropouts) and as a line each,
// up to REPORTED_EVENTS of each.
void AddToReport(const Figures& figures, const Options& options, CReport& report);

enum class PlotResult
{
    WRITTEN,
    NO_GNUPLOT,
    FAILED
};
// Draws the spectrum and the waveform around the first four glitches into `png` with gnuplot.
// `message` says why when no picture was written.
PlotResult WritePlot(std::span<const int16_t> samples, const Figures& figures, const Options& options,
                     const std::string& png, std::string& message);

} // namespace tone

#endif // MEASURE_ANALYSIS_TONEANALYSIS_H
