#include "codec_stream.h"

#include "codec_clock.h"
#include "codec_state.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace vboard
{
namespace
{
int16_t Saturate(double value)
{
    return static_cast<int16_t>(std::lround(
        std::clamp<double>(value, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max())));
}

int64_t MsToFrames(int64_t ms)
{
    return ms * CODEC_RATE / 1000;
}
} // namespace

CodecStream::~CodecStream()
{
    if (m_timerFd >= 0)
    {
        (void)close(m_timerFd);
    }
    if (m_extraFd >= 0)
    {
        (void)close(m_extraFd);
    }
}

int CodecStream::Init(const StreamSetup& setup)
{
    m_setup = setup;
    m_resumeOk = setup.faults.resumeOk;
    // Each stream draws its own sequence from the one seed.
    m_randomState = setup.faults.randomSeed ^ (setup.playback ? 0x706c6179ull : 0x63617074ull);
    m_timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_timerFd < 0)
    {
        return -errno;
    }
    if (setup.pollFds > 1)
    {
        // A second descriptor, as some codecs' drivers have (never ready by itself).
        m_extraFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_extraFd < 0)
        {
            return -errno;
        }
    }
    return 0;
}

int CodecStream::Configure(uint64_t bufferSize, uint64_t periodSize)
{
    if (bufferSize == 0 || periodSize == 0 || bufferSize > SpeakerLine::SLOTS / 4)
    {
        return -EINVAL;
    }
    try
    {
        m_buffer.assign(bufferSize, 0);
    }
    catch (...)
    {
        return -ENOMEM;
    }
    m_bufferSize = bufferSize;
    m_periodSize = periodSize;
    m_availMin = periodSize;
    m_stopThreshold = bufferSize;
    return 0;
}

void CodecStream::SetSoftware(uint64_t availMin, uint64_t stopThreshold, uint64_t boundary)
{
    m_availMin = std::max<uint64_t>(availMin, 1);
    m_stopThreshold = stopThreshold;
    m_boundary = boundary;
}

// Where the DMA is at a codec frame, in frames since the start.
uint64_t CodecStream::TruePosition(int64_t frame) const
{
    return static_cast<uint64_t>(std::max<int64_t>(Ticks(frame) - m_startTick, 0));
}

// What the driver's pointer says of a position: the position itself (a residue counter), or the
// last period boundary passed (a pointer that moves once per period).
uint64_t CodecStream::Reported(uint64_t position) const
{
    if (!m_setup.periodStep || m_periodSize == 0)
    {
        return position;
    }
    return position - position % m_periodSize;
}

// Period interrupts: interrupt i of a run comes when the pointer crosses position i * period, late
// by a latency of 0..wakeupJitterNs drawn from the seed, the run and i (the same on every open).
// An interrupt cannot overtake the one before: a handler held up past the next boundary serves both.
int64_t CodecStream::JitterNs(uint64_t irq) const
{
    if (m_setup.wakeupJitterNs <= 0)
    {
        return 0;
    }
    uint64_t z = m_setup.wakeupSeed ^ (m_setup.playback ? 0x706c6179ull : 0x63617074ull);
    z += (m_runCount * 0x9e3779b97f4a7c15ull) ^ (irq * 0xd1b54a32d192ed03ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<int64_t>(z % (static_cast<uint64_t>(m_setup.wakeupJitterNs) + 1));
}

int64_t CodecStream::IrqRawNs(uint64_t irq) const
{
    const int64_t frame = FrameOfTick(m_startTick + static_cast<int64_t>(irq * m_periodSize));
    if (frame == NEVER)
    {
        return NEVER;
    }
    return m_setup.clock.NsOfFrame(frame) + JitterNs(irq);
}

uint64_t CodecStream::IrqWindow() const
{
    // How many interrupts before one may still hold it up (one more for a fast crystal).
    const int64_t periodNs = CodecNsOfFrame(static_cast<int64_t>(m_periodSize));
    return static_cast<uint64_t>((m_setup.wakeupJitterNs + periodNs - 1) / std::max<int64_t>(periodNs, 1)) + 1;
}

int64_t CodecStream::IrqNs(uint64_t irq) const
{
    const uint64_t window = m_setup.wakeupJitterNs > 0 ? IrqWindow() : 0;
    int64_t at = IrqRawNs(irq);
    for (uint64_t before = irq > window ? irq - window : 1; before < irq && at != NEVER; ++before)
    {
        at = std::max(at, IrqRawNs(before));
    }
    return at;
}

// The last interrupt delivered by nowNs (0: none yet). An interrupt whose own time has not come
// holds up every later one within the window, and those past it come after nowNs anyway.
uint64_t CodecStream::LastIrq(int64_t nowNs) const
{
    if (!m_running || m_periodSize == 0)
    {
        return 0;
    }
    const uint64_t crossed = TruePosition(m_setup.clock.FrameOfNs(nowNs)) / m_periodSize;
    const uint64_t window = m_setup.wakeupJitterNs > 0 ? IrqWindow() : 0;
    const uint64_t from = crossed > window + 1 ? crossed - window - 1 : 1;
    for (uint64_t irq = from; irq <= crossed; ++irq)
    {
        if (IrqRawNs(irq) > nowNs)
        {
            return irq - 1;
        }
    }
    return crossed;
}

// The pointer as the kernel's runtime->status->hw_ptr holds it: moved by snd_pcm_period_elapsed and
// by each read the application made (hwsync, status, a transfer); snd_pcm_poll reads none.
uint64_t CodecStream::KnownHw(int64_t nowNs) const
{
    uint64_t known = m_seenHw;
    const uint64_t irq = LastIrq(nowNs);
    if (irq > 0)
    {
        known = std::max(known, Reported(TruePosition(m_setup.clock.FrameOfNs(IrqNs(irq)))));
    }
    return known;
}

// The playback crystal's frame at the time of a frame of this stream's.
int64_t CodecStream::SpeakerFrame(int64_t frame) const
{
    if (m_setup.speakerClock.Ppb() == m_setup.clock.Ppb())
    {
        return frame;
    }
    return m_setup.speakerClock.FrameOfNs(m_setup.clock.NsOfFrame(frame));
}

// The pointer moves with the codec's clock, which may stop for a while (or for good): a tick is
// a codec frame the clock ran through, and Ticks(frame) counts them as codec frames do, less the
// frames of a stop before the frame. Without a stop, ticks are codec frames.
int64_t CodecStream::Ticks(int64_t frame) const
{
    if (frame <= m_clockStopFrame)
    {
        return frame;
    }
    if (frame < m_clockStartFrame)
    {
        return m_clockStopFrame;
    }
    return frame - (m_clockStartFrame - m_clockStopFrame);
}

int64_t CodecStream::FrameOfTick(int64_t tick) const
{
    if (tick < m_clockStopFrame)
    {
        return tick;
    }
    if (m_clockStartFrame == NEVER)
    {
        return NEVER;
    }
    return tick + (m_clockStartFrame - m_clockStopFrame);
}

int64_t CodecStream::FrameOf(uint64_t pos) const
{
    return FrameOfTick(m_startTick + static_cast<int64_t>(pos));
}

int64_t CodecStream::StallFrame(int64_t from, uint64_t pos, int64_t patience) const
{
    if (FrameOf(pos) <= m_clockStopFrame || from >= m_clockStartFrame)
    {
        return NEVER;
    }
    const int64_t stalled = std::max(from, m_clockStopFrame);
    if (m_clockStartFrame != NEVER && m_clockStartFrame - stalled <= patience)
    {
        return NEVER;
    }
    return stalled + patience;
}

void CodecStream::NoteClock(int64_t now)
{
    // Logged at the frames the clock stopped and ran again, once the stream has seen them.
    if (!m_clockStopLogged && now >= m_clockStopFrame)
    {
        m_clockStopLogged = true;
        Log(m_clockStopFrame, "clock-stop");
    }
    if (!m_clockStartLogged && now >= m_clockStartFrame)
    {
        m_clockStartLogged = true;
        Log(m_clockStartFrame, "clock-start");
    }
}

void CodecStream::Log(int64_t frame, const char* event) const noexcept
{
    if (m_setup.eventFd < 0)
    {
        return;
    }
    // One write per line: O_APPEND keeps the lines of both streams whole.
    char line[96];
    const int length = std::snprintf(line, sizeof(line), "%" PRId64 " %s %s\n", frame,
                                     m_setup.playback ? "playback" : "capture", event);
    if (length > 0 && static_cast<size_t>(length) < sizeof(line))
    {
        (void)!write(m_setup.eventFd, line, static_cast<size_t>(length));
    }
}

int64_t CodecStream::GoneFrame() const
{
    if (m_setup.faults.deadMs < 0 || !m_everStarted)
    {
        return -1;
    }
    return m_firstStartFrame + MsToFrames(m_setup.faults.deadMs);
}

bool CodecStream::CheckGone()
{
    if (m_gone)
    {
        return true;
    }
    // Every call looks here first: the clock's events go to the log before the stream's own (and
    // none after the unplug).
    const int64_t now = Now();
    const int64_t goneAt = GoneFrame();
    NoteClock(goneAt < 0 ? now : std::min(now, goneAt));
    if (goneAt < 0 || now < goneAt)
    {
        return false;
    }
    m_gone = true;
    Log(now, "dead");
    if (m_running)
    {
        // The pointer stops where the device did (or where the buffer ran out before that).
        uint64_t hw = static_cast<uint64_t>(std::max<int64_t>(Ticks(goneAt) - m_startTick, 0));
        hw = m_setup.playback ? std::min(hw, m_appl) : std::min(hw, m_appl + m_bufferSize);
        m_lastHw = m_boundary > 0 ? hw % m_boundary : hw;
    }
    m_running = false;
    // From now on every poll returns at once, as on an unplugged USB device.
    WakeNow();
    if (m_extraFd >= 0)
    {
        const uint64_t one = 1;
        (void)!write(m_extraFd, &one, sizeof(one));
    }
    return true;
}

void CodecStream::WakeNow()
{
    itimerspec timer {};
    timer.it_value.tv_nsec = 1; // an absolute time in the past: expires at once
    (void)timerfd_settime(m_timerFd, TFD_TIMER_ABSTIME, &timer, nullptr);
}

void CodecStream::ArmAtNs(int64_t ns)
{
    // The unplug wakes a sleeping poll too.
    const int64_t goneAt = GoneFrame();
    if (goneAt >= 0)
    {
        ns = std::min(ns, m_setup.clock.NsOfFrame(goneAt));
    }
    itimerspec timer {};
    timer.it_value = CodecClock::TimeOfNs(std::max<int64_t>(ns, 0));
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_nsec == 0)
    {
        timer.it_value.tv_nsec = 1;
    }
    (void)timerfd_settime(m_timerFd, TFD_TIMER_ABSTIME, &timer, nullptr);
}

void CodecStream::DisarmTimer()
{
    const int64_t goneAt = GoneFrame();
    if (goneAt >= 0)
    {
        ArmAtNs(m_setup.clock.NsOfFrame(goneAt));
        return;
    }
    itimerspec off {};
    (void)timerfd_settime(m_timerFd, 0, &off, nullptr);
}

// As __snd_pcm_lib_xfer, whose blocked read waits for min(rest, avail_min) (twake) where libasound's
// snd_pcm_read_areas polls for avail_min more: the frames a short blocking transfer took when it emptied
// the buffer count towards the next wake-up. The request's size is not seen here: taken as avail_min.
uint64_t CodecStream::WakeThreshold() const
{
    return m_availMin - std::min(m_drained, m_availMin - 1);
}

void CodecStream::NoteTransfer(uint64_t applAfter, uint64_t moved)
{
    const uint64_t end = m_setup.playback ? m_seenHw + m_bufferSize : m_seenHw;
    m_drained = m_blocking && applAfter >= end && moved < m_availMin ? m_drained + moved : 0;
}

void CodecStream::ArmNextPeriod()
{
    // As snd_pcm_poll and snd_pcm_update_state: ready at once while the pointer it knows leaves
    // avail_min frames to move, else woken by the first period interrupt after which it does. Only
    // interrupts wake it: in the kernel a status or a transfer that moves the pointer may too.
    if (!m_running || m_periodSize == 0)
    {
        return;
    }
    const int64_t nowNs = MonotonicNs();
    int64_t need = static_cast<int64_t>(m_appl + WakeThreshold());
    if (m_setup.playback)
    {
        need -= static_cast<int64_t>(m_bufferSize);
    }
    if (static_cast<int64_t>(KnownHw(nowNs)) >= need)
    {
        WakeNow();
        return;
    }
    const uint64_t last = LastIrq(nowNs);
    // An interrupt reads the pointer late, so one before the boundary of `need` may see it.
    const uint64_t window = m_setup.wakeupJitterNs > 0 ? IrqWindow() : 0;
    const uint64_t due = static_cast<uint64_t>(need) / m_periodSize;
    uint64_t irq = std::max(last + 1, due > window + 1 ? due - window - 1 : 1);
    for (;; ++irq)
    {
        // No interrupt while the clock is stopped: the wake-up comes when it runs again, if ever. A
        // kernel's blocking transfer would give up with -EIO; ioplug's waits on this very poll.
        const int64_t at = IrqNs(irq);
        if (at == NEVER)
        {
            DisarmTimer();
            return;
        }
        if (static_cast<int64_t>(Reported(TruePosition(m_setup.clock.FrameOfNs(at)))) >= need)
        {
            ArmAtNs(at);
            return;
        }
    }
}

void CodecStream::Play(int64_t frame, int16_t sample)
{
    // Nothing sounds from the unplug on, however late the application notices it: the sink's
    // writer may record that moment before the stream declares the device gone.
    const int64_t goneAt = GoneFrame();
    if (frame != NEVER && (goneAt < 0 || frame < goneAt))
    {
        m_setup.speaker->Put(frame, sample);
    }
}

void CodecStream::RepushBuffered(uint64_t fromPos, uint64_t appl)
{
    for (uint64_t pos = fromPos; pos < appl; ++pos)
    {
        Play(FrameOf(pos), m_buffer[pos % m_bufferSize]);
    }
}

void CodecStream::DropUnplayed(uint64_t hw, uint64_t appl)
{
    // Written but never played: the speaker must not hear it. Frame by frame, as a stopped clock
    // may have put a gap between them.
    if (!m_setup.playback)
    {
        return;
    }
    for (uint64_t pos = hw; pos < appl; ++pos)
    {
        const int64_t frame = FrameOf(pos);
        if (frame == NEVER)
        {
            break;
        }
        m_setup.speaker->Clear(frame, frame + 1);
    }
}

void CodecStream::Halt(int64_t now)
{
    if (m_running)
    {
        DropUnplayed(TruePosition(now), m_appl);
        m_running = false;
    }
}

// The hardware stops where it is; what the application wrote beyond it is lost.
void CodecStream::StopAsXrun(int64_t now, uint64_t truePos)
{
    Log(now, "xrun");
    m_xrun = true;
    m_suspended = false;
    m_shortPending = false;
    if (m_running)
    {
        DropUnplayed(truePos, m_appl);
        m_running = false;
    }
    WakeNow();
}

void CodecStream::StopAsSuspend(int64_t now, uint64_t truePos)
{
    Log(now, "suspend");
    m_suspended = true;
    m_frozenHw = m_setup.playback ? std::min(truePos, m_appl) : std::min(truePos, m_appl + m_bufferSize);
    DropUnplayed(m_frozenHw, m_appl);
    m_running = false;
    WakeNow();
}

void CodecStream::XrunWithGroup()
{
    if (CheckGone() || m_xrun)
    {
        return;
    }
    const int64_t now = Now();
    StopAsXrun(now, TruePosition(now));
}

void CodecStream::SuspendWithGroup(bool resumeOk)
{
    if (CheckGone() || !m_running)
    {
        return;
    }
    const int64_t now = Now();
    m_resumeOk = resumeOk;
    StopAsSuspend(now, TruePosition(now));
}

void CodecStream::CheckFaults()
{
    if (!m_running)
    {
        return;
    }
    uint64_t hw = 0;
    uint64_t reported = 0;
    (void)Update(m_appl, hw, reported);
}

// Where the period interrupt that found the stop threshold reached came: the first period boundary
// at or after the pointer position at which avail reached it, never before the start nor after now.
int64_t CodecStream::XrunFrame(int64_t now, uint64_t appl) const
{
    const uint64_t reach = m_setup.playback ? appl + m_stopThreshold - std::min(m_stopThreshold + appl, m_bufferSize)
                                            : appl + m_stopThreshold;
    const uint64_t period = std::max<uint64_t>(m_periodSize, 1);
    const uint64_t boundary = (reach + period - 1) / period * period;
    return std::clamp(FrameOf(boundary), m_startFrame, now);
}

int CodecStream::Prepare()
{
    if (CheckGone())
    {
        return -ENODEV;
    }
    Halt(Now());
    Log(Now(), "prepare");
    m_xrun = false;
    m_suspended = false;
    m_shortPending = false;
    m_lastHw = 0;
    m_seenHw = 0;
    m_drained = 0;
    m_appl = 0;
    if (m_setup.playback)
    {
        WakeNow(); // an empty playback buffer is writable at once
    }
    else
    {
        DisarmTimer();
    }
    return 0;
}

int CodecStream::Start(uint64_t appl)
{
    return StartAt(appl, MonotonicNs());
}

int CodecStream::StartAt(uint64_t appl, int64_t monotonicNs)
{
    if (CheckGone())
    {
        return -ENODEV;
    }
    // The frame of that instant on the stream's own crystal.
    m_startFrame = m_setup.clock.FrameOfNs(monotonicNs);
    Log(m_startFrame, "start");
    if (!m_everStarted)
    {
        m_everStarted = true;
        m_firstStartFrame = m_startFrame;
        if (m_setup.faults.randomEveryMs > 0)
        {
            m_nextRandomFault = m_firstStartFrame + RandomInterval();
        }
        if (m_setup.faults.clockStopMs >= 0)
        {
            m_clockStopFrame = m_firstStartFrame + MsToFrames(m_setup.faults.clockStopMs);
            if (m_setup.faults.clockStopLenMs >= 0)
            {
                m_clockStartFrame = m_clockStopFrame + MsToFrames(m_setup.faults.clockStopLenMs);
            }
        }
        NoteClock(m_startFrame);
    }
    // Started while the clock is stopped, the pointer stays at 0 until it runs again.
    m_startTick = Ticks(m_startFrame);
    m_running = true;
    m_dataShift = 0; // a start lines the data up with the DMA again
    m_seenHw = 0;
    m_drained = 0;
    ++m_runCount;
    m_appl = appl;
    if (m_setup.playback)
    {
        RepushBuffered(0, appl);
    }
    ArmNextPeriod();
    return 0;
}

void CodecStream::Stop(uint64_t appl)
{
    m_appl = appl;
    const int64_t now = Now();
    if (!m_gone)
    {
        NoteClock(now);
    }
    if (m_running)
    {
        Log(now, "stop");
    }
    Halt(now); // silent from the frame logged on
    WakeNow(); // a stopped stream reports POLLERR, as snd_pcm_poll does
}

int CodecStream::Resume(uint64_t appl)
{
    return ResumeAt(appl, MonotonicNs());
}

int CodecStream::ResumeAt(uint64_t appl, int64_t monotonicNs)
{
    if (CheckGone())
    {
        return -ENODEV;
    }
    if (!m_suspended)
    {
        return 0;
    }
    const int64_t now = m_setup.clock.FrameOfNs(monotonicNs);
    if (!m_resumeOk)
    {
        Log(now, "resume-fail");
        return -EIO;
    }
    Log(now, "resume");
    m_suspended = false;
    m_startTick = Ticks(now) - static_cast<int64_t>(m_frozenHw);
    m_running = true;
    m_seenHw = Reported(m_frozenHw);
    m_drained = 0;
    m_appl = appl;
    if (m_setup.playback)
    {
        RepushBuffered(m_frozenHw, appl);
    }
    ArmNextPeriod();
    return 0;
}

bool CodecStream::ScheduledFault(int64_t now, Position& fault)
{
    const StreamFaults& faults = m_setup.faults;
    if (faults.xrunMs >= 0 && !m_xrunFired && now >= m_firstStartFrame + MsToFrames(faults.xrunMs))
    {
        m_xrunFired = true;
        fault = Position::XRUN;
        return true;
    }
    if (faults.suspendMs >= 0 && !m_suspendFired && now >= m_firstStartFrame + MsToFrames(faults.suspendMs))
    {
        m_suspendFired = true;
        m_resumeOk = faults.resumeOk;
        fault = Position::SUSPENDED;
        return true;
    }
    return RandomFault(now, fault);
}

uint64_t CodecStream::NextRandom()
{
    // splitmix64: the same sequence from a seed on every machine.
    uint64_t z = (m_randomState += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

int64_t CodecStream::RandomInterval()
{
    // Exponential, so that the faults of both streams together come one per randomEveryMs on
    // average: each stream has half of them.
    const double uniform = static_cast<double>(NextRandom() >> 11) * 0x1.0p-53;
    const double mean = 2.0 * static_cast<double>(MsToFrames(m_setup.faults.randomEveryMs));
    return std::max<int64_t>(static_cast<int64_t>(-std::log1p(-uniform) * mean), 1);
}

bool CodecStream::RandomFault(int64_t now, Position& fault)
{
    if (m_nextRandomFault < 0 || now < m_nextRandomFault)
    {
        return false;
    }
    m_nextRandomFault = now + RandomInterval();
    switch (NextRandom() % 4)
    {
    case 0:
        fault = Position::XRUN;
        return true;
    case 1:
        m_resumeOk = true;
        fault = Position::SUSPENDED;
        return true;
    case 2:
        m_resumeOk = false;
        fault = Position::SUSPENDED;
        return true;
    default:
        // A short transfer: the next transfer that crosses the cut stops there.
        if (m_periodSize > 1)
        {
            m_randomShort = static_cast<uint32_t>(1 + NextRandom() % (m_periodSize - 1));
        }
        return false;
    }
}

CodecStream::Position CodecStream::Pointer(uint64_t appl, uint64_t& hwFrames)
{
    uint64_t reported = 0;
    const Position position = Update(appl, hwFrames, reported);
    if (position == Position::OK && m_running)
    {
        m_seenHw = reported;
    }
    return position;
}

// The pointer now, and the faults it meets; `reported` is the pointer since the start (unwrapped).
CodecStream::Position CodecStream::Update(uint64_t appl, uint64_t& hwFrames, uint64_t& reported)
{
    if (CheckGone())
    {
        hwFrames = m_lastHw;
        return Position::GONE;
    }
    hwFrames = m_lastHw;
    if (m_xrun)
    {
        return Position::XRUN;
    }
    if (m_suspended)
    {
        return Position::SUSPENDED;
    }
    if (!m_running)
    {
        return Position::OK;
    }
    m_appl = appl;
    const int64_t now = Now();
    const uint64_t truePos = TruePosition(now);
    const uint64_t hw = Reported(truePos);
    Position fault = Position::OK;
    bool ranOut = false; // the application fell behind (not a fault of the codec's)
    if (!ScheduledFault(now, fault))
    {
        // As snd_pcm_update_state: an xrun once avail reaches the stop threshold; a threshold at
        // the boundary never stops.
        const uint64_t avail = m_setup.playback ? hw + m_bufferSize - appl : hw - appl;
        const bool stops = m_stopThreshold < m_boundary || m_boundary == 0;
        ranOut = !m_shortPending && stops && avail >= m_stopThreshold;
        if (m_shortPending || ranOut)
        {
            fault = Position::XRUN;
        }
    }
    if (fault == Position::XRUN)
    {
        m_haltFrame = ranOut ? XrunFrame(now, appl) : now;
        ++m_halts;
        StopAsXrun(now, truePos);
        return fault;
    }
    if (fault == Position::SUSPENDED)
    {
        m_haltFrame = now;
        ++m_halts;
        StopAsSuspend(now, truePos);
        return fault;
    }
    m_lastHw = m_boundary > 0 ? hw % m_boundary : hw;
    hwFrames = m_lastHw;
    reported = hw;
    return Position::OK;
}

int64_t CodecStream::Transferable(uint64_t appl, uint64_t frames)
{
    if (CheckGone())
    {
        return -ENODEV;
    }
    if (m_xrun)
    {
        return -EPIPE;
    }
    if (m_suspended)
    {
        return -ESTRPIPE;
    }
    const StreamFaults& faults = m_setup.faults;
    const bool shortArmed = faults.shortFrames > 0 && !m_shortFired &&
                            (faults.shortMs < 0 || Now() >= m_firstStartFrame + MsToFrames(faults.shortMs));
    uint32_t shortFrames = shortArmed ? faults.shortFrames : 0;
    if (m_randomShort > 0)
    {
        shortFrames = m_randomShort;
    }
    if (m_running && shortFrames > 0 && shortFrames < m_periodSize)
    {
        // The hardware takes part of a period and then stops: an xrun right after it. The cut is
        // counted from the period's start, so a period-sized transfer returns exactly that many
        // frames however libasound splits it.
        const uint64_t cut = appl - appl % m_periodSize + shortFrames;
        if (appl < cut && appl + frames > cut)
        {
            if (m_randomShort > 0)
            {
                m_randomShort = 0;
            }
            else
            {
                m_shortFired = true;
            }
            m_shortPending = true;
            Log(Now(), "short");
            return static_cast<int64_t>(cut - appl);
        }
    }
    return static_cast<int64_t>(frames);
}

int64_t CodecStream::Write(uint64_t appl, const char* base, size_t strideBytes, uint64_t frames) noexcept
{
    const int64_t count = Transferable(appl, frames);
    if (count <= 0)
    {
        return count;
    }
    for (int64_t i = 0; i < count; ++i)
    {
        int16_t sample = 0;
        std::memcpy(&sample, base + static_cast<size_t>(i) * strideBytes, sizeof(sample));
        const uint64_t pos = appl + static_cast<uint64_t>(i);
        m_buffer[pos % m_bufferSize] = sample;
        if (m_running)
        {
            Play(FrameOf(pos), sample);
        }
    }
    m_appl = appl + static_cast<uint64_t>(count);
    NoteTransfer(m_appl, static_cast<uint64_t>(count));
    ArmNextPeriod();
    return count;
}

int64_t CodecStream::Read(uint64_t appl, char* base, size_t strideBytes, uint64_t frames) noexcept
{
    const int64_t count = Transferable(appl, frames);
    if (count <= 0)
    {
        return count;
    }
    const bool micOn = m_setup.state == nullptr || m_setup.state->MicEnabled();
    for (int64_t i = 0; i < count; ++i)
    {
        const uint64_t pos = appl + static_cast<uint64_t>(i);
        const int64_t frame = FrameOf(pos);
        int16_t sample = 0;
        if (frame != NEVER)
        {
            NoteDataFaults(pos, frame);
            if (micOn && !InDropout(frame))
            {
                sample = Heard(frame + m_dataShift);
            }
        }
        std::memcpy(base + static_cast<size_t>(i) * strideBytes, &sample, sizeof(sample));
    }
    m_appl = appl + static_cast<uint64_t>(count);
    NoteTransfer(m_appl, static_cast<uint64_t>(count));
    ArmNextPeriod();
    return count;
}

// The data faults happen where the stream's data meets them: a block fault at the first period
// boundary at or after its time, so the log's frame is the first frame that comes wrong.
void CodecStream::NoteDataFaults(uint64_t pos, int64_t frame)
{
    const StreamFaults& faults = m_setup.faults;
    if (pos % m_periodSize == 0)
    {
        const int64_t period = static_cast<int64_t>(m_periodSize);
        if (faults.dropBlockMs >= 0 && !m_dropBlockFired && frame >= m_firstStartFrame + MsToFrames(faults.dropBlockMs))
        {
            m_dropBlockFired = true;
            m_dataShift += period;
            Log(frame, "drop-block");
        }
        if (faults.repeatBlockMs >= 0 && !m_repeatBlockFired &&
            frame >= m_firstStartFrame + MsToFrames(faults.repeatBlockMs))
        {
            m_repeatBlockFired = true;
            m_dataShift -= period;
            Log(frame, "repeat-block");
        }
    }
    if (faults.dropoutMs < 0)
    {
        return;
    }
    // Logged at the frames the dropout begins and ends, once the stream has read that far.
    const int64_t from = m_firstStartFrame + MsToFrames(faults.dropoutMs);
    const int64_t to = from + MsToFrames(faults.dropoutLenMs);
    if (!m_dropoutLogged && frame >= from)
    {
        m_dropoutLogged = true;
        Log(from, "dropout");
    }
    if (!m_dropoutEndLogged && frame >= to)
    {
        m_dropoutEndLogged = true;
        Log(to, "dropout-end");
    }
}

bool CodecStream::InDropout(int64_t frame) const
{
    const StreamFaults& faults = m_setup.faults;
    if (faults.dropoutMs < 0)
    {
        return false;
    }
    const int64_t from = m_firstStartFrame + MsToFrames(faults.dropoutMs);
    return frame >= from && frame < from + MsToFrames(faults.dropoutLenMs);
}

// What the microphone hears at a frame of the capture crystal: its source, the speaker through
// the air, and its noise.
int16_t CodecStream::Heard(int64_t frame) const
{
    const AcousticPath& air = m_setup.acoustic;
    double value = m_setup.mic->Sample(frame);
    if (air.Heard())
    {
        value += air.FromSpeaker(m_setup.speaker->Get(SpeakerFrame(frame) - air.Delay()));
    }
    value += air.Noise(frame);
    return Saturate(value);
}

int CodecStream::PollDescriptors(pollfd* fds, unsigned space) const
{
    const int fdList[2] = {m_timerFd, m_extraFd};
    const unsigned count = std::min(space, m_setup.pollFds);
    for (unsigned i = 0; i < count; ++i)
    {
        fds[i].fd = fdList[i];
        fds[i].events = POLLIN;
        fds[i].revents = 0;
    }
    return static_cast<int>(count);
}

CodecStream::Ready CodecStream::Revents(bool running, bool prepared, uint64_t appl)
{
    if (CheckGone())
    {
        return Ready::GONE; // the descriptor stays readable
    }
    uint64_t expirations = 0;
    while (read(m_timerFd, &expirations, sizeof(expirations)) > 0)
    {
    }
    if (running)
    {
        // The faults are declared here, but the readiness is snd_pcm_poll's: the pointer it knows
        // (the last interrupt's, or the application's last read), not the one now.
        uint64_t hw = 0;
        uint64_t reported = 0;
        const Position position = Update(appl, hw, reported);
        if (position == Position::GONE)
        {
            return Ready::GONE;
        }
        if (position != Position::OK)
        {
            return Ready::ERROR;
        }
        const int64_t known = static_cast<int64_t>(KnownHw(MonotonicNs()));
        const int64_t avail = m_setup.playback ? known + static_cast<int64_t>(m_bufferSize) - static_cast<int64_t>(appl)
                                               : known - static_cast<int64_t>(appl);
        if (avail < static_cast<int64_t>(WakeThreshold()))
        {
            ArmNextPeriod();
            return Ready::NO;
        }
        m_drained = 0;
        ArmNextPeriod();
        return Ready::YES;
    }
    if (prepared)
    {
        if (m_setup.playback && m_bufferSize - appl >= m_availMin)
        {
            WakeNow();
            return Ready::YES;
        }
        DisarmTimer();
        return Ready::NO;
    }
    WakeNow();
    return Ready::ERROR;
}

} // namespace vboard
