#ifndef VBOARD_IOPLUG_HOOKS_H
#define VBOARD_IOPLUG_HOOKS_H

// What ioplug answers by itself and a kernel device answers otherwise: the info bits of a
// configuration space (hw_refine), the status, snd_pcm_htimestamp, and snd_pcm_link. ioplug's
// callbacks reach none of them, so the codec puts its own operation tables in front of ioplug's
// (ioplug's still do the work; the hooks correct the answer, or add the link operations ioplug
// lacks). That means knowing libasound's private layout: it is checked against the running
// library, and where it is not the known one nothing is installed.
// In libasound 1.2.8, snd_pcm_ioplug_hw_refine sets the info bits itself, the trigger time is stamped
// only in snd_pcm_ioplug_start and _drop (an xrun leaves it), and the link entries are NULL (-ENOSYS).

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <ctime>

namespace vboard
{

struct IoplugHookHandlers
{
    // After ioplug refined a configuration space (result ≥ 0).
    void (*refined)(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) = nullptr;
    // After ioplug filled a status; the handler may change the times in it (SetStatusTimes).
    void (*status)(snd_pcm_ioplug_t* io, snd_pcm_status_t* status) = nullptr;
    // After ioplug's snd_pcm_htimestamp succeeded; the handler may change the time.
    void (*htimestamp)(snd_pcm_ioplug_t* io, snd_htimestamp_t* tstamp) = nullptr;
    // Before ioplug's snd_pcm_prepare resets the pointers: a negative errno refuses, nothing changed.
    int (*prepare)(snd_pcm_ioplug_t* io) = nullptr;
    // Links two PCMs of this plugin; unlinks one from its group. 0 or a negative errno.
    int (*link)(snd_pcm_ioplug_t* io, snd_pcm_ioplug_t* other) = nullptr;
    int (*unlink)(snd_pcm_ioplug_t* io) = nullptr;
};

enum class HookInstall
{
    DONE,
    OTHER_VERSION, // libasound is not the version whose layout the hooks know
    OTHER_LAYOUT,  // it is, but its private layout is not the one known
};

// The libasound version whose private layout the hooks know ("1.2.8").
const char* HookedLibasoundVersion();

// Puts the hooks in front of ioplug's operations on a PCM just created by snd_pcm_ioplug_create.
// Unless DONE, the PCM is left as it was.
HookInstall InstallIoplugHooks(snd_pcm_ioplug_t* io, const IoplugHookHandlers& handlers);

// Sets a status's trigger time and time (libasound has getters only); a null pointer leaves that
// one. false when the status layout is not the known one (nothing changed).
bool SetStatusTimes(snd_pcm_status_t* status, const timespec* trigger, const timespec* tstamp);

} // namespace vboard

#endif // VBOARD_IOPLUG_HOOKS_H
