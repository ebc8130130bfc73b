// Preloaded into the target's alsabat when a cross build runs it under qemu-user (see
// cmake/LoopcheckTargetPrograms.cmake): alsabat's transforms are planned with FFTW_ESTIMATE rather
// than FFTW_MEASURE. MEASURE times trial transforms, and qemu-user emulates floating point in
// software: alsabat's 65536-point plan took 57 s there, and 0.03 s with ESTIMATE. The transform
// computed is the same; only the way FFTW picks its algorithm differs.

#include <dlfcn.h>

namespace
{
// fftw3.h's planner flags (the target's fftw3 headers need not be installed).
constexpr unsigned FFTW_EXHAUSTIVE = 1U << 3;
constexpr unsigned FFTW_PATIENT = 1U << 5;
constexpr unsigned FFTW_ESTIMATE = 1U << 6;
} // namespace

extern "C" {
struct fftwf_plan_s;
using fftwf_plan = fftwf_plan_s*;

fftwf_plan fftwf_plan_r2r_1d(int n, float* in, float* out, int kind, unsigned flags);

fftwf_plan fftwf_plan_r2r_1d(int n, float* in, float* out, int kind, unsigned flags)
{
    using Planner = fftwf_plan (*)(int, float*, float*, int, unsigned);
    static const auto planner = reinterpret_cast<Planner>(dlsym(RTLD_NEXT, "fftwf_plan_r2r_1d"));
    if (planner == nullptr)
    {
        return nullptr;
    }
    return planner(n, in, out, kind, (flags & ~(FFTW_EXHAUSTIVE | FFTW_PATIENT)) | FFTW_ESTIMATE);
}
}
