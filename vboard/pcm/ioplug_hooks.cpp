#include "ioplug_hooks.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>

namespace vboard
{
namespace
{
// libasound 1.2.8's private layout (src/pcm/pcm_local.h). struct _snd_pcm holds, one after the
// other, `const snd_pcm_ops_t *ops; const snd_pcm_fast_ops_t *fast_ops; snd_pcm_t *op_arg;
// snd_pcm_t *fast_op_arg; void *private_data;`. For an ioplug both arguments are the PCM itself
// and private_data is ioplug's ioplug_priv_t, whose first member points back to the plugin's
// snd_pcm_ioplug_t: the five words are found by that pattern. snd_pcm_ops_t has 15 entries
// (hw_refine the 5th), snd_pcm_fast_ops_t 30 (status the 1st, prepare the 2nd, link, link_slaves
// and unlink the 12th to 14th, htimestamp the 25th); ioplug's fast table leaves the link entries empty and
// takes htimestamp from the exported snd_pcm_generic_real_htimestamp, which checks the find.
constexpr const char* KNOWN_VERSION = "1.2.8";
constexpr size_t OPS_COUNT = 15;
constexpr size_t OPS_HW_REFINE = 4;
constexpr size_t FAST_COUNT = 30;
constexpr size_t FAST_STATUS = 0;
constexpr size_t FAST_PREPARE = 1;
constexpr size_t FAST_LINK = 11;
constexpr size_t FAST_LINK_SLAVES = 12;
constexpr size_t FAST_UNLINK = 13;
constexpr size_t FAST_HTIMESTAMP = 24;
constexpr size_t SCAN_WORDS = 128; // struct _snd_pcm is about 90 words long; the tables come well before

using Entry = void (*)();
using RefineFn = int (*)(snd_pcm_t*, snd_pcm_hw_params_t*);
using StatusFn = int (*)(snd_pcm_t*, snd_pcm_status_t*);
using PrepareFn = int (*)(snd_pcm_t*);
using HtimestampFn = int (*)(snd_pcm_t*, snd_pcm_uframes_t*, snd_htimestamp_t*);
using LinkFn = int (*)(snd_pcm_t*, snd_pcm_t*);
using UnlinkFn = int (*)(snd_pcm_t*);

struct Tables
{
    bool ready = false;
    size_t opsWord = 0; // index of the ops pointer among the words of struct _snd_pcm
    const Entry* ioplugOps = nullptr;
    const Entry* ioplugFast = nullptr;
    Entry ops[OPS_COUNT] {};
    Entry fast[FAST_COUNT] {};
    IoplugHookHandlers handlers;
};

Tables g_tables;
std::mutex g_tablesLock;

void* const* Words(const snd_pcm_t* pcm)
{
    return reinterpret_cast<void* const*>(pcm);
}

snd_pcm_ioplug_t* IoOf(snd_pcm_t* pcm)
{
    void* const priv = Words(pcm)[g_tables.opsWord + 4];
    return *static_cast<snd_pcm_ioplug_t**>(priv);
}

bool IsHooked(const snd_pcm_t* pcm)
{
    return Words(pcm)[g_tables.opsWord + 1] == static_cast<const void*>(g_tables.fast);
}

// The PCM a hooked fast operation acts on. snd_pcm_link and snd_pcm_unlink pass the application's
// handle, and plug, converting nothing, lends its slave's fast operations to its own handle: the
// codec's PCM is then that handle's fast_op_arg (for the codec's own handle, itself).
snd_pcm_t* Target(snd_pcm_t* pcm)
{
    return static_cast<snd_pcm_t*>(Words(pcm)[g_tables.opsWord + 3]);
}

template <typename Fn>
Fn Original(const Entry* table, size_t index)
{
    return reinterpret_cast<Fn>(table[index]);
}

int HookRefine(snd_pcm_t* pcm, snd_pcm_hw_params_t* params)
{
    const int result = Original<RefineFn>(g_tables.ioplugOps, OPS_HW_REFINE)(pcm, params);
    if (result >= 0 && g_tables.handlers.refined != nullptr)
    {
        g_tables.handlers.refined(IoOf(pcm), params);
    }
    return result;
}

int HookStatus(snd_pcm_t* pcm, snd_pcm_status_t* status)
{
    const int result = Original<StatusFn>(g_tables.ioplugFast, FAST_STATUS)(pcm, status);
    if (result >= 0 && g_tables.handlers.status != nullptr)
    {
        g_tables.handlers.status(IoOf(pcm), status);
    }
    return result;
}

int HookPrepare(snd_pcm_t* pcm)
{
    if (g_tables.handlers.prepare != nullptr)
    {
        const int refused = g_tables.handlers.prepare(IoOf(pcm));
        if (refused < 0)
        {
            return refused;
        }
    }
    return Original<PrepareFn>(g_tables.ioplugFast, FAST_PREPARE)(pcm);
}

int HookHtimestamp(snd_pcm_t* pcm, snd_pcm_uframes_t* avail, snd_htimestamp_t* tstamp)
{
    const int result = Original<HtimestampFn>(g_tables.ioplugFast, FAST_HTIMESTAMP)(pcm, avail, tstamp);
    if (result >= 0 && g_tables.handlers.htimestamp != nullptr)
    {
        g_tables.handlers.htimestamp(IoOf(pcm), tstamp);
    }
    return result;
}

// snd_pcm_link(a, b) arrives here through the plugins in front of a (plug passes it to its slave)
// with b as the application holds it. Like pcm_hw, a PCM not of this plugin is asked to link its
// own slave to this one (link_slaves), which plug passes on again. Two plug handles link here, where
// libasound 1.2.8's snd_pcm_hw_link_slaves, handed the plug handle as the master, gives -EINVAL.
int HookLink(snd_pcm_t* pcm1, snd_pcm_t* pcm2)
{
    if (g_tables.handlers.link == nullptr)
    {
        return -ENOSYS;
    }
    if (IsHooked(pcm2))
    {
        return g_tables.handlers.link(IoOf(Target(pcm1)), IoOf(Target(pcm2)));
    }
    const Entry* fast2 = static_cast<const Entry*>(Words(pcm2)[g_tables.opsWord + 1]);
    snd_pcm_t* arg2 = static_cast<snd_pcm_t*>(Words(pcm2)[g_tables.opsWord + 3]);
    const LinkFn linkSlaves = Original<LinkFn>(fast2, FAST_LINK_SLAVES);
    if (linkSlaves == nullptr)
    {
        return -ENOSYS;
    }
    return linkSlaves(arg2, Target(pcm1));
}

int HookLinkSlaves(snd_pcm_t* pcm, snd_pcm_t* master)
{
    if (g_tables.handlers.link == nullptr)
    {
        return -ENOSYS;
    }
    if (!IsHooked(master))
    {
        return -EINVAL; // as pcm_hw: only devices of the same kind start together
    }
    return g_tables.handlers.link(IoOf(Target(pcm)), IoOf(Target(master)));
}

int HookUnlink(snd_pcm_t* pcm)
{
    if (g_tables.handlers.unlink == nullptr)
    {
        return -ENOSYS;
    }
    return g_tables.handlers.unlink(IoOf(Target(pcm)));
}

// The index of the ops pointer in the PCM's words, or SCAN_WORDS when the pattern is not there.
size_t FindOps(snd_pcm_ioplug_t* io)
{
    void* const* words = Words(io->pcm);
    for (size_t i = 0; i + 4 < SCAN_WORDS; ++i)
    {
        if (words[i + 2] != io->pcm || words[i + 3] != io->pcm || words[i] == nullptr || words[i + 1] == nullptr ||
            words[i + 4] == nullptr)
        {
            continue;
        }
        if (*static_cast<void* const*>(words[i + 4]) == io)
        {
            return i;
        }
    }
    return SCAN_WORDS;
}

bool TablesLookRight(const Entry* ops, const Entry* fast)
{
    void* const real = dlsym(RTLD_DEFAULT, "snd_pcm_generic_real_htimestamp");
    return real != nullptr && reinterpret_cast<void*>(fast[FAST_HTIMESTAMP]) == real && fast[FAST_STATUS] != nullptr &&
           fast[FAST_PREPARE] != nullptr && fast[FAST_LINK] == nullptr && fast[FAST_LINK_SLAVES] == nullptr &&
           fast[FAST_UNLINK] == nullptr && ops[OPS_HW_REFINE] != nullptr;
}

// struct snd_pcm_status is the kernel's: state, then trigger_tstamp and tstamp as struct timespec.
constexpr size_t TRIGGER_OFFSET = (sizeof(int) + alignof(timespec) - 1) / alignof(timespec) * alignof(timespec);
constexpr size_t TSTAMP_OFFSET = TRIGGER_OFFSET + sizeof(timespec);

bool StatusLayoutKnown()
{
    static const bool known = [] {
        if (snd_pcm_status_sizeof() < TSTAMP_OFFSET + sizeof(timespec))
        {
            return false;
        }
        snd_pcm_status_t* status = nullptr;
        snd_pcm_status_alloca(&status);
        const timespec trigger {1234, 5678};
        const timespec tstamp {8765, 4321};
        unsigned char* bytes = reinterpret_cast<unsigned char*>(status);
        std::memcpy(bytes + TRIGGER_OFFSET, &trigger, sizeof(trigger));
        std::memcpy(bytes + TSTAMP_OFFSET, &tstamp, sizeof(tstamp));
        snd_htimestamp_t readTrigger {};
        snd_htimestamp_t readTstamp {};
        snd_pcm_status_get_trigger_htstamp(status, &readTrigger);
        snd_pcm_status_get_htstamp(status, &readTstamp);
        return readTrigger.tv_sec == trigger.tv_sec && readTrigger.tv_nsec == trigger.tv_nsec &&
               readTstamp.tv_sec == tstamp.tv_sec && readTstamp.tv_nsec == tstamp.tv_nsec;
    }();
    return known;
}
} // namespace

const char* HookedLibasoundVersion()
{
    return KNOWN_VERSION;
}

HookInstall InstallIoplugHooks(snd_pcm_ioplug_t* io, const IoplugHookHandlers& handlers)
{
    if (std::strcmp(snd_asoundlib_version(), KNOWN_VERSION) != 0)
    {
        return HookInstall::OTHER_VERSION;
    }
    // Learnt at the open, not at the first status, which a real-time task may ask for.
    if (io == nullptr || io->pcm == nullptr || !StatusLayoutKnown())
    {
        return HookInstall::OTHER_LAYOUT;
    }
    const std::lock_guard<std::mutex> lock(g_tablesLock);
    const size_t at = FindOps(io);
    if (at == SCAN_WORDS)
    {
        return HookInstall::OTHER_LAYOUT;
    }
    void** words = reinterpret_cast<void**>(io->pcm);
    const Entry* ops = static_cast<const Entry*>(words[at]);
    const Entry* fast = static_cast<const Entry*>(words[at + 1]);
    if (!g_tables.ready)
    {
        if (!TablesLookRight(ops, fast))
        {
            return HookInstall::OTHER_LAYOUT;
        }
        g_tables.opsWord = at;
        g_tables.ioplugOps = ops;
        g_tables.ioplugFast = fast;
        std::memcpy(g_tables.ops, ops, sizeof(g_tables.ops));
        std::memcpy(g_tables.fast, fast, sizeof(g_tables.fast));
        g_tables.ops[OPS_HW_REFINE] = reinterpret_cast<Entry>(&HookRefine);
        g_tables.fast[FAST_STATUS] = reinterpret_cast<Entry>(&HookStatus);
        g_tables.fast[FAST_PREPARE] = reinterpret_cast<Entry>(&HookPrepare);
        g_tables.fast[FAST_HTIMESTAMP] = reinterpret_cast<Entry>(&HookHtimestamp);
        g_tables.fast[FAST_LINK] = reinterpret_cast<Entry>(&HookLink);
        g_tables.fast[FAST_LINK_SLAVES] = reinterpret_cast<Entry>(&HookLinkSlaves);
        g_tables.fast[FAST_UNLINK] = reinterpret_cast<Entry>(&HookUnlink);
        g_tables.handlers = handlers;
        g_tables.ready = true;
    }
    else if (at != g_tables.opsWord || ops != g_tables.ioplugOps || fast != g_tables.ioplugFast)
    {
        return HookInstall::OTHER_LAYOUT;
    }
    words[at] = static_cast<void*>(g_tables.ops);
    words[at + 1] = static_cast<void*>(g_tables.fast);
    return HookInstall::DONE;
}

bool SetStatusTimes(snd_pcm_status_t* status, const timespec* trigger, const timespec* tstamp)
{
    if (!StatusLayoutKnown())
    {
        return false;
    }
    unsigned char* bytes = reinterpret_cast<unsigned char*>(status);
    if (trigger != nullptr)
    {
        std::memcpy(bytes + TRIGGER_OFFSET, trigger, sizeof(*trigger));
    }
    if (tstamp != nullptr)
    {
        std::memcpy(bytes + TSTAMP_OFFSET, tstamp, sizeof(*tstamp));
    }
    return true;
}

} // namespace vboard
