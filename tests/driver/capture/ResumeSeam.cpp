/*
 * Counts each call of the wrapped resume before looking at the flag, so a call refused with
 * -EAGAIN counts like one passed on to alsa-lib.
 */
#include "driver/capture/ResumeSeam.h"

#include <alsa/asoundlib.h>

#include <cerrno>

namespace resumeseam
{
std::atomic<bool> g_wakingUp {false};
std::atomic<int> g_calls {0};
} // namespace resumeseam

extern "C" int __real_snd_pcm_resume(snd_pcm_t* pcm);

extern "C" int __wrap_snd_pcm_resume(snd_pcm_t* pcm)
{
    resumeseam::g_calls.fetch_add(1);
    if (resumeseam::g_wakingUp.load())
    {
        return -EAGAIN;
    }
    return __real_snd_pcm_resume(pcm);
}
