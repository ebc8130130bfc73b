#ifndef MEASURE_ANALYSIS_FITS_H
#define MEASURE_ANALYSIS_FITS_H

// The least-squares fits and the transforms the tone analysis is made of. Samples are fractions
// of full scale.

#include <fftw3.h>

#include <cstdint>
#include <vector>

namespace tone
{

// Least-squares fits of a constant and harmonics 1..K of one frequency (a cosine and a sine
// each), each term also times the time from the window's middle: a slope, and a tone whose
// frequency or level is a little off or drifts. Each window counts its time from its own first
// sample, so one factorised normal matrix serves every window of a length.
class WindowFit
{
public:
    // `omega`: the fundamental in radians per sample.
    WindowFit(double omega, int harmonics, int64_t length);

    // The coefficients that fit x[0 .. length).
    std::vector<double> Fit(const double* x) const;
    // The fitted curve at `m` samples from the window's start, inside the window or not.
    double Value(const std::vector<double>& coefficients, int64_t m) const;
    // The terms of a harmonic at the window's middle.
    int CosineIndex(int harmonic) const { return 2 + 4 * (harmonic - 1); }
    int SineIndex(int harmonic) const { return 3 + 4 * (harmonic - 1); }

private:
    // From -0.5 at the window's first sample to 0.5 at its last.
    double Time(int64_t m) const;

    double m_omega;
    int m_harmonics;
    int64_t m_length;
    int m_parameters;
    std::vector<double> m_basis;    // length rows of m_parameters
    std::vector<double> m_cholesky; // the normal matrix's lower factor, row-major
};

// x = a cos(omega t) + b sin(omega t) + c, t counted from the window's middle.
struct SineFit
{
    double omega = 0.0;
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
};
// The four-parameter fit (IEEE 1057) of x[0 .. n), by Gauss-Newton from `omega`.
SineFit FitSine(const double* x, int64_t n, double omega);

// One real transform of a fixed size, planned once.
class RealTransform
{
public:
    explicit RealTransform(int64_t size);
    ~RealTransform();
    RealTransform(const RealTransform&) = delete;
    RealTransform& operator=(const RealTransform&) = delete;

    double* In() { return m_in; }
    // Bins 0 .. size / 2 of the last Run.
    const fftw_complex* Out() const { return m_out; }
    void Run() { fftw_execute(m_plan); }

private:
    double* m_in;
    fftw_complex* m_out;
    fftw_plan m_plan;
};

// The mean power spectrum of Hann-windowed, half-overlapping segments (Welch).
class Spectrum
{
public:
    explicit Spectrum(int64_t segment);
    void Add(const double* x, int64_t n);
    int64_t Segment() const { return m_segment; }
    // Each bin as the level of a sine in it, in dBFS.
    std::vector<double> SineDbfs() const;
    // The strongest bin between the two frequencies, refined on its neighbours; 0 when it stands
    // less than `aboveMedianDb` over the median bin there.
    double PeakHz(double lowHz, double highHz, double rateHz, double aboveMedianDb) const;

private:
    int64_t m_segment;
    std::vector<double> m_window;
    std::vector<double> m_power;
    int64_t m_segments = 0;
    RealTransform m_transform;
};

// The mean square of a signal once limited to a band, by its transform.
class BandPower
{
public:
    BandPower(int64_t length, double rateHz, double lowHz, double highHz);
    double MeanSquare(const double* x);

private:
    int64_t m_length;
    int64_t m_lowBin;
    int64_t m_highBin;
    RealTransform m_transform;
};

} // namespace tone

#endif // MEASURE_ANALYSIS_FITS_H
