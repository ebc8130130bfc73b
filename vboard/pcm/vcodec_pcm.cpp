// ALSA glue of the virtual codec: an ioplug PCM "type vcodec" over the device model.

#include "codec_clock.h"
#include "codec_state.h"
#include "codec_stream.h"
#include "ioplug_hooks.h"
#include "mic_source.h"
#include "speaker_sink.h"
#include "vcodec_pcm_config.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>

namespace
{
using vboard::CODEC_RATE;
using vboard::CodecStream;

// One playback stream per process, as the board's single playback substream.
std::atomic<bool> g_playbackOpen {false};

// The kernel's stream and group locks in one. Every callback that reads or changes the state of a
// stream holds it, so that a linked stream's xrun, prepare, suspend or resume may change the other
// stream while that one's own thread uses it. It is taken after libasound's own PCM locks, never
// before one. A spinlock, as the kernel's: held for microseconds, and no user-space mutex that the
// driver's real-time tasks would wait on. A holder kept off its CPU (a lower priority under
// SCHED_FIFO) gets it back through a short sleep of the waiter's.
class CodecLock
{
public:
    void lock() noexcept
    {
        unsigned spins = 0;
        while (m_held.exchange(true, std::memory_order_acquire))
        {
            while (m_held.load(std::memory_order_relaxed))
            {
                if (++spins < SPINS)
                {
                    Relax();
                    continue;
                }
                const timespec nap {0, 20000};
                (void)nanosleep(&nap, nullptr);
            }
        }
    }
    void unlock() noexcept { m_held.store(false, std::memory_order_release); }

private:
    static constexpr unsigned SPINS = 2000;
    static void Relax() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    std::atomic<bool> m_held {false};
};

CodecLock g_codecLock;
using Locked = std::lock_guard<CodecLock>;

// Held while a group's prepare prepares the other streams through libasound (which takes their
// locks, so the codec lock cannot be held), and by link, unlink and close: no stream leaves the
// group, or goes away, under the prepare (the kernel's snd_pcm_link_rwsem).
std::mutex g_groupMembers;

// This thread prepares the other streams of a group: their prepare is theirs alone.
thread_local bool t_groupPrepare = false;

struct VcodecPcm
{
    snd_pcm_ioplug_t io {};
    vboard::VcodecPcmConfig config;
    vboard::MicSource mic;
    vboard::CodecState* state = nullptr;
    CodecStream stream;
    vboard::SpeakerSink sink;
    int eventFd = -1;
    bool ownsPlayback = false;
    snd_pcm_tstamp_t tstampMode = SND_PCM_TSTAMP_NONE; // from the software parameters
    // As runtime->trigger_tstamp (snd_pcm_trigger_tstamp): the last start, stop, xrun, suspend or
    // resume; snd_pcm_prepare leaves it.
    timespec trigger {};
    uint64_t seenHalts = 0;     // the stream's own stops (xruns, suspends) already in trigger
    uint64_t groupHalts = 0;    // those already passed on to the linked streams
    VcodecPcm* linkNext = this; // the linked group, a ring
};

VcodecPcm* Self(snd_pcm_ioplug_t* io) noexcept
{
    return static_cast<VcodecPcm*>(io->private_data);
}

bool IsPlayback(const snd_pcm_ioplug_t* io)
{
    return io->stream == SND_PCM_STREAM_PLAYBACK;
}

timespec MonotonicNow()
{
    timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

void SetTrigger(VcodecPcm* pcm, const timespec& at)
{
    pcm->trigger = at;
    pcm->seenHalts = pcm->stream.Halts();
}

// An xrun or suspend the stream declared since the trigger was last set: its time, backdated to
// the frame a period interrupt would have found it at.
void NoteHalts(VcodecPcm* pcm)
{
    if (pcm->stream.Halts() != pcm->seenHalts)
    {
        SetTrigger(pcm, pcm->stream.TimeOfFrame(pcm->stream.HaltFrame()));
    }
}

void Unlink(VcodecPcm* pcm)
{
    VcodecPcm* before = pcm;
    while (before->linkNext != pcm)
    {
        before = before->linkNext;
    }
    before->linkNext = pcm->linkNext;
    pcm->linkNext = pcm;
}

// The one way a VcodecPcm goes away, opened fully or halfway.
void Destroy(VcodecPcm* pcm) noexcept
{
    if (pcm == nullptr)
    {
        return;
    }
    pcm->sink.Close();
    if (pcm->state != nullptr)
    {
        vboard::CodecState::Close(pcm->state);
        pcm->state = nullptr;
    }
    if (pcm->ownsPlayback)
    {
        g_playbackOpen.store(false);
    }
    if (pcm->eventFd >= 0)
    {
        (void)close(pcm->eventFd);
    }
    delete pcm;
}

// An unplugged device: libasound answers -ENODEV for it from then on (snd_pcm_prepare,
// transfers, snd_pcm_wait), as for a disconnected kernel device. Called with the codec lock.
bool Disconnected(snd_pcm_ioplug_t* io)
{
    if (!Self(io)->stream.CheckGone())
    {
        return false;
    }
    (void)snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
    return true;
}

// The kernel's snd_pcm_stop(substream, XRUN) and snd_pcm_suspend act on the linked group: an xrun
// stops every other stream in XRUN (whatever its state, bar not set up and gone), a suspend
// suspends every other one that runs. Each logs it as its own, with the origin's trigger time.
void StopGroupWith(VcodecPcm* origin, VcodecPcm* caller)
{
    const bool suspend = origin->stream.Suspended();
    if (!suspend && !origin->stream.Xrun())
    {
        return;
    }
    const snd_pcm_state_t stopped = suspend ? SND_PCM_STATE_SUSPENDED : SND_PCM_STATE_XRUN;
    if (origin != caller)
    {
        // Found by the caller's look: its own thread learns of it at its next call, as ioplug's.
        (void)snd_pcm_ioplug_set_state(&origin->io, stopped);
    }
    const timespec at = origin->stream.TimeOfFrame(origin->stream.HaltFrame());
    for (VcodecPcm* peer = origin->linkNext; peer != origin; peer = peer->linkNext)
    {
        const snd_pcm_state_t state = peer->io.state;
        if (state == SND_PCM_STATE_OPEN || state == SND_PCM_STATE_DISCONNECTED || state == stopped)
        {
            continue;
        }
        if (suspend && state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_DRAINING)
        {
            continue;
        }
        if (suspend)
        {
            peer->stream.SuspendWithGroup(origin->stream.ResumeOk());
        }
        else
        {
            peer->stream.XrunWithGroup();
        }
        if (Disconnected(&peer->io))
        {
            continue;
        }
        (void)snd_pcm_ioplug_set_state(&peer->io, stopped);
        SetTrigger(peer, at);
    }
}

// After a look at a stream: the faults due on the running streams linked to it are found too, as
// their period interrupts would have found them, and an xrun or suspend any of them declared stops
// the group. Called with the codec lock.
void CheckGroup(VcodecPcm* self)
{
    if (self->linkNext == self)
    {
        self->groupHalts = self->stream.Halts();
        return;
    }
    for (VcodecPcm* peer = self->linkNext; peer != self; peer = peer->linkNext)
    {
        // A draining stream's end is no xrun; its own drain sees to it.
        if (peer->io.state == SND_PCM_STATE_RUNNING)
        {
            peer->stream.CheckFaults();
        }
    }
    VcodecPcm* member = self;
    do
    {
        if (member->stream.Halts() != member->groupHalts)
        {
            member->groupHalts = member->stream.Halts();
            StopGroupWith(member, self);
        }
        member = member->linkNext;
    } while (member != self);
}

// As snd_pcm_action_group for a start: the linked streams start on one codec frame, with one trigger
// time; ioplug marks the stream it was asked to start running, the codec marks the others.
int PcmStart(snd_pcm_ioplug_t* io)
{
    const Locked lock(g_codecLock);
    if (Disconnected(io))
    {
        return -ENODEV;
    }
    VcodecPcm* const self = Self(io);
    for (VcodecPcm* peer = self->linkNext; peer != self; peer = peer->linkNext)
    {
        if (peer->io.state != SND_PCM_STATE_PREPARED)
        {
            return -EBADFD;
        }
    }
    const int64_t instant = vboard::MonotonicNs();
    int result = self->stream.StartAt(io->appl_ptr, instant);
    for (VcodecPcm* peer = self->linkNext; peer != self && result >= 0; peer = peer->linkNext)
    {
        result = peer->stream.StartAt(peer->stream.Appl(), instant);
        if (result >= 0)
        {
            result = snd_pcm_ioplug_set_state(&peer->io, SND_PCM_STATE_RUNNING);
        }
    }
    if (result < 0)
    {
        VcodecPcm* member = self;
        do
        {
            member->stream.Stop(member->stream.Appl());
            if (member != self)
            {
                (void)snd_pcm_ioplug_set_state(&member->io, SND_PCM_STATE_PREPARED);
            }
            member = member->linkNext;
        } while (member != self);
        return result;
    }
    // Dated at the start instant, as the kernel dates it right after the trigger: not after the
    // start's log line, which under emulation alone takes a quarter of a millisecond.
    const timespec at {static_cast<time_t>(instant / 1000000000), static_cast<long>(instant % 1000000000)};
    VcodecPcm* member = self;
    do
    {
        SetTrigger(member, at);
        member = member->linkNext;
    } while (member != self);
    return 0;
}

// As snd_pcm_drop, a group action: the linked streams stop too; the end of a drain stops the
// draining stream alone. A linked stream's thread in libasound's wait gets -EIO (pcm_hw: -EBADFD).
int PcmStop(snd_pcm_ioplug_t* io)
{
    const Locked lock(g_codecLock);
    VcodecPcm* const self = Self(io);
    const timespec now = MonotonicNow();
    self->stream.Stop(io->appl_ptr);
    SetTrigger(self, now);
    if (io->state == SND_PCM_STATE_DRAINING)
    {
        return 0;
    }
    for (VcodecPcm* peer = self->linkNext; peer != self; peer = peer->linkNext)
    {
        if (peer->io.state == SND_PCM_STATE_OPEN || peer->io.state == SND_PCM_STATE_SETUP ||
            peer->io.state == SND_PCM_STATE_DISCONNECTED)
        {
            continue;
        }
        peer->stream.Stop(peer->stream.Appl());
        (void)snd_pcm_ioplug_set_state(&peer->io, SND_PCM_STATE_SETUP);
        SetTrigger(peer, now);
    }
    return 0;
}

// ioplug asks at every snd_pcm_avail_update too, where a kernel device's mmapped pointer stays at the
// last interrupt's until a hwsync, status or transfer.
snd_pcm_sframes_t PcmPointer(snd_pcm_ioplug_t* io)
{
    const Locked lock(g_codecLock);
    VcodecPcm* const self = Self(io);
    uint64_t hw = 0;
    CodecStream::Position position = self->stream.Pointer(io->appl_ptr, hw);
    CheckGroup(self);
    if (position == CodecStream::Position::OK && self->stream.Xrun())
    {
        position = CodecStream::Position::XRUN; // stopped by a linked stream's xrun just now
    }
    switch (position)
    {
    case CodecStream::Position::XRUN:
        return -EPIPE;
    case CodecStream::Position::SUSPENDED:
        (void)snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
        break;
    case CodecStream::Position::GONE:
        // Not an error here: ioplug would turn it into an xrun.
        (void)snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
        break;
    case CodecStream::Position::OK:
        break;
    }
    return static_cast<snd_pcm_sframes_t>(hw);
}

snd_pcm_sframes_t PcmTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                              snd_pcm_uframes_t size)
{
    const snd_pcm_channel_area_t& area = areas[0];
    char* base = static_cast<char*>(area.addr) + (area.first + static_cast<size_t>(area.step) * offset) / 8;
    const size_t stride = area.step / 8;
    const Locked lock(g_codecLock);
    CodecStream& stream = Self(io)->stream;
    if (Disconnected(io))
    {
        return -ENODEV;
    }
    stream.SetBlocking(io->nonblock == 0);
    if (IsPlayback(io))
    {
        return stream.Write(io->appl_ptr, base, stride, size);
    }
    return stream.Read(io->appl_ptr, base, stride, size);
}

int PcmClose(snd_pcm_ioplug_t* io)
{
    // Closing a running stream drops what it had queued, as a kernel driver does: the speaker
    // must not go on to play it (into another sink of this process, for instance). A linked
    // stream leaves its group first, so the others go on.
    VcodecPcm* const self = Self(io);
    {
        const std::lock_guard<std::mutex> members(g_groupMembers);
        const Locked lock(g_codecLock);
        Unlink(self);
        self->stream.Stop(io->appl_ptr);
    }
    Destroy(self);
    return 0;
}

// libasound gives an ioplug no say in the info bits of a configuration space: hw_refine
// overwrites them, so snd_pcm_hw_params_is_monotonic would say "gettimeofday" while the stream's
// timestamps are CLOCK_MONOTONIC. The codec marks every space ioplug refined (the hw_refine hook)
// and the configuration it installs. snd_pcm_hw_params_t is
// the kernel's struct snd_pcm_hw_params (alsa-lib hands it to the HW_PARAMS ioctl as it is): its
// info word follows flags, 8 masks of 32 bytes, 21 intervals of 12 bytes, rmask and cmask;
// alsa-lib keeps its monotonic flag in the word's top bit. The result is checked through
// alsa-lib, and the word is left alone if the layout is not the one known.
// SND_PCM_IOPLUG_FLAG_MONOTONIC only picks the clock of ioplug's own stamps.
void MarkMonotonic(snd_pcm_hw_params_t* params)
{
    constexpr size_t INFO_OFFSET = 4 + 8 * 32 + 21 * 12 + 4 + 4;
    constexpr uint32_t INFO_MONOTONIC = 0x80000000u;
    if (snd_pcm_hw_params_sizeof() < INFO_OFFSET + sizeof(uint32_t) || snd_pcm_hw_params_is_monotonic(params))
    {
        return;
    }
    unsigned char* const word = reinterpret_cast<unsigned char*>(params) + INFO_OFFSET;
    uint32_t info = 0;
    std::memcpy(&info, word, sizeof(info));
    const uint32_t marked = info | INFO_MONOTONIC;
    std::memcpy(word, &marked, sizeof(marked));
    if (snd_pcm_hw_params_is_monotonic(params) != 1)
    {
        std::memcpy(word, &info, sizeof(info));
    }
}

int PcmHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params)
{
    const bool playback = IsPlayback(io);
    const uint32_t cut = (playback ? Self(io)->config.playback : Self(io)->config.capture).shortFrames;
    if (cut >= io->period_size)
    {
        SNDERR("vcodec: %s %u cuts no period of %lu frames", playback ? "playback_short" : "capture_short", cut,
               static_cast<unsigned long>(io->period_size));
        return -EINVAL;
    }
    int result = 0;
    {
        const Locked lock(g_codecLock);
        result = Self(io)->stream.Configure(io->buffer_size, io->period_size);
    }
    if (result == 0)
    {
        MarkMonotonic(params);
    }
    return result;
}

int PcmSwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params)
{
    snd_pcm_uframes_t availMin = 0;
    snd_pcm_uframes_t stopThreshold = 0;
    snd_pcm_uframes_t boundary = 0;
    int result = snd_pcm_sw_params_get_avail_min(params, &availMin);
    if (result >= 0)
    {
        result = snd_pcm_sw_params_get_stop_threshold(params, &stopThreshold);
    }
    if (result >= 0)
    {
        result = snd_pcm_sw_params_get_boundary(params, &boundary);
    }
    snd_pcm_tstamp_t tstampMode = SND_PCM_TSTAMP_NONE;
    if (result >= 0)
    {
        result = snd_pcm_sw_params_get_tstamp_mode(params, &tstampMode);
    }
    if (result < 0)
    {
        return result;
    }
    const Locked lock(g_codecLock);
    Self(io)->tstampMode = tstampMode;
    Self(io)->stream.SetSoftware(availMin, stopThreshold, boundary);
    return 0;
}

// Before ioplug resets the pointers. As snd_pcm_prepare on a group (snd_pcm_pre_prepare): none of
// it while one of its streams runs (-EBUSY) or is not set up or gone (-EBADFD). A stream alone is
// prepared from any state, as ioplug does, where snd_pcm_pre_prepare refuses a running one.
int HookPrepare(snd_pcm_ioplug_t* io)
{
    if (t_groupPrepare)
    {
        return 0;
    }
    const Locked lock(g_codecLock);
    VcodecPcm* const self = Self(io);
    CheckGroup(self); // what the group's interrupts would have found by now
    VcodecPcm* member = self;
    do
    {
        const bool gone = member != self && Disconnected(&member->io);
        const snd_pcm_state_t state = member->io.state;
        if (member != self && (gone || state == SND_PCM_STATE_OPEN))
        {
            return -EBADFD;
        }
        if (self->linkNext != self &&
            (state == SND_PCM_STATE_RUNNING || (state == SND_PCM_STATE_DRAINING && IsPlayback(&member->io))))
        {
            return -EBUSY;
        }
        member = member->linkNext;
    } while (member != self);
    return 0;
}

// As snd_pcm_prepare, a group action: the other streams are prepared with this one, each through
// libasound (so that ioplug resets its pointers too), outside the codec lock.
int PcmPrepare(snd_pcm_ioplug_t* io)
{
    VcodecPcm* const self = Self(io);
    if (t_groupPrepare)
    {
        const Locked lock(g_codecLock);
        return Disconnected(io) ? -ENODEV : self->stream.Prepare();
    }
    const std::lock_guard<std::mutex> members(g_groupMembers);
    {
        const Locked lock(g_codecLock);
        if (Disconnected(io))
        {
            return -ENODEV;
        }
        const int result = self->stream.Prepare();
        if (result < 0 || self->linkNext == self)
        {
            return result;
        }
    }
    int result = 0;
    t_groupPrepare = true;
    for (VcodecPcm* peer = self->linkNext; peer != self; peer = peer->linkNext)
    {
        const int prepared = snd_pcm_prepare(peer->io.pcm);
        result = result < 0 ? result : prepared;
    }
    t_groupPrepare = false;
    return result;
}

int PcmDrain(snd_pcm_ioplug_t* io)
{
    VcodecPcm* const self = Self(io);
    CodecStream& stream = self->stream;
    std::unique_lock<CodecLock> lock(g_codecLock);
    if (Disconnected(io))
    {
        return -ENODEV;
    }
    if (!IsPlayback(io))
    {
        return 0;
    }
    // As snd_pcm_do_drain_init: a stream that never reached its start threshold plays what it holds.
    if (!stream.Running())
    {
        if (io->appl_ptr == 0)
        {
            return 0;
        }
        const int result = stream.Start(io->appl_ptr);
        if (result < 0)
        {
            return result;
        }
    }
    const int64_t now = stream.Now();
    const int64_t lastFrame = stream.FrameOf(io->appl_ptr);
    if (io->nonblock && now < lastFrame)
    {
        return -EAGAIN;
    }
    // As snd_pcm_drain: with no period interrupt for max(100 ms, 1.1 buffer times) it gives up,
    // stops the stream (SETUP) and fails with -EIO.
    const int64_t patience = std::max<int64_t>(static_cast<int64_t>(io->buffer_size) * 11 / 10, CODEC_RATE / 10);
    const int64_t stallFrame = stream.StallFrame(now, io->appl_ptr, patience);
    const timespec end = stream.TimeOfFrame(std::min(lastFrame, stallFrame));
    lock.unlock();
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR)
    {
    }
    lock.lock();
    // A linked stream's xrun or suspend stopped this one too: ioplug must not drop it (nor, with
    // it, the group) as if the drain had ended. The kernel's drain would have returned at once.
    if (stream.Xrun())
    {
        return -EPIPE;
    }
    if (stream.Suspended())
    {
        return -ESTRPIPE;
    }
    if (stallFrame < lastFrame)
    {
        stream.Stop(io->appl_ptr);
        SetTrigger(self, MonotonicNow());
        (void)snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SETUP);
        return -EIO;
    }
    return 0;
}

// As snd_pcm_resume, a group action: the suspended streams of the group resume on one instant,
// with one trigger time.
int PcmResume(snd_pcm_ioplug_t* io)
{
    // ioplug returns 0 to the application whatever this answers; a failed resume shows as a
    // stream that stays suspended (the next transfer gives -ESTRPIPE) until snd_pcm_prepare,
    // a gone device as one that stays disconnected.
    const Locked lock(g_codecLock);
    if (Disconnected(io))
    {
        return -ENODEV;
    }
    if (io->state != SND_PCM_STATE_SUSPENDED)
    {
        return 0;
    }
    VcodecPcm* const self = Self(io);
    const int64_t instant = vboard::MonotonicNs();
    const timespec at = vboard::CodecClock::TimeOfNs(instant);
    int result = 0;
    VcodecPcm* member = self;
    do
    {
        if (member->io.state == SND_PCM_STATE_SUSPENDED)
        {
            const uint64_t appl = member == self ? io->appl_ptr : member->stream.Appl();
            const int resumed = member->stream.ResumeAt(appl, instant);
            if (resumed == 0 && member->stream.Running())
            {
                SetTrigger(member, at);
                (void)snd_pcm_ioplug_set_state(&member->io, SND_PCM_STATE_RUNNING);
            }
            else if (resumed == -ENODEV)
            {
                (void)Disconnected(&member->io);
            }
            result = member == self ? resumed : result;
        }
        member = member->linkNext;
    } while (member != self);
    return result;
}

int PcmPollCount(snd_pcm_ioplug_t* io)
{
    return Self(io)->stream.PollCount();
}

int PcmPollDescriptors(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int space)
{
    return Self(io)->stream.PollDescriptors(pfd, space);
}

int PcmPollRevents(snd_pcm_ioplug_t* io, struct pollfd* /*pfd*/, unsigned int /*nfds*/, unsigned short* revents)
{
    const Locked lock(g_codecLock);
    VcodecPcm* const self = Self(io);
    CodecStream& stream = self->stream;
    if (Disconnected(io))
    {
        // The descriptor stays readable and the application learns why it woke from the error.
        *revents = 0;
        return -ENODEV;
    }
    const snd_pcm_state_t state = io->state;
    const bool running = state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_DRAINING;
    const bool prepared = state == SND_PCM_STATE_PREPARED;
    CodecStream::Ready ready = CodecStream::Ready::ERROR;
    if (running || prepared)
    {
        ready = stream.Revents(running, prepared, io->appl_ptr);
    }
    else
    {
        stream.WakeNow(); // errors stay visible to poll until the application acts on them
    }
    if (ready != CodecStream::Ready::GONE)
    {
        CheckGroup(self);
        if ((running || prepared) && (stream.Xrun() || stream.Suspended()))
        {
            ready = CodecStream::Ready::ERROR; // this stream's, or a linked stream's just now
        }
    }
    switch (ready)
    {
    case CodecStream::Ready::YES:
        *revents = IsPlayback(io) ? POLLOUT : POLLIN;
        break;
    case CodecStream::Ready::NO:
        *revents = 0;
        break;
    case CodecStream::Ready::ERROR:
        *revents = POLLERR;
        break;
    case CodecStream::Ready::GONE:
        (void)snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
        *revents = 0;
        return -ENODEV;
    }
    // The fault may have struck just now: the state must say which, or ALSA reports -EIO.
    if (running && stream.Xrun())
    {
        (void)snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
    }
    else if (running && stream.Suspended())
    {
        (void)snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
    }
    return 0;
}

// As snd_pcm_update_hw_ptr0 and snd_pcm_status64: a kernel device stores the status time (which
// pcm_hw's htimestamp reads too) only with SNDRV_PCM_TSTAMP_ENABLE, else it is zero. ioplug's
// snd_pcm_ioplug_status and snd_pcm_generic_real_htimestamp always read the clock: with timestamps
// "kernel" the codec takes the time away again when the mode is none.
bool TimestampsOff(const VcodecPcm* pcm)
{
    return pcm->config.kernelTimestamps && pcm->tstampMode == SND_PCM_TSTAMP_NONE;
}

void HookRefined(snd_pcm_ioplug_t* /*io*/, snd_pcm_hw_params_t* params)
{
    MarkMonotonic(params);
}

// snd_pcm_ioplug_status reads the clock after the pointer: its time may be a frame past it.
void HookStatus(snd_pcm_ioplug_t* io, snd_pcm_status_t* status)
{
    const Locked lock(g_codecLock);
    VcodecPcm* const pcm = Self(io);
    NoteHalts(pcm);
    const timespec none {};
    (void)vboard::SetStatusTimes(status, &pcm->trigger, TimestampsOff(pcm) ? &none : nullptr);
}

// snd_pcm_generic_real_htimestamp reads the clock between two pointer reads that agree: the time
// matches the pointer to the frame.
void HookHtimestamp(snd_pcm_ioplug_t* io, snd_htimestamp_t* tstamp)
{
    const Locked lock(g_codecLock);
    if (TimestampsOff(Self(io)))
    {
        *tstamp = snd_htimestamp_t {};
    }
}

int HookLink(snd_pcm_ioplug_t* io, snd_pcm_ioplug_t* other)
{
    const std::lock_guard<std::mutex> members(g_groupMembers);
    const Locked lock(g_codecLock);
    VcodecPcm* const a = Self(io);
    VcodecPcm* const b = Self(other);
    if (a->config.refuseLink || b->config.refuseLink)
    {
        return -EINVAL; // as pcm_hw for two devices that cannot start together
    }
    // As the kernel's snd_pcm_link: only two streams set up and in the same state join.
    if (io->state == SND_PCM_STATE_OPEN || io->state != other->state)
    {
        return -EBADFD;
    }
    for (VcodecPcm* member = a->linkNext; member != a; member = member->linkNext)
    {
        if (member == b)
        {
            return -EALREADY; // as the kernel answers for a stream already linked
        }
    }
    if (a == b || b->linkNext != b)
    {
        return -EALREADY;
    }
    b->linkNext = a->linkNext;
    a->linkNext = b;
    b->groupHalts = b->stream.Halts();
    return 0;
}

int HookUnlink(snd_pcm_ioplug_t* io)
{
    const std::lock_guard<std::mutex> members(g_groupMembers);
    const Locked lock(g_codecLock);
    if (Self(io)->linkNext == Self(io))
    {
        return -EALREADY;
    }
    Unlink(Self(io));
    return 0;
}

const snd_pcm_ioplug_callback_t VCODEC_CALLBACKS = {
    .start = PcmStart,
    .stop = PcmStop,
    .pointer = PcmPointer,
    .transfer = PcmTransfer,
    .close = PcmClose,
    .hw_params = PcmHwParams,
    .hw_free = nullptr,
    .sw_params = PcmSwParams,
    .prepare = PcmPrepare,
    .drain = PcmDrain,
    .pause = nullptr,
    .resume = PcmResume,
    .poll_descriptors_count = PcmPollCount,
    .poll_descriptors = PcmPollDescriptors,
    .poll_revents = PcmPollRevents,
    .dump = nullptr,
    .delay = nullptr,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

// The codec's hardware constraints; the refuse_* faults take one value away.
int SetConstraints(snd_pcm_ioplug_t* io, const vboard::VcodecPcmConfig& config)
{
    static const unsigned ACCESSES[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned FORMATS[] = {SND_PCM_FORMAT_S16_LE};
    const unsigned rate = config.refuseRate ? 44100 : 48000;
    static constexpr unsigned FRAME_BYTES = 2;
    // Without 240 frames: the sizes a codec with power-of-two DMA blocks would offer.
    static constexpr unsigned PERIOD_BYTES_WITHOUT_240[] = {64 * FRAME_BYTES,   128 * FRAME_BYTES,  256 * FRAME_BYTES,
                                                            512 * FRAME_BYTES,  1024 * FRAME_BYTES, 2048 * FRAME_BYTES,
                                                            4096 * FRAME_BYTES, 8192 * FRAME_BYTES};
    static_assert(std::end(PERIOD_BYTES_WITHOUT_240)[-1] == vboard::MAX_POWER_OF_TWO_PERIOD_FRAMES * FRAME_BYTES);
    static const unsigned BUFFER_BYTES_WITHOUT_480[] = {
        256 * FRAME_BYTES,  512 * FRAME_BYTES,   720 * FRAME_BYTES,   960 * FRAME_BYTES,   1024 * FRAME_BYTES,
        1920 * FRAME_BYTES, 2048 * FRAME_BYTES,  4096 * FRAME_BYTES,  4800 * FRAME_BYTES,  8192 * FRAME_BYTES,
        9600 * FRAME_BYTES, 16384 * FRAME_BYTES, 24000 * FRAME_BYTES, 32768 * FRAME_BYTES, 48000 * FRAME_BYTES};
    int result = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, ACCESSES);
    if (result >= 0)
    {
        result = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, FORMATS);
    }
    if (result >= 0)
    {
        result = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1);
    }
    if (result >= 0)
    {
        result = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, 1, &rate);
    }
    if (result >= 0)
    {
        result = config.refusePeriod
                     ? snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                                     std::size(PERIOD_BYTES_WITHOUT_240), PERIOD_BYTES_WITHOUT_240)
                     : snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 16 * FRAME_BYTES,
                                                       vboard::MAX_PERIOD_FRAMES * FRAME_BYTES);
    }
    if (result >= 0)
    {
        result = config.refuseBuffer
                     ? snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES,
                                                     std::size(BUFFER_BYTES_WITHOUT_480), BUFFER_BYTES_WITHOUT_480)
                     : snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 32 * FRAME_BYTES,
                                                       48000 * FRAME_BYTES);
    }
    if (result >= 0)
    {
        result = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
    }
    return result;
}

int OpenDevice(VcodecPcm* pcm, const char* name, snd_pcm_stream_t stream, int mode)
{
    const vboard::VcodecPcmConfig& config = pcm->config;
    const bool playback = stream == SND_PCM_STREAM_PLAYBACK;
    std::string error;
    int result = 0;
    // Both streams check the microphone, so a bad source is an error whichever opens first.
    result = pcm->mic.Init(config.mic, error);
    if (result < 0)
    {
        SNDERR("vcodec: %s", error.c_str());
        return result;
    }
    if (!config.statePath.empty())
    {
        result = vboard::CodecState::Open(config.statePath.c_str(), &pcm->state);
        if (result < 0)
        {
            SNDERR("vcodec: state %s: %s", config.statePath.c_str(), snd_strerror(result));
            return result;
        }
    }
    if (playback)
    {
        bool expected = false;
        if (!g_playbackOpen.compare_exchange_strong(expected, true))
        {
            SNDERR("vcodec: the playback stream is already open in this process");
            return -EBUSY;
        }
        pcm->ownsPlayback = true;
        vboard::ProcessSpeaker().ForgetFrom(vboard::CodecClock(config.playbackPpb).Now());
        if (!config.sinkPath.empty())
        {
            result = pcm->sink.Open(config.sinkPath, &vboard::ProcessSpeaker(), vboard::CodecClock(config.playbackPpb),
                                    error);
            if (result < 0)
            {
                SNDERR("vcodec: %s", error.c_str());
                return result;
            }
        }
    }
    if (!config.eventsPath.empty())
    {
        pcm->eventFd = open(config.eventsPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (pcm->eventFd < 0)
        {
            result = -errno;
            SNDERR("vcodec: events %s: %s", config.eventsPath.c_str(), snd_strerror(result));
            return result;
        }
    }
    vboard::StreamSetup setup;
    setup.playback = playback;
    setup.pollFds = config.pollFds;
    setup.faults = playback ? config.playback : config.capture;
    setup.speaker = &vboard::ProcessSpeaker();
    setup.mic = &pcm->mic;
    setup.state = pcm->state;
    setup.acoustic = vboard::AcousticPath(config.acoustic);
    setup.eventFd = pcm->eventFd;
    setup.clock = vboard::CodecClock(playback ? config.playbackPpb : config.capturePpb);
    setup.speakerClock = vboard::CodecClock(config.playbackPpb);
    setup.periodStep = config.periodStep;
    setup.wakeupJitterNs = config.wakeupJitterUs * 1000;
    setup.wakeupSeed = config.playback.randomSeed;
    result = pcm->stream.Init(setup);
    if (result < 0)
    {
        SNDERR("vcodec: cannot create the stream's clock: %s", snd_strerror(result));
        return result;
    }

    snd_pcm_ioplug_t& io = pcm->io;
    io.version = SND_PCM_IOPLUG_VERSION;
    io.name = "Virtual board codec";
    io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    io.poll_fd = pcm->stream.TimerFd();
    io.poll_events = POLLIN;
    io.mmap_rw = 0;
    io.callback = &VCODEC_CALLBACKS;
    io.private_data = pcm;
    result = snd_pcm_ioplug_create(&io, name, stream, mode);
    if (result < 0)
    {
        return result;
    }
    result = SetConstraints(&io, config);
    if (result < 0)
    {
        // The PCM exists now: closing it frees everything through the close callback.
        return result;
    }
    vboard::IoplugHookHandlers hooks;
    hooks.refined = HookRefined;
    hooks.status = HookStatus;
    hooks.htimestamp = HookHtimestamp;
    hooks.prepare = HookPrepare;
    hooks.link = HookLink;
    hooks.unlink = HookUnlink;
    // A plain ioplug would be a device unlike the codec (its timestamps, no link, prepares alone):
    // better no device than that one, quietly.
    switch (vboard::InstallIoplugHooks(&io, hooks))
    {
    case vboard::HookInstall::DONE:
        return 0;
    case vboard::HookInstall::OTHER_VERSION:
        SNDERR("vcodec: libasound %s is not supported: the codec runs on libasound %s only", snd_asoundlib_version(),
               vboard::HookedLibasoundVersion());
        break;
    case vboard::HookInstall::OTHER_LAYOUT:
        SNDERR("vcodec: libasound %s is not laid out as libasound %s, the one the codec runs on",
               snd_asoundlib_version(), vboard::HookedLibasoundVersion());
        break;
    }
    return -ENOTSUP;
}
} // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(vcodec)
{
    (void)root;
    vboard::VcodecPcmConfig config;
    int result = vboard::ParseVcodecPcmConfig(conf, config);
    if (result < 0)
    {
        return result;
    }
    if (stream == SND_PCM_STREAM_CAPTURE && config.captureOpenFail)
    {
        SNDERR("vcodec: the capture stream cannot be opened (capture_open_fail)");
        return -ENODEV;
    }
    VcodecPcm* pcm = nullptr;
    try
    {
        pcm = new VcodecPcm();
        pcm->config = config;
    }
    catch (...)
    {
        delete pcm;
        return -ENOMEM;
    }
    result = OpenDevice(pcm, name, stream, mode);
    if (result < 0)
    {
        if (pcm->io.pcm != nullptr)
        {
            (void)snd_pcm_ioplug_delete(&pcm->io); // calls the close callback
        }
        else
        {
            Destroy(pcm);
        }
        return result;
    }
    *pcmp = pcm->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(vcodec);

} // extern "C"
