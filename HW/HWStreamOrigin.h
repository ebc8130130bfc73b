#ifndef HW_HWSTREAMORIGIN_H
#define HW_HWSTREAMORIGIN_H

// Where a stream's frame 0 lies on CLOCK_MONOTONIC: the earliest of its last WINDOW readings of
// (time, frames moved). A reading is never early, only late by the interrupt's and the task's
// delay, so the earliest is the best. The loopback uses the two streams' origins only where the
// frame counts alone cannot tell the latency: streams that are not linked, or that run on two
// crystals (doc/latency.md).

#include <cstdint>

class CHWStreamOrigin
{
public:
    // Readings kept: 64 periods, a third of a second. Enough that one of them comes close to its
    // interrupt even when interrupts are milliseconds late; short enough that two crystals 0.3 %
    // apart move the origin by only a few frames within it.
    static constexpr uint32_t WINDOW = 64;
    static constexpr int64_t RATE = 48000;
    static constexpr int64_t NS_PER_SECOND = 1000000000;

    // The stream starts again: its count restarts from 0.
    void Reset()
    {
        m_count = 0;
        m_next = 0;
        m_notBeforeNs = INT64_MIN;
    }

    // The call that started the stream ran from `beforeNs` to `afterNs`: frame 0 moved no later
    // than `afterNs`, and a reading dated before `beforeNs` is a stale one of an earlier run (a
    // kernel device dates its position at its last update, which may precede a prepare).
    void Start(int64_t beforeNs, int64_t afterNs)
    {
        m_notBeforeNs = beforeNs;
        Observe(afterNs, 0);
    }

    // At `timeNs` the stream had moved `frames` frames since its start.
    void Observe(int64_t timeNs, int64_t frames)
    {
        if (timeNs < m_notBeforeNs)
        {
            return;
        }
        m_origins[m_next] = timeNs - NsOfFrames(frames);
        m_next = (m_next + 1U) % WINDOW;
        if (m_count < WINDOW)
        {
            ++m_count;
        }
    }

    bool Known() const { return m_count > 0; }
    bool Full() const { return m_count >= WINDOW; }

    int64_t OriginNs() const
    {
        int64_t earliest = m_origins[0];
        for (uint32_t i = 1; i < m_count; ++i)
        {
            earliest = m_origins[i] < earliest ? m_origins[i] : earliest;
        }
        return earliest;
    }

    // The time `frames` frames take at the nominal rate; exact for any count, without overflow.
    static int64_t NsOfFrames(int64_t frames)
    {
        return frames / RATE * NS_PER_SECOND + frames % RATE * NS_PER_SECOND / RATE;
    }

    // The frames of a time difference at the nominal rate. Differences past a thousand seconds
    // (origins of unrelated runs) are cut there: they mean "far", never an overflow.
    static int64_t FramesOfNs(int64_t ns)
    {
        static constexpr int64_t LIMIT_NS = 1000 * NS_PER_SECOND;
        ns = ns > LIMIT_NS ? LIMIT_NS : (ns < -LIMIT_NS ? -LIMIT_NS : ns);
        return ns * RATE / NS_PER_SECOND;
    }

private:
    int64_t m_origins[WINDOW] = {};
    uint32_t m_count = 0;
    uint32_t m_next = 0;
    int64_t m_notBeforeNs = INT64_MIN;
};

#endif // HW_HWSTREAMORIGIN_H
