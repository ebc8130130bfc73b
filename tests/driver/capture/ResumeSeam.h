#ifndef TESTS_DRIVER_CAPTURE_RESUMESEAM_H
#define TESTS_DRIVER_CAPTURE_RESUMESEAM_H

#include <atomic>

// snd_pcm_resume as this test binary sees it (linked with --wrap=snd_pcm_resume; the driver's
// calls are wrapped too). alsa-lib's ioplug returns 0 from a resume whatever the plugin answers,
// so hardware that needs time to wake up (-EAGAIN) cannot come from the virtual codec: it is
// stood in for here, at the library boundary.
namespace resumeseam
{
// While set, snd_pcm_resume answers -EAGAIN without calling alsa-lib.
extern std::atomic<bool> g_wakingUp;
// Calls of snd_pcm_resume so far.
extern std::atomic<int> g_calls;
} // namespace resumeseam

#endif // TESTS_DRIVER_CAPTURE_RESUMESEAM_H
