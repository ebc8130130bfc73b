#ifndef HW_HWSTREAMCLOCK_H
#define HW_HWSTREAMCLOCK_H

// Where one PCM stream stands on CLOCK_MONOTONIC: when each of its frames crosses the converter,
// counted from its frame 0 (the first frame moved since the stream was last prepared), from
// readings of its position.
//
// A reading pairs a time, as the frame of CLOCK_MONOTONIC it falls in, with the stream's position
// at that time. The position a driver reports never runs ahead of the converter: a DMA pointer is
// exact to the frame, but many drivers move it a period at a time, and a time taken after the
// position (a status without a timestamp) is later still. So every reading places frame 0 at its
// true time or later, never earlier, and the earliest place the last few readings give is the best
// they allow:
// - on a position exact to the frame, of a codec on CLOCK_MONOTONIC's own clock, it is exact;
// - of a codec whose crystal is off CLOCK_MONOTONIC, its frames fall across CLOCK_MONOTONIC's and
//   it is within a frame (the readings' spread says so);
// - on a position that moves by periods, it is late by the smallest delay of the period
//   interrupts read, which the streams of one codec share, and the readings' spread bounds that.
//
// A crystal 30 ppm off makes a frame 30 parts per million longer or shorter. The clock learns that
// rate from its own readings once they span half a second, and keeps it across prepares (the
// crystal stays the same), so that the time of a frame a few periods from the readings stays right
// on a crystal far off CLOCK_MONOTONIC.
//
// Times are in sub-frames: 1/256 of a 48 kHz frame of CLOCK_MONOTONIC. Arithmetic only: the
// caller takes the readings.

#include <algorithm>
#include <cstdint>

class CHWStreamClock
{
public:
    static constexpr int64_t SUBFRAMES_PER_FRAME = 256;
    static constexpr int64_t UNKNOWN = INT64_MIN;
    // How quick a start call must be to date the start: half a millisecond.
    static constexpr int64_t START_BOUND_FRAMES = 24;

    // Forgets the readings: the stream was prepared, its frame 0 is a new one. The crystal's rate
    // is kept, and so is the pointer's kind: a pointer once seen off a period boundary moves by
    // frames on every run.
    void Reset()
    {
        m_count = 0;
        m_next = 0;
        m_started = false;
        m_baseKnown = false;
    }

    // The call that started the stream ran from `before` to `after` (sub-frames): frame 0 crossed
    // the converter at `after` or before. Taken only when the call was quicker than
    // START_BOUND_FRAMES: a task held up inside it would date the start too late. On a pointer
    // that moves by periods that is the best reading there is, as no interrupt's delay is in it;
    // until a whole window of interrupts' readings has come it places the stream with them. On a
    // pointer exact to the frame the interrupts' own readings are exact and this one only counts
    // towards having enough.
    void ObserveStart(int64_t before, int64_t after)
    {
        if (after - before < START_BOUND_FRAMES * SUBFRAMES_PER_FRAME)
        {
            m_startTime = after;
            m_started = true;
        }
    }

    // A reading: at `time` (sub-frames) the stream's position was `position` frames past frame 0.
    void Observe(int64_t time, int64_t position, int64_t periodFrames)
    {
        m_times[m_next] = time;
        m_positions[m_next] = position;
        m_next = (m_next + 1U) % WINDOW;
        m_count = std::min(m_count + 1U, WINDOW);
        if (periodFrames > 0 && position % periodFrames != 0)
        {
            m_onPeriods = false;
        }
        LearnRate();
        LearnSpread(periodFrames);
    }

    // The readings taken since the stream was prepared, its start's among them.
    uint32_t Readings() const { return m_count + (m_started ? 1U : 0U); }

    // True once the stream's start was read since it was last prepared.
    bool Started() const { return m_started; }

    // True while the start places the stream (see PlaceRange): on a pointer that moves by periods,
    // until a whole window of readings has come.
    bool PlacedByStart() const { return m_started && m_onPeriods && m_count < WINDOW; }

    // True once the clock holds a whole window of readings: its place is the earliest of eight
    // interrupts' delays, not of the first few after a prepare, whose spread tells little.
    bool WindowFull() const { return m_count == WINDOW; }

    // When frame `frame` crosses the converter (sub-frames), or UNKNOWN before the first reading.
    int64_t TimeOfFrame(int64_t frame) const
    {
        if (Readings() == 0U)
        {
            return UNKNOWN;
        }
        const int64_t rate = Rate();
        int64_t low = 0;
        int64_t high = 0;
        PlaceRange(rate, low, high);
        return low + Duration(frame, rate);
    }

    // How long `frames` frames of the crystal last (sub-frames of CLOCK_MONOTONIC).
    int64_t DurationOf(int64_t frames) const { return Duration(frames, Rate()); }

    // How far (sub-frames) the true times may lie before TimeOfFrame's: the readings' spread (none
    // on a position exact to the frame of a codec on CLOCK_MONOTONIC's clock), at least a frame on
    // a crystal learnt to be off it. On a position that moves by periods, one frame more, and at
    // least the widest spread a whole window of readings has shown so far (kept across prepares):
    // the few readings just after a prepare can all come late alike, by as much as the
    // interrupts' delays vary, and their own spread would not show it.
    int64_t Uncertainty() const
    {
        if (Readings() == 0U)
        {
            return 0;
        }
        int64_t low = 0;
        int64_t high = 0;
        PlaceRange(Rate(), low, high);
        if (m_onPeriods)
        {
            return std::max(high - low, m_spreadSeen) + SUBFRAMES_PER_FRAME;
        }
        // A crystal off CLOCK_MONOTONIC: readings that all fell on one side of its frame's edge
        // agree, and are late by up to a frame all the same.
        const bool offMonotonic = m_rateSpan > 0 && (m_ratePpb > ON_MONOTONIC_PPB || m_ratePpb < -ON_MONOTONIC_PPB);
        return offMonotonic ? std::max(high - low, SUBFRAMES_PER_FRAME) : high - low;
    }

    // True once the crystal's rate is learnt.
    bool RateKnown() const { return m_rateSpan > 0; }

    // True while every position read lay on a period boundary: a pointer that moves by periods
    // (or too few readings yet to tell).
    bool PositionsOnPeriods() const { return m_onPeriods; }

    // The crystal's rate: parts per billion by which a frame is longer than 1/48000 s.
    int64_t RatePpb() const { return Rate(); }

    // How far the learnt rate may be off (parts per billion): what the readings could not tell of
    // frame 0's place, and a frame, over the span it was learnt across.
    int64_t RateErrorPpb() const { return m_rateErrorPpb; }

private:
    // Readings kept: eight periods, enough to catch an interrupt close to its boundary.
    static constexpr uint32_t WINDOW = 8;
    // The span of positions (frames) the rate is learnt over, at the least: half a second.
    static constexpr int64_t RATE_SPAN_FRAMES = 24000;
    // How fast the widest spread seen fades: a quarter of a frame a reading, so that 100 frames
    // are gone after two seconds of readings, while the spread the interrupts show in every
    // window keeps it up.
    static constexpr int64_t SPREAD_FADE = SUBFRAMES_PER_FRAME / 4;
    // A learnt rate within this is CLOCK_MONOTONIC's own crystal (the learning's own error).
    static constexpr int64_t ON_MONOTONIC_PPB = 2000;
    // The learnt rate (0 before there is one).
    int64_t Rate() const { return m_ratePpb; }
    static constexpr int64_t BILLION = 1000000000;

    // The duration of `frames` frames of the crystal (sub-frames).
    static int64_t Duration(int64_t frames, int64_t ratePpb)
    {
        // In two parts, so that days of frames at any rate stay far inside 64 bits.
        const int64_t billions = frames / BILLION;
        const int64_t rest = frames % BILLION;
        return frames * SUBFRAMES_PER_FRAME + billions * SUBFRAMES_PER_FRAME * ratePpb +
               rest * SUBFRAMES_PER_FRAME * ratePpb / BILLION;
    }

    // The earliest and the latest place of frame 0 that the readings give.
    void Range(int64_t ratePpb, int64_t& low, int64_t& high) const
    {
        low = INT64_MAX;
        high = INT64_MIN;
        for (uint32_t i = 0; i < m_count; ++i)
        {
            const int64_t origin = m_times[i] - Duration(m_positions[i], ratePpb);
            low = std::min(low, origin);
            high = std::max(high, origin);
        }
    }

    // The range that places the stream: the readings', and the start's on a pointer that moves by
    // periods until a whole window of readings has come (a start read against a rate learnt a
    // little off drifts from the truth as the run goes on; the window follows it).
    void PlaceRange(int64_t ratePpb, int64_t& low, int64_t& high) const
    {
        Range(ratePpb, low, high);
        if (m_started && (m_count == 0U || PlacedByStart()))
        {
            low = std::min(low, m_startTime);
            high = std::max(high, m_startTime);
        }
    }

    // The earliest place of frame 0 the readings give.
    int64_t Origin(int64_t ratePpb) const
    {
        int64_t low = 0;
        int64_t high = 0;
        Range(ratePpb, low, high);
        return low;
    }

    int64_t MeanPosition() const
    {
        int64_t sum = 0;
        for (uint32_t i = 0; i < m_count; ++i)
        {
            sum += m_positions[i];
        }
        return sum / static_cast<int64_t>(m_count);
    }

    // The widest spread of a whole window on periods, kept across prepares like the rate: how much
    // the interrupts' delays vary. A window wider than half a period holds a stall, not a delay.
    // It fades by SPREAD_FADE a reading: one busy moment (a task held up just short of a stall)
    // would otherwise count for ever, and every later placement would aim as if each reading
    // could be that late.
    void LearnSpread(int64_t periodFrames)
    {
        if (m_count < WINDOW || !m_onPeriods)
        {
            return;
        }
        int64_t low = 0;
        int64_t high = 0;
        Range(Rate(), low, high);
        m_spreadSeen = std::max<int64_t>(m_spreadSeen - SPREAD_FADE, 0);
        if (high - low <= periodFrames * SUBFRAMES_PER_FRAME / 2)
        {
            m_spreadSeen = std::max(m_spreadSeen, high - low);
        }
    }

    // Frame 0's place as the window gives it with no rate, and the window's middle position: how
    // that place moves along the positions is the rate.
    void LearnRate()
    {
        if (m_count < WINDOW)
        {
            return;
        }
        const int64_t origin = Origin(0);
        const int64_t position = MeanPosition();
        if (!m_baseKnown)
        {
            m_baseOrigin = origin;
            m_basePosition = position;
            m_baseKnown = true;
            return;
        }
        const int64_t span = position - m_basePosition;
        if (span < RATE_SPAN_FRAMES || span < m_rateSpan)
        {
            return;
        }
        m_ratePpb = (origin - m_baseOrigin) * BILLION / (span * SUBFRAMES_PER_FRAME);
        m_rateSpan = span;
        m_rateErrorPpb = (Uncertainty() + SUBFRAMES_PER_FRAME) * BILLION / (span * SUBFRAMES_PER_FRAME);
    }

    int64_t m_times[WINDOW] = {};
    int64_t m_positions[WINDOW] = {};
    uint32_t m_count = 0;
    uint32_t m_next = 0;
    bool m_onPeriods = true;
    bool m_started = false;
    int64_t m_startTime = 0;
    bool m_baseKnown = false;
    int64_t m_baseOrigin = 0;
    int64_t m_basePosition = 0;
    int64_t m_ratePpb = 0;
    int64_t m_rateSpan = 0;
    int64_t m_rateErrorPpb = 0;
    int64_t m_spreadSeen = 0;
};

#endif // HW_HWSTREAMCLOCK_H
