/*
 * Fits sines to samples by least squares and measures power by Fourier transform. Both fits sum
 * the lower triangle of a normal matrix, factor it with Factor and let Solve turn the right-hand
 * side into coefficients; WindowFit factors once for many windows, FitSine in each pass, because
 * its basis changes with the frequency. Spectrum and BandPower each own a RealTransform and keep
 * to one order: fill In(), call Run(), read Out(). Spectrum sums over its Add calls, so its
 * results are read after them.
 */
#include "measure/analysis/Fits.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace tone
{

namespace
{
// The cosine and sine of omega t are stepped on by a rotation, and set anew this often.
constexpr int64_t ROTATION_RESET = 1024;

// The lower factor of the p-by-p symmetric positive definite row-major matrix `a`, in place.
void Factor(std::vector<double>& a, int p)
{
    // Columns go left to right, each using only finished ones, and only the lower triangle is
    // read, so callers fill no more than that. The matrix (4, 2; 2, 5) gives 2 on the diagonal, 2
    // / 2 = 1 below it, then sqrt(5 - 1) = 2.
    for (int j = 0; j < p; ++j)
    {
        double diagonal = a[j * p + j];
        for (int k = 0; k < j; ++k)
        {
            diagonal -= a[j * p + k] * a[j * p + k];
        }
        // A singular matrix (no samples to tell two terms apart) fits those terms as zero.
        diagonal = diagonal > 1e-300 ? std::sqrt(diagonal) : 1e300;
        a[j * p + j] = diagonal;
        for (int i = j + 1; i < p; ++i)
        {
            double value = a[i * p + j];
            for (int k = 0; k < j; ++k)
            {
                value -= a[i * p + k] * a[j * p + k];
            }
            a[i * p + j] = value / diagonal;
        }
        for (int i = 0; i < j; ++i)
        {
            a[i * p + j] = 0.0;
        }
    }
}

// Solves L L' x = b in place, L from Factor.
void Solve(const std::vector<double>& lower, int p, std::vector<double>& b)
{
    // Forward through L, then back through its transpose. With the factor (2, 0; 1, 2), b = (8, 8)
    // becomes (4, 2) and then (1.5, 1).
    for (int i = 0; i < p; ++i)
    {
        for (int k = 0; k < i; ++k)
        {
            b[i] -= lower[i * p + k] * b[k];
        }
        b[i] /= lower[i * p + i];
    }
    for (int i = p - 1; i >= 0; --i)
    {
        for (int k = i + 1; k < p; ++k)
        {
            b[i] -= lower[k * p + i] * b[k];
        }
        b[i] /= lower[i * p + i];
    }
}
} // namespace

// Builds one basis row per sample and factors the normal matrix of them all. m_parameters must
// stay declared ahead of the vectors it sizes; it is 42 for ten harmonics.
WindowFit::WindowFit(double omega, int harmonics, int64_t length)
    : m_omega(omega),
      m_harmonics(harmonics),
      m_length(length),
      m_parameters(2 + 4 * harmonics),
      m_basis(static_cast<size_t>(length * m_parameters)),
      m_cholesky(static_cast<size_t>(m_parameters * m_parameters), 0.0)
{
    const int p = m_parameters;
    for (int64_t m = 0; m < length; ++m)
    {
        const double t = Time(m);
        double* row = &m_basis[m * p];
        row[0] = 1.0;
        row[1] = t;
        for (int k = 1; k <= harmonics; ++k)
        {
            const double angle = std::remainder(omega * static_cast<double>(k) * static_cast<double>(m), 2.0 * M_PI);
            row[CosineIndex(k)] = std::cos(angle);
            row[SineIndex(k)] = std::sin(angle);
            row[CosineIndex(k) + 2] = t * row[CosineIndex(k)];
            row[SineIndex(k) + 2] = t * row[SineIndex(k)];
        }
        for (int i = 0; i < p; ++i)
        {
            for (int j = 0; j <= i; ++j)
            {
                m_cholesky[i * p + j] += row[i] * row[j];
            }
        }
    }
    Factor(m_cholesky, p);
}

// A length of 5 gives -0.4, -0.2, 0, 0.2 and 0.4; an `m` outside the window carries the same line
// on.
double WindowFit::Time(int64_t m) const
{
    return (static_cast<double>(m) - 0.5 * static_cast<double>(m_length - 1)) / static_cast<double>(m_length);
}

std::vector<double> WindowFit::Fit(const double* x) const
{
    const int p = m_parameters;
    std::vector<double> right(p, 0.0);
    for (int64_t m = 0; m < m_length; ++m)
    {
        const double* row = &m_basis[m * p];
        for (int j = 0; j < p; ++j)
        {
            right[j] += row[j] * x[m];
        }
    }
    Solve(m_cholesky, p, right);
    return right;
}

double WindowFit::Value(const std::vector<double>& coefficients, int64_t m) const
{
    const int p = m_parameters;
    double value = 0.0;
    if (m >= 0 && m < m_length)
    {
        const double* row = &m_basis[m * p];
        for (int j = 0; j < p; ++j)
        {
            value += row[j] * coefficients[j];
        }
        return value;
    }
    // No row is stored outside the window, so the same terms are computed here, each higher
    // harmonic by adding the fundamental's angle once more.
    const double t = Time(m);
    value = coefficients[0] + coefficients[1] * t;
    const double angle = std::remainder(m_omega * static_cast<double>(m), 2.0 * M_PI);
    const double c1 = std::cos(angle);
    const double s1 = std::sin(angle);
    double ck = c1;
    double sk = s1;
    for (int k = 1; k <= m_harmonics; ++k)
    {
        value += (coefficients[CosineIndex(k)] + t * coefficients[CosineIndex(k) + 2]) * ck +
                 (coefficients[SineIndex(k)] + t * coefficients[SineIndex(k) + 2]) * sk;
        const double next = ck * c1 - sk * s1;
        sk = sk * c1 + ck * s1;
        ck = next;
    }
    return value;
}

SineFit FitSine(const double* x, int64_t n, double omega)
{
    const double centre = 0.5 * static_cast<double>(n - 1);
    SineFit fit;
    fit.omega = omega;
    std::vector<double> normal(16);
    std::vector<double> right(4);
    // The first pass fits the amplitudes at the given frequency; the next ones the frequency too.
    for (int pass = 0; pass < 30; ++pass)
    {
        // The frequency's column is built from `a` and `b`, which are still zero in the first pass
        // and would make it all zeros.
        const int p = pass == 0 ? 3 : 4;
        normal.assign(static_cast<size_t>(p * p), 0.0);
        right.assign(static_cast<size_t>(p), 0.0);
        const double stepCos = std::cos(fit.omega);
        const double stepSin = std::sin(fit.omega);
        double cosine = 0.0;
        double sine = 0.0;
        for (int64_t m = 0; m < n; ++m)
        {
            const double t = static_cast<double>(m) - centre;
            if (m % ROTATION_RESET == 0)
            {
                // Repeated rotation gathers rounding error, so the pair is computed directly at
                // the first sample and at each reset.
                const double angle = std::remainder(fit.omega * t, 2.0 * M_PI);
                cosine = std::cos(angle);
                sine = std::sin(angle);
            }
            // The fourth term is the derivative of the fitted sine by omega, with the last pass's
            // amplitudes.
            const double basis[4] = {cosine, sine, 1.0, t * (fit.b * cosine - fit.a * sine)};
            for (int i = 0; i < p; ++i)
            {
                right[i] += basis[i] * x[m];
                for (int j = 0; j <= i; ++j)
                {
                    normal[i * p + j] += basis[i] * basis[j];
                }
            }
            const double next = cosine * stepCos - sine * stepSin;
            sine = sine * stepCos + cosine * stepSin;
            cosine = next;
        }
        Factor(normal, p);
        Solve(normal, p, right);
        fit.a = right[0];
        fit.b = right[1];
        fit.c = right[2];
        if (p == 4)
        {
            // The other three unknowns are whole values that replace the old ones; this one is a
            // correction, so it is added.
            fit.omega += right[3];
            if (std::abs(right[3]) < 1e-13)
            {
                break;
            }
        }
    }
    return fit;
}

RealTransform::RealTransform(int64_t size)
    : m_in(fftw_alloc_real(static_cast<size_t>(size))),
      m_out(fftw_alloc_complex(static_cast<size_t>(size / 2 + 1))),
      m_plan(nullptr)
{
    if (m_in == nullptr || m_out == nullptr)
    {
        // A constructor that throws gets no destructor call, so a buffer that was allocated is
        // freed here; fftw_free accepts null.
        fftw_free(m_in);
        fftw_free(m_out);
        throw std::bad_alloc();
    }
    m_plan = fftw_plan_dft_r2c_1d(static_cast<int>(size), m_in, m_out, FFTW_ESTIMATE);
}

RealTransform::~RealTransform()
{
    fftw_destroy_plan(m_plan);
    fftw_free(m_in);
    fftw_free(m_out);
}

Spectrum::Spectrum(int64_t segment)
    : m_segment(segment),
      m_window(static_cast<size_t>(segment)),
      m_power(static_cast<size_t>(segment / 2 + 1), 0.0),
      m_transform(segment)
{
    for (int64_t m = 0; m < segment; ++m)
    {
        // Dividing by segment, not segment - 1, makes windows half a segment apart add up to 1.
        m_window[m] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(m) / static_cast<double>(segment));
    }
}

void Spectrum::Add(const double* x, int64_t n)
{
    // A tail too short for a whole segment is left out: 40000 samples with a segment of 16384 give
    // the starts 0, 8192 and 16384.
    for (int64_t start = 0; start + m_segment <= n; start += m_segment / 2)
    {
        double* in = m_transform.In();
        for (int64_t m = 0; m < m_segment; ++m)
        {
            in[m] = x[start + m] * m_window[m];
        }
        m_transform.Run();
        const fftw_complex* out = m_transform.Out();
        for (size_t k = 0; k < m_power.size(); ++k)
        {
            m_power[k] += out[k][0] * out[k][0] + out[k][1] * out[k][1];
        }
        ++m_segments;
    }
}

std::vector<double> Spectrum::SineDbfs() const
{
    // A sine of amplitude A puts A * segment / 4 into its bin through the Hann window.
    const double scale = 16.0 / (static_cast<double>(m_segment) * static_cast<double>(m_segment) *
                                 static_cast<double>(std::max<int64_t>(1, m_segments)));
    std::vector<double> levels(m_power.size());
    for (size_t k = 0; k < m_power.size(); ++k)
    {
        // An amplitude of 0.5 comes to 0.25 here, or -6.02 dBFS; the floor gives an empty bin -300
        // instead of minus infinity.
        levels[k] = 10.0 * std::log10(std::max(m_power[k] * scale, 1e-30));
    }
    return levels;
}

double Spectrum::PeakHz(double lowHz, double highHz, double rateHz, double aboveMedianDb) const
{
    const double binHz = rateHz / static_cast<double>(m_segment);
    // Bin 0 and the last bin are kept out so that the peak has a neighbour on both sides.
    const auto last = static_cast<int64_t>(m_power.size()) - 2;
    const int64_t low = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(lowHz / binHz)));
    const int64_t high = std::min(last, static_cast<int64_t>(std::floor(highHz / binHz)));
    if (high - low < 2)
    {
        return 0.0;
    }
    // A copy, since nth_element reorders it; the peak's bin and power must be taken before that
    // call.
    std::vector<double> band(m_power.begin() + low, m_power.begin() + high + 1);
    const auto peak = std::max_element(band.begin(), band.end());
    const int64_t k = low + (peak - band.begin());
    const double peakPower = *peak;
    const auto middle = band.begin() + static_cast<std::ptrdiff_t>(band.size() / 2);
    std::nth_element(band.begin(), middle, band.end());
    if (peakPower <= 0.0 || 10.0 * std::log10(peakPower / std::max(*middle, 1e-300)) < aboveMedianDb)
    {
        return 0.0;
    }
    const double before = std::log(std::max(m_power[k - 1], 1e-300));
    const double at = std::log(m_power[k]);
    const double after = std::log(std::max(m_power[k + 1], 1e-300));
    // The vertex of a parabola through the three log powers: -2, 0 and -1 give a curve of -3 and a
    // shift of 0.17 bins towards the stronger neighbour. At the band's edge the bin outside may be
    // stronger than the peak, hence the sign test and the clamp.
    const double curve = before - 2.0 * at + after;
    const double shift = curve < 0.0 ? std::clamp(0.5 * (before - after) / curve, -0.5, 0.5) : 0.0;
    return (static_cast<double>(k) + shift) * binHz;
}

// Rounding up at the low end and down at the high end keeps only bins inside the band. With 9600
// samples at 48 kHz a bin is 5 Hz, so 20 Hz to 20 kHz is bins 4 to 4000.
BandPower::BandPower(int64_t length, double rateHz, double lowHz, double highHz)
    : m_length(length),
      m_lowBin(static_cast<int64_t>(std::ceil(lowHz * static_cast<double>(length) / rateHz))),
      m_highBin(std::min(length / 2, static_cast<int64_t>(std::floor(highHz * static_cast<double>(length) / rateHz)))),
      m_transform(length)
{
}

double BandPower::MeanSquare(const double* x)
{
    std::copy(x, x + m_length, m_transform.In());
    m_transform.Run();
    const fftw_complex* out = m_transform.Out();
    double sum = 0.0;
    for (int64_t k = m_lowBin; k <= m_highBin; ++k)
    {
        // A real transform leaves out the mirrored upper half, so bins count twice, except 0 and
        // length / 2, which have no mirror.
        const double weight = (k == 0 || 2 * k == m_length) ? 1.0 : 2.0;
        sum += weight * (out[k][0] * out[k][0] + out[k][1] * out[k][1]);
    }
    // By Parseval's theorem a sine of amplitude A centred on a bin sums to 2 * (A * m_length /
    // 2)^2, which gives A^2 / 2 here.
    return sum / (static_cast<double>(m_length) * static_cast<double>(m_length));
}

} // namespace tone
