#include "measure/analysis/ToneAnalysis.h"

#include "measure/analysis/Fits.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tone
{

namespace
{
constexpr double FULL_SCALE = 32767.0;
constexpr double BAND_LOW_HZ = 20.0;
constexpr double BAND_HIGH_HZ = 20000.0;
constexpr int MAX_HARMONIC = 10;
// The window of each THD+N, SNR, level and frequency fit.
constexpr double ANALYSIS_WINDOW_S = 0.2;
// The window the glitch tracker fits the tone on; it predicts the next fifth of one.
constexpr double TRACK_WINDOW_S = 0.05;
// The end of the tone that no glitch is looked for in.
constexpr double UNSEARCHED_END_S = 0.01;
// The Welch segment of the spectrum: 2.9 Hz bins at 48 kHz.
constexpr int64_t SPECTRUM_SEGMENT = 16384;
// A tone shorter than this is not measured.
constexpr int64_t MIN_TONE_FRAMES = 1024;
// The spectrum's peak must stand this far above its median to be a tone.
constexpr double TONE_ABOVE_MEDIAN_DB = 20.0;
// How close a phase step must be to a block's worth to be put down to one.
constexpr double BLOCK_STEP_TOLERANCE = 15.0 * M_PI / 180.0;
// Bound on the glitches followed, for a capture that is all noise.
constexpr size_t MAX_GLITCHES = 100000;

double Dbfs(double fraction)
{
    return 20.0 * std::log10(std::max(fraction, 1e-12));
}

double FromDb(double db)
{
    return std::pow(10.0, db / 20.0);
}

double Wrap(double angle)
{
    return std::remainder(angle, 2.0 * M_PI);
}

// The tone's first sample: back from the loud sample `loud` to the first stretch of `run` samples
// under `level` (a sine's zero crossing is shorter), or to the file's start.
int64_t ToneStart(const std::vector<double>& x, int64_t loud, double level, int64_t run)
{
    int64_t quiet = 0;
    for (int64_t n = loud - 1; n >= 0; --n)
    {
        quiet = std::abs(x[n]) < level ? quiet + 1 : 0;
        if (quiet >= run)
        {
            return n + quiet;
        }
    }
    return quiet;
}

// The tone's last sample, found as ToneStart finds its first.
int64_t ToneEnd(const std::vector<double>& x, int64_t loud, double level, int64_t run)
{
    const int64_t size = static_cast<int64_t>(x.size());
    int64_t quiet = 0;
    for (int64_t n = loud + 1; n < size; ++n)
    {
        quiet = std::abs(x[n]) < level ? quiet + 1 : 0;
        if (quiet >= run)
        {
            return n - quiet;
        }
    }
    return size - 1 - quiet;
}

double Rms(const std::vector<double>& x, int64_t begin, int64_t end)
{
    if (end <= begin)
    {
        return 0.0;
    }
    double sum = 0.0;
    for (int64_t n = begin; n < end; ++n)
    {
        sum += x[n] * x[n];
    }
    return std::sqrt(sum / static_cast<double>(end - begin));
}

struct Span
{
    int64_t begin;
    int64_t end;
    bool Overlaps(int64_t b, int64_t e) const { return begin < e && b < end; }
};

// Follows the tone sample by sample and reports where the samples leave it: the tone, its
// harmonics, a constant and a slope are fitted on a window of clean samples and predict the
// next samples; the fit slides on as they match. At a sample off the prediction it locks anew on
// the first clean window after it, and compares the two courses.
class GlitchTracker
{
public:
    GlitchTracker(const std::vector<double>& x, std::span<const int16_t> samples, double omega, int harmonics,
                  const Options& options, double threshold)
        : m_x(x),
          m_samples(samples),
          m_omega(omega),
          m_window(std::max<int64_t>(std::llround(TRACK_WINDOW_S * options.rateHz),
                                     std::llround(10.0 * 2.0 * M_PI / omega))),
          m_hop(std::max<int64_t>(1, m_window / 5)),
          m_period(std::max<int64_t>(1, std::llround(2.0 * M_PI / omega))),
          m_threshold(threshold),
          m_options(options),
          m_fit(omega, harmonics, m_window)
    {
    }

    int64_t Window() const { return m_window; }

    // Follows the tone over [begin, end), a stretch with no dropout in it.
    void Follow(int64_t begin, int64_t end, std::vector<Glitch>& glitches)
    {
        int64_t start = Lock(begin, end);
        if (start < 0)
        {
            return;
        }
        std::vector<double> course = m_fit.Fit(&m_x[start]);
        int64_t cursor = start + m_window;
        while (cursor < end && glitches.size() < MAX_GLITCHES)
        {
            const int64_t next = std::min(cursor + m_hop, end);
            int64_t off = -1;
            for (int64_t n = cursor; n < next && off < 0; ++n)
            {
                off = std::abs(m_x[n] - m_fit.Value(course, n - start)) > m_threshold ? n : -1;
            }
            if (off < 0)
            {
                cursor = next;
                start = cursor - m_window;
                course = m_fit.Fit(&m_x[start]);
                continue;
            }
            const int64_t newStart = Lock(off + 1, end);
            std::vector<double> newCourse;
            if (newStart >= 0)
            {
                newCourse = m_fit.Fit(&m_x[newStart]);
            }
            glitches.push_back(Describe(off, begin, end, start, course, newStart, newCourse));
            if (newStart < 0)
            {
                return;
            }
            start = newStart;
            course = std::move(newCourse);
            cursor = start + m_window;
        }
    }

private:
    // The start of the first window in [from, end) whose samples all fit, or -1.
    int64_t Lock(int64_t from, int64_t end) const
    {
        for (int64_t start = from; start + m_window <= end; start += m_hop)
        {
            const std::vector<double> course = m_fit.Fit(&m_x[start]);
            bool clean = true;
            for (int64_t m = 0; m < m_window && clean; ++m)
            {
                clean = std::abs(m_x[start + m] - m_fit.Value(course, m)) <= m_threshold;
            }
            if (clean)
            {
                return start;
            }
        }
        return -1;
    }

    // The fundamental's phase at frame `n` of the course fitted at `start`.
    double Phase(const std::vector<double>& course, int64_t start, int64_t n) const
    {
        return m_omega * static_cast<double>(n - start) -
               std::atan2(course[m_fit.SineIndex(1)], course[m_fit.CosineIndex(1)]);
    }

    // The `blockFrames` samples from `at` are those before it, to the bit.
    bool RepeatsBlock(int64_t at, int64_t back) const
    {
        const int64_t block = m_options.blockFrames;
        if (at - back < 0 || at + block > static_cast<int64_t>(m_samples.size()))
        {
            return false;
        }
        return std::equal(m_samples.begin() + at, m_samples.begin() + at + block, m_samples.begin() + at - back);
    }

    Glitch Describe(int64_t off, int64_t begin, int64_t end, int64_t start, const std::vector<double>& course,
                    int64_t newStart, const std::vector<double>& newCourse) const
    {
        Glitch glitch;
        glitch.frame = off;
        int64_t back = end;
        if (newStart >= 0)
        {
            // Where the new course begins: walk back from its window while the samples fit it.
            const int64_t lowest = std::max(begin, off - m_period / 4);
            back = newStart;
            while (back > lowest &&
                   std::abs(m_x[back - 1] - m_fit.Value(newCourse, back - 1 - newStart)) <= m_threshold)
            {
                --back;
            }
            glitch.phaseStepDeg = Wrap(Phase(newCourse, newStart, off) - Phase(course, start, off)) * 180.0 / M_PI;
        }
        const int64_t glitchEnd = std::max(back, off);
        glitch.lengthMs = static_cast<double>(glitchEnd - off) * 1000.0 / m_options.rateHz;
        double size = 0.0;
        for (int64_t n = off; n < std::min(end, glitchEnd + m_period); ++n)
        {
            size = std::max(size, std::abs(m_x[n] - m_fit.Value(course, n - start)));
        }
        glitch.sizeDbfs = Dbfs(size);
        glitch.kind = newStart < 0 ? "other" : Kind(glitch, begin);
        glitch.timeMs = static_cast<double>(glitch.frame) * 1000.0 / m_options.rateHz;
        return glitch;
    }

    // What the phase step and the samples say of a glitch; a repeat's frame becomes the copy's first.
    std::string Kind(Glitch& glitch, int64_t begin) const
    {
        const double step = glitch.phaseStepDeg * M_PI / 180.0;
        const int64_t block = m_options.blockFrames;
        // A dropped block moves the tone on by a block's phase, a repeated one back by as much.
        const double blockStep = Wrap(m_omega * static_cast<double>(block));
        const bool blockShows = std::abs(blockStep) > BLOCK_STEP_TOLERANCE;
        const bool likeDrop = blockShows && std::abs(Wrap(step - blockStep)) < BLOCK_STEP_TOLERANCE;
        const bool likeRepeat = blockShows && std::abs(Wrap(step + blockStep)) < BLOCK_STEP_TOLERANCE;
        // The copy starts at or a little before the first sample that left the course.
        int64_t copy = -1;
        for (int64_t at = glitch.frame; at >= std::max(begin + block, glitch.frame - m_period / 2) && copy < 0; --at)
        {
            copy = RepeatsBlock(at, block) ? at : -1;
        }
        // A tone with no noise on it repeats itself every two blocks (at 500 Hz): a copy then
        // proves nothing, and a drop leaves one too.
        const bool copyTells = copy >= 0 && copy - 3 * block >= begin && !RepeatsBlock(copy - block, 2 * block);
        std::string kind;
        if (likeDrop && likeRepeat)
        {
            kind = copyTells ? "repeated" : (copy < 0 ? "dropped" : "phase jump");
        }
        else if (likeDrop || likeRepeat)
        {
            kind = likeDrop ? "dropped" : "repeated";
        }
        else
        {
            kind = std::abs(step) > BLOCK_STEP_TOLERANCE ? "phase jump" : "other";
        }
        if (kind == "repeated" && copy >= 0)
        {
            glitch.frame = copy;
        }
        return kind;
    }

    const std::vector<double>& m_x;
    std::span<const int16_t> m_samples;
    double m_omega;
    int64_t m_window;
    int64_t m_hop;
    int64_t m_period;
    double m_threshold;
    const Options& m_options;
    WindowFit m_fit;
};

// One analysis window's fits.
struct WindowFigures
{
    double frequencyHz = 0.0;
    double amplitude = 0.0;
    double residualPower = 0.0; // all but the fundamental, in the band
    double noisePower = 0.0;    // all but the fundamental and its harmonics, in the band
    double noiseRms = 0.0;      // all but the fundamental and its harmonics, the whole band
    Span span {0, 0};
};

double Median(std::vector<double> values)
{
    if (values.empty())
    {
        return 0.0;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Harmonics of `hz` that fit under Nyquist, up to the tenth.
int Harmonics(double hz, double rateHz)
{
    return std::clamp(static_cast<int>(0.49 * rateHz / hz), 1, MAX_HARMONIC);
}

} // namespace

bool ReadCaptureFile(const std::string& path, std::vector<int16_t>& samples, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored))
    {
        error = "cannot read " + path + ": it is a folder";
        return false;
    }
    if (!file)
    {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
    {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (bytes.empty())
    {
        error = path + " is empty";
        return false;
    }
    if (bytes.size() % 2 != 0)
    {
        error = path + " holds an odd number of bytes (" + std::to_string(bytes.size()) + "): not 16-bit samples";
        return false;
    }
    samples.resize(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
    {
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
    return true;
}

bool Analyse(std::span<const int16_t> samples, const Options& options, Figures& figures, std::string& error)
{
    figures = Figures();
    const int64_t size = static_cast<int64_t>(samples.size());
    std::vector<double> x(samples.size());
    std::vector<double> loud;
    const double silence = FromDb(options.silenceDbfs);
    double peak = 0.0;
    for (int64_t n = 0; n < size; ++n)
    {
        x[n] = samples[n] / FULL_SCALE;
        peak = std::max(peak, std::abs(x[n]));
        if (std::abs(x[n]) >= silence)
        {
            loud.push_back(std::abs(x[n]));
        }
    }
    if (loud.empty())
    {
        error = size == 0     ? "no tone found (no samples)"
                : peak == 0.0 ? "no tone found (every sample is 0)"
                              : "no tone found (silence: the loudest sample is " +
                                    std::to_string(static_cast<int>(std::floor(Dbfs(peak)))) + " dBFS)";
        return false;
    }

    // The tone's ends, first where it is loud, then back and on to the silence around it.
    const auto high = loud.begin() + static_cast<std::ptrdiff_t>(0.99 * static_cast<double>(loud.size() - 1));
    std::nth_element(loud.begin(), high, loud.end());
    const double half = *high / 2.0;
    int64_t loudFirst = 0;
    while (std::abs(x[loudFirst]) <= half)
    {
        ++loudFirst;
    }
    int64_t loudLast = size - 1;
    while (std::abs(x[loudLast]) <= half)
    {
        --loudLast;
    }
    if (loudLast - loudFirst + 1 < MIN_TONE_FRAMES)
    {
        error = "no tone found (nothing steady for " +
                std::to_string(MIN_TONE_FRAMES * 1000 / static_cast<int64_t>(options.rateHz)) + " ms)";
        return false;
    }

    Spectrum spectrum(std::min(SPECTRUM_SEGMENT,
                               static_cast<int64_t>(std::bit_floor(static_cast<uint64_t>(loudLast - loudFirst + 1)))));
    spectrum.Add(&x[loudFirst], loudLast - loudFirst + 1);
    figures.spectrumBinHz = options.rateHz / static_cast<double>(spectrum.Segment());
    figures.spectrumDbfs = spectrum.SineDbfs();
    const double coarseHz = spectrum.PeakHz(BAND_LOW_HZ, std::min(BAND_HIGH_HZ, 0.49 * options.rateHz), options.rateHz,
                                            TONE_ABOVE_MEDIAN_DB);
    if (coarseHz <= 0.0)
    {
        error = "no tone found (no frequency stands out of the spectrum)";
        return false;
    }

    // The noise around the tone, a few milliseconds off it, sets how quiet its ends are.
    const int64_t gap = std::llround(0.005 * options.rateHz);
    const double leadNoise = Rms(x, 0, std::max<int64_t>(0, loudFirst - gap));
    const double trailNoise = Rms(x, std::min(size, loudLast + 1 + gap), size);
    const int64_t quietRun = std::max<int64_t>(8, std::llround(options.rateHz / coarseHz / 8.0));
    figures.firstFrame = ToneStart(x, loudFirst, std::max(silence, std::min(5.0 * leadNoise, half / 2.0)), quietRun);
    figures.lastFrame = ToneEnd(x, loudLast, std::max(silence, std::min(5.0 * trailNoise, half / 2.0)), quietRun);
    const int64_t first = figures.firstFrame;
    const int64_t end = figures.lastFrame + 1;

    // Dropouts: silence inside the tone.
    const int64_t dropoutFrames = std::max<int64_t>(1, std::llround(options.dropoutMs * options.rateHz / 1000.0));
    std::vector<Span> masks;
    for (int64_t n = first; n < end;)
    {
        if (std::abs(x[n]) >= silence)
        {
            ++n;
            continue;
        }
        int64_t quietEnd = n;
        while (quietEnd < end && std::abs(x[quietEnd]) < silence)
        {
            ++quietEnd;
        }
        if (quietEnd - n >= dropoutFrames)
        {
            Dropout dropout;
            dropout.frame = n;
            dropout.frames = quietEnd - n;
            dropout.startMs = static_cast<double>(n) * 1000.0 / options.rateHz;
            dropout.lengthMs = static_cast<double>(dropout.frames) * 1000.0 / options.rateHz;
            figures.dropouts.push_back(dropout);
            masks.push_back(Span {n - 1, quietEnd + 1});
        }
        n = quietEnd;
    }

    // The analysis windows: equal lengths, so that one fit and one transform serve them all.
    const int64_t toneFrames = end - first;
    const int64_t windowCount = std::max<int64_t>(1, toneFrames / std::llround(ANALYSIS_WINDOW_S * options.rateHz));
    const int64_t windowFrames = toneFrames / windowCount;
    std::vector<Span> windows;
    for (int64_t i = 0; i < windowCount; ++i)
    {
        const Span window {first + i * windowFrames, first + (i + 1) * windowFrames};
        if (std::none_of(masks.begin(), masks.end(),
                         [&window](const Span& mask) { return mask.Overlaps(window.begin, window.end); }))
        {
            windows.push_back(window);
        }
    }
    if (windows.empty())
    {
        error = "no tone found (no " + std::to_string(windowFrames * 1000 / static_cast<int64_t>(options.rateHz)) +
                " ms without a dropout)";
        return false;
    }

    // The frequency: four-parameter sine fits per window, from the spectrum's peak.
    std::vector<WindowFigures> fits(windows.size());
    std::vector<double> omegas;
    for (size_t i = 0; i < windows.size(); ++i)
    {
        const SineFit sine = FitSine(&x[windows[i].begin], windowFrames, 2.0 * M_PI * coarseHz / options.rateHz);
        fits[i].span = windows[i];
        fits[i].frequencyHz = sine.omega * options.rateHz / (2.0 * M_PI);
        fits[i].amplitude = std::hypot(sine.a, sine.b);
        omegas.push_back(sine.omega);
    }
    const double omega = Median(omegas);
    const double toneHz = omega * options.rateHz / (2.0 * M_PI);
    const int harmonics = Harmonics(toneHz, options.rateHz);

    // What is left of each window once the tone, then its harmonics too, are taken out.
    const WindowFit fundamentalFit(omega, 1, windowFrames);
    const WindowFit harmonicFit(omega, harmonics, windowFrames);
    BandPower band(windowFrames, options.rateHz, BAND_LOW_HZ, BAND_HIGH_HZ);
    std::vector<double> residual(windowFrames);
    std::vector<double> noiseRms;
    for (WindowFigures& fit : fits)
    {
        const double* window = &x[fit.span.begin];
        const std::vector<double> fundamental = fundamentalFit.Fit(window);
        for (int64_t m = 0; m < windowFrames; ++m)
        {
            residual[m] = window[m] - fundamentalFit.Value(fundamental, m);
        }
        fit.residualPower = band.MeanSquare(residual.data());
        fit.amplitude =
            std::hypot(fundamental[fundamentalFit.CosineIndex(1)], fundamental[fundamentalFit.SineIndex(1)]);
        const std::vector<double> withHarmonics = harmonicFit.Fit(window);
        double sum = 0.0;
        for (int64_t m = 0; m < windowFrames; ++m)
        {
            residual[m] = window[m] - harmonicFit.Value(withHarmonics, m);
            sum += residual[m] * residual[m];
        }
        fit.noisePower = band.MeanSquare(residual.data());
        fit.noiseRms = std::sqrt(sum / static_cast<double>(windowFrames));
        noiseRms.push_back(fit.noiseRms);
    }
    const double noise = Median(noiseRms);
    figures.noiseDbfs = Dbfs(noise);

    // Glitches, over the stretches between dropouts.
    const double threshold = std::max(options.glitchFactor * noise, FromDb(options.glitchFloorDbfs));
    GlitchTracker tracker(x, samples, omega, harmonics, options, threshold);
    int64_t from = first;
    // A codec's filters or mute ramp end the tone: its last milliseconds are not searched.
    masks.push_back(Span {std::max<int64_t>(first, end - std::llround(UNSEARCHED_END_S * options.rateHz)), end});
    for (const Span& mask : masks)
    {
        tracker.Follow(from, std::max(from, mask.begin), figures.glitches);
        from = mask.end;
    }

    // The figures, from the windows no glitch touches (from all when every one is touched).
    const int64_t period = std::llround(options.rateHz / toneHz);
    std::vector<const WindowFigures*> clean;
    for (const WindowFigures& fit : fits)
    {
        const bool touched = std::any_of(figures.glitches.begin(), figures.glitches.end(), [&](const Glitch& glitch) {
            const int64_t length = std::llround(glitch.lengthMs * options.rateHz / 1000.0);
            return fit.span.Overlaps(glitch.frame - period, glitch.frame + length + period);
        });
        if (!touched)
        {
            clean.push_back(&fit);
        }
    }
    if (clean.empty())
    {
        for (const WindowFigures& fit : fits)
        {
            clean.push_back(&fit);
        }
    }
    double frequency = 0.0;
    double power = 0.0;
    double residualPower = 0.0;
    double noisePower = 0.0;
    for (const WindowFigures* fit : clean)
    {
        frequency += fit->frequencyHz;
        power += fit->amplitude * fit->amplitude / 2.0;
        residualPower += fit->residualPower;
        noisePower += fit->noisePower;
    }
    const double count = static_cast<double>(clean.size());
    figures.frequencyHz = frequency / count;
    figures.levelDbfs = 10.0 * std::log10(std::max(2.0 * power / count, 1e-24));
    figures.thdnDb = 10.0 * std::log10(std::max(residualPower, 1e-30) / std::max(power, 1e-30));
    figures.snrDb = 10.0 * std::log10(std::max(power, 1e-30) / std::max(noisePower, 1e-30));
    return true;
}

void AddToReport(const Figures& figures, const Options& options, CReport& report)
{
    char shown[128];
    char limit[128];
    const double tolerance =
        std::max(options.frequencyToleranceHz, options.expectedHz * options.frequencyTolerancePercent / 100.0);
    const double error = figures.frequencyHz - options.expectedHz;
    (void)std::snprintf(shown, sizeof shown, "%.3f Hz (%+.3f)", figures.frequencyHz, error);
    (void)std::snprintf(limit, sizeof limit, "within %g Hz of %g Hz", tolerance, options.expectedHz);
    report.Check("tone.frequency_hz", "frequency", figures.frequencyHz, "Hz", shown, limit,
                 std::abs(error) <= tolerance);

    (void)std::snprintf(shown, sizeof shown, "%.2f dBFS", figures.levelDbfs);
    (void)std::snprintf(limit, sizeof limit, "above %g dBFS", options.minLevelDbfs);
    report.Check("tone.level_dbfs", "level", figures.levelDbfs, "dBFS", shown, limit,
                 figures.levelDbfs > options.minLevelDbfs);

    (void)std::snprintf(shown, sizeof shown, "%.1f dB (%.4f %%)", figures.thdnDb,
                        100.0 * std::pow(10.0, figures.thdnDb / 20.0));
    (void)std::snprintf(limit, sizeof limit, "below %g dB", options.maxThdnDb);
    report.Check("tone.thdn_db", "THD+N, 20 Hz to 20 kHz", figures.thdnDb, "dB", shown, limit,
                 figures.thdnDb < options.maxThdnDb);

    (void)std::snprintf(shown, sizeof shown, "%.1f dB (noise %.1f dBFS)", figures.snrDb, figures.noiseDbfs);
    report.Inform("tone.snr_db", "SNR, 20 Hz to 20 kHz", figures.snrDb, "dB", shown);

    const auto glitchCount = static_cast<int64_t>(figures.glitches.size());
    (void)std::snprintf(limit, sizeof limit, "at most %lld", static_cast<long long>(options.maxGlitches));
    report.Check("tone.glitches", "glitches", static_cast<double>(glitchCount), "", std::to_string(glitchCount), limit,
                 glitchCount <= options.maxGlitches);
    nlohmann::json glitches = nlohmann::json::array();
    for (size_t i = 0; i < figures.glitches.size(); ++i)
    {
        const Glitch& glitch = figures.glitches[i];
        glitches.push_back({{"time_ms", glitch.timeMs},
                            {"frame", glitch.frame},
                            {"kind", glitch.kind},
                            {"length_ms", glitch.lengthMs},
                            {"phase_step_deg", glitch.phaseStepDeg},
                            {"size_dbfs", glitch.sizeDbfs}});
        if (i < REPORTED_EVENTS)
        {
            (void)std::snprintf(shown, sizeof shown, "glitch at %.3f ms: %s, phase step %+.0f deg, %.1f dBFS off",
                                glitch.timeMs, glitch.kind.c_str(), glitch.phaseStepDeg, glitch.sizeDbfs);
            report.Note(shown);
        }
    }
    if (figures.glitches.size() > REPORTED_EVENTS)
    {
        report.Note("and " + std::to_string(figures.glitches.size() - REPORTED_EVENTS) + " more");
    }
    report.Detail("tone.glitches", glitches);

    const auto dropoutCount = static_cast<int64_t>(figures.dropouts.size());
    (void)std::snprintf(limit, sizeof limit, "at most %lld", static_cast<long long>(options.maxDropouts));
    report.Check("tone.dropouts", "dropouts", static_cast<double>(dropoutCount), "", std::to_string(dropoutCount),
                 limit, dropoutCount <= options.maxDropouts);
    nlohmann::json dropouts = nlohmann::json::array();
    for (size_t i = 0; i < figures.dropouts.size(); ++i)
    {
        const Dropout& dropout = figures.dropouts[i];
        dropouts.push_back({{"start_ms", dropout.startMs},
                            {"frame", dropout.frame},
                            {"length_ms", dropout.lengthMs},
                            {"frames", dropout.frames}});
        if (i < REPORTED_EVENTS)
        {
            (void)std::snprintf(shown, sizeof shown, "dropout at %.3f ms, %.3f ms long", dropout.startMs,
                                dropout.lengthMs);
            report.Note(shown);
        }
    }
    if (figures.dropouts.size() > REPORTED_EVENTS)
    {
        report.Note("and " + std::to_string(figures.dropouts.size() - REPORTED_EVENTS) + " more");
    }
    report.Detail("tone.dropouts", dropouts);

    (void)std::snprintf(shown, sizeof shown, "%lld (%.3f ms)", static_cast<long long>(figures.firstFrame),
                        static_cast<double>(figures.firstFrame) * 1000.0 / options.rateHz);
    report.Inform("tone.first_frame", "tone's first frame", static_cast<double>(figures.firstFrame), "frames", shown);
}

} // namespace tone
