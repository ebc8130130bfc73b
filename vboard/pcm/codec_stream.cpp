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
int16_t Saturate(int32_t value)
{
    return static_cast<int16_t>(
        std::clamp<int32_t>(value, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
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

uint64_t CodecStream::HwNow() const
{
    return static_cast<uint64_t>(std::max<int64_t>(Ticks(CodecNow()) - m_startTick, 0));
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
    const int64_t now = CodecNow();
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

void CodecStream::ArmAt(int64_t frame)
{
    // The unplug wakes a sleeping poll too.
    const int64_t goneAt = GoneFrame();
    if (goneAt >= 0)
    {
        frame = std::min(frame, goneAt);
    }
    itimerspec timer {};
    timer.it_value = CodecTimeOfFrame(std::max<int64_t>(frame, 0));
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
        ArmAt(goneAt);
        return;
    }
    itimerspec off {};
    (void)timerfd_settime(m_timerFd, 0, &off, nullptr);
}

void CodecStream::ArmNextPeriod()
{
    // Wake when the application can move avail_min frames, as the period interrupt would.
    if (!m_running)
    {
        return;
    }
    const int64_t appl = static_cast<int64_t>(m_appl);
    int64_t target = m_startTick + appl + static_cast<int64_t>(m_availMin);
    if (m_setup.playback)
    {
        target -= static_cast<int64_t>(m_bufferSize);
    }
    // No interrupt while the clock is stopped: the wake-up comes when it runs again, if ever.
    const int64_t frame = FrameOfTick(target);
    if (frame == NEVER)
    {
        DisarmTimer();
        return;
    }
    ArmAt(frame);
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

void CodecStream::Halt()
{
    if (m_running)
    {
        DropUnplayed(HwNow(), m_appl);
        m_running = false;
    }
}

int CodecStream::Prepare()
{
    if (CheckGone())
    {
        return -ENODEV;
    }
    Halt();
    Log(CodecNow(), "prepare");
    m_xrun = false;
    m_suspended = false;
    m_shortPending = false;
    m_lastHw = 0;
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
    if (CheckGone())
    {
        return -ENODEV;
    }
    m_startFrame = CodecNow();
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
    const int64_t now = CodecNow();
    if (!m_gone)
    {
        NoteClock(now);
    }
    if (m_running)
    {
        Log(now, "stop");
    }
    Halt();
    WakeNow(); // a stopped stream reports an error to poll, as the kernel does
}

int CodecStream::Resume(uint64_t appl)
{
    if (CheckGone())
    {
        return -ENODEV;
    }
    if (!m_suspended)
    {
        return 0;
    }
    if (!m_resumeOk)
    {
        Log(CodecNow(), "resume-fail");
        return -EIO;
    }
    const int64_t now = CodecNow();
    Log(now, "resume");
    m_suspended = false;
    m_startTick = Ticks(now) - static_cast<int64_t>(m_frozenHw);
    m_running = true;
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
    const int64_t now = CodecNow();
    const uint64_t hw = static_cast<uint64_t>(std::max<int64_t>(Ticks(now) - m_startTick, 0));
    Position fault = Position::OK;
    if (!ScheduledFault(now, fault))
    {
        const uint64_t avail = m_setup.playback ? hw + m_bufferSize - appl : hw - appl;
        const bool stops = m_stopThreshold < m_boundary || m_boundary == 0;
        if (m_shortPending || (stops && avail >= m_stopThreshold))
        {
            fault = Position::XRUN;
        }
    }
    if (fault == Position::XRUN)
    {
        // The hardware stops where it is; what the application wrote beyond it is lost.
        Log(now, "xrun");
        m_xrun = true;
        m_shortPending = false;
        DropUnplayed(hw, appl);
        m_running = false;
        WakeNow();
        return fault;
    }
    if (fault == Position::SUSPENDED)
    {
        Log(now, "suspend");
        m_suspended = true;
        m_frozenHw = m_setup.playback ? std::min(hw, appl) : std::min(hw, appl + m_bufferSize);
        DropUnplayed(m_frozenHw, appl);
        m_running = false;
        WakeNow();
        return fault;
    }
    m_lastHw = m_boundary > 0 ? hw % m_boundary : hw;
    hwFrames = m_lastHw;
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
    uint32_t shortFrames = m_shortFired ? 0 : m_setup.faults.shortFrames;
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
            Log(CodecNow(), "short");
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
        const int64_t frame = FrameOf(appl + static_cast<uint64_t>(i));
        int16_t sample = 0;
        if (micOn && frame != NEVER)
        {
            int32_t value = m_setup.mic->Sample(frame);
            if (m_setup.acousticDelay >= 0)
            {
                value += m_setup.speaker->Get(frame - m_setup.acousticDelay);
            }
            sample = Saturate(value);
        }
        std::memcpy(base + static_cast<size_t>(i) * strideBytes, &sample, sizeof(sample));
    }
    m_appl = appl + static_cast<uint64_t>(count);
    ArmNextPeriod();
    return count;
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
        uint64_t hw = 0;
        const Position position = Pointer(appl, hw);
        if (position == Position::GONE)
        {
            return Ready::GONE;
        }
        if (position != Position::OK)
        {
            return Ready::ERROR;
        }
        const uint64_t now = HwNow();
        const uint64_t avail = m_setup.playback ? now + m_bufferSize - appl : now - appl;
        ArmNextPeriod();
        return avail >= m_availMin ? Ready::YES : Ready::NO;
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
