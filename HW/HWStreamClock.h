#ifndef HW_HWSTREAMCLOCK_H
#define HW_HWSTREAMCLOCK_H

// Where one PCM stream stands on CLOCK_MONOTONIC: the time at which its frame 0 (the first frame
// moved since the stream was last prepared) crossed the converter, from readings of its position.
//
// A reading pairs a time with the stream's position at that time. The position a driver reports
// never runs ahead of the converter: a DMA pointer is exact to the frame, but many drivers move it
// a period at a time, and a time taken after the position (a status without a timestamp) is later
// still. So every reading places frame 0 at its true time or later, never earlier, and the
// earliest of the last few readings is the best place the readings allow. On a frame-exact
// position with its timestamp that is the true place to a fraction of a frame; on a position that
// moves by periods it is late by the smallest delay of the period interrupts read, which both
// streams of one codec share.
//
// Times are in sub-frames: 1/256 of a 48 kHz frame. Arithmetic only: the caller takes the readings.

#include <algorithm>
#include <cstdint>

class CHWStreamClock
{
public:
    static const int64_t SUBFRAMES_PER_FRAME = 256;
    static const int64_t UNKNOWN = INT64_MIN;

    // Forgets every reading: the stream was prepared, its frame 0 is a new one.
    void Reset()
    {
        m_count = 0;
        m_next = 0;
        m_onPeriods = true;
    }

    // A reading: at `time` (sub-frames) the stream's position was `position` frames past frame 0.
    void Observe(int64_t time, int64_t position, int64_t periodFrames)
    {
        m_origins[m_next] = time - position * SUBFRAMES_PER_FRAME;
        m_next = (m_next + 1U) % WINDOW;
        m_count = std::min(m_count + 1U, WINDOW);
        if (periodFrames > 0 && position % periodFrames != 0)
        {
            m_onPeriods = false;
        }
    }

    uint32_t Readings() const { return m_count; }

    // The time of frame 0 (sub-frames), or UNKNOWN before the first reading. A position exact to
    // the frame is read somewhere within its frame, so frame 0 lies after the latest reading less a
    // frame and no later than the earliest: the middle of the two. A position that moves by periods
    // gives the earliest reading, the one taken closest to its interrupt.
    int64_t Origin() const
    {
        if (m_count == 0U)
        {
            return UNKNOWN;
        }
        const auto range = std::minmax_element(m_origins, m_origins + m_count);
        if (m_onPeriods)
        {
            return *range.first;
        }
        return (*range.first + *range.second - SUBFRAMES_PER_FRAME) / 2;
    }

    // How far the readings disagree (sub-frames): 0 on an exact position with its timestamp, up to
    // the spread of the interrupts' delays on a position that moves by periods.
    int64_t Spread() const
    {
        if (m_count == 0U)
        {
            return 0;
        }
        const auto range = std::minmax_element(m_origins, m_origins + m_count);
        return *range.second - *range.first;
    }

    // True while every position read lay on a period boundary: a pointer that moves by periods
    // (or too few readings yet to tell).
    bool PositionsOnPeriods() const { return m_onPeriods; }

    // How far (sub-frames) the true place may lie before Origin(): nothing on a frame-exact
    // position, the readings' spread and one frame more on one that moves by periods.
    int64_t Uncertainty() const { return m_onPeriods ? Spread() + SUBFRAMES_PER_FRAME : 0; }

private:
    // Readings kept: eight periods, enough to catch an interrupt close to its boundary, short
    // enough that a crystal far off CLOCK_MONOTONIC moves the place by little in between.
    static const uint32_t WINDOW = 8;

    int64_t m_origins[WINDOW] = {};
    uint32_t m_count = 0;
    uint32_t m_next = 0;
    bool m_onPeriods = true;
};

#endif // HW_HWSTREAMCLOCK_H
