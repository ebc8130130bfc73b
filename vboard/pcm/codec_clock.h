#ifndef VBOARD_CODEC_CLOCK_H
#define VBOARD_CODEC_CLOCK_H

// The codec clock: codec frame n is the n-th 48 kHz frame of CLOCK_MONOTONIC, so every process
// on the machine agrees on the codec time of a sample.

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

inline timespec CodecTimeOfFrame(int64_t frame)
{
    const int64_t ns = CodecNsOfFrame(frame);
    timespec at {};
    at.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
    return at;
}

static_assert(CodecFrameOfNs(CodecNsOfFrame(123456789)) == 123456789);
static_assert(CodecFrameOfNs(CodecNsOfFrame(123456789) - 1) == 123456788);
static_assert(CodecFrameOfNs(1000000000) == 48000);

} // namespace vboard

#endif // VBOARD_CODEC_CLOCK_H
