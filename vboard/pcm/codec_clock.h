#ifndef VBOARD_CODEC_CLOCK_H
#define VBOARD_CODEC_CLOCK_H

// The codec clock: codec frame n is the n-th 48 kHz frame of CLOCK_MONOTONIC, so every process
// on the machine agrees on the codec time of a sample. A CodecClock is a codec crystal off by
// some parts per billion: its frame n is the n-th frame of 48000 * (1 + ppb * 1e-9) Hz, counted
// from CLOCK_MONOTONIC 0 (at 0 ppb, the frames above).

#include <cstdint>
#include <ctime>

namespace vboard
{

static constexpr int64_t CODEC_RATE = 48000;

// floor(ns * 48000 / 1e9) without overflow for a century of uptime (48000 / 1e9 = 3 / 62500).
constexpr int64_t CodecFrameOfNs(int64_t ns)
{
    return (ns / 62500) * 3 + ((ns % 62500) * 3) / 62500;
}

// The first nanosecond at which the codec clock shows the frame.
constexpr int64_t CodecNsOfFrame(int64_t frame)
{
    return (frame / 3) * 62500 + ((frame % 3) * 62500 + 2) / 3;
}

inline int64_t CodecNow()
{
    timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return CodecFrameOfNs(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
}

inline int64_t MonotonicNs()
{
    timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline timespec CodecTimeOfFrame(int64_t frame)
{
    const int64_t ns = CodecNsOfFrame(frame);
    timespec at {};
    at.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
    return at;
}

class CodecClock
{
public:
    constexpr CodecClock() = default;
    constexpr explicit CodecClock(int64_t ppb)
        : m_ppb(ppb)
    {
    }

    int64_t Ppb() const { return m_ppb; }

    // floor(ns * 48000 * (1e9 + ppb) / 1e18): the frame the crystal shows at a CLOCK_MONOTONIC time.
    constexpr int64_t FrameOfNs(int64_t ns) const
    {
        return static_cast<int64_t>(FloorDiv(Wide(ns) * CODEC_RATE * (BILLION + m_ppb), Wide(BILLION) * BILLION));
    }

    // The first nanosecond at which the crystal shows the frame.
    constexpr int64_t NsOfFrame(int64_t frame) const
    {
        const Wide rate = Wide(CODEC_RATE) * (BILLION + m_ppb);
        return static_cast<int64_t>(-FloorDiv(-Wide(frame) * BILLION * BILLION, rate));
    }

    int64_t Now() const { return FrameOfNs(MonotonicNs()); }

    timespec TimeOfFrame(int64_t frame) const { return TimeOfNs(NsOfFrame(frame)); }

    static timespec TimeOfNs(int64_t ns)
    {
        timespec at {};
        at.tv_sec = static_cast<time_t>(ns / BILLION);
        at.tv_nsec = static_cast<long>(ns % BILLION);
        return at;
    }

private:
    __extension__ typedef __int128 Wide;
    static constexpr int64_t BILLION = 1000000000;

    static constexpr Wide FloorDiv(Wide a, Wide b)
    {
        const Wide q = a / b;
        return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
    }

    int64_t m_ppb = 0;
};

static_assert(CodecFrameOfNs(CodecNsOfFrame(123456789)) == 123456789);
static_assert(CodecClock().FrameOfNs(123456789012345) == CodecFrameOfNs(123456789012345));
static_assert(CodecClock().NsOfFrame(123456790) == CodecNsOfFrame(123456790));
static_assert(CodecClock(100000).FrameOfNs(1000000000) == 48004);
static_assert(CodecClock(-3000000).FrameOfNs(CodecClock(-3000000).NsOfFrame(987654321)) == 987654321);
static_assert(CodecClock(-3000000).FrameOfNs(CodecClock(-3000000).NsOfFrame(987654321) - 1) == 987654320);
static_assert(CodecFrameOfNs(CodecNsOfFrame(123456789) - 1) == 123456788);
static_assert(CodecFrameOfNs(1000000000) == 48000);

} // namespace vboard

#endif // VBOARD_CODEC_CLOCK_H
