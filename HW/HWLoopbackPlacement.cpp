#include "HW/HWLoopbackPlacement.h"

#include <algorithm>
#include <cstdlib>

namespace
{
int64_t FloorDiv(int64_t value, int64_t divisor)
{
    const int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

int64_t Modulo(int64_t value, int64_t divisor)
{
    return value - FloorDiv(value, divisor) * divisor;
}

// Crystal rates are in parts per billion.
const int64_t PARTS_PER_BILLION = 1000000000;
const int64_t SUBFRAMES = CHWStreamClock::SUBFRAMES_PER_FRAME;
} // namespace

CHWLoopbackPlacement::CHWLoopbackPlacement(int64_t periodFrames, int64_t bufferFrames)
    : m_periodFrames(periodFrames),
      m_bufferFrames(bufferFrames),
      m_captureUncertainty(0),
      m_captureRatePpb(0),
      m_captureRateErrorPpb(0),
      m_captureRateKnown(false),
      m_captureWindowFull(false),
      m_capturePlacedByStart(false),
      m_playbackFrames(0),
      m_placed(false),
      m_rateWaits(0),
      m_run(0),
      m_offset(0)
{
}

void CHWLoopbackPlacement::PublishCapture(const CHWStreamClock& clock)
{
    m_captureUncertainty.store(clock.Uncertainty(), std::memory_order_relaxed);
    m_captureRatePpb.store(clock.RatePpb(), std::memory_order_relaxed);
    m_captureRateErrorPpb.store(clock.RateErrorPpb(), std::memory_order_relaxed);
    m_captureRateKnown.store(clock.RateKnown(), std::memory_order_relaxed);
    m_captureWindowFull.store(clock.WindowFull(), std::memory_order_relaxed);
    m_capturePlacedByStart.store(clock.PlacedByStart(), std::memory_order_relaxed);
}

void CHWLoopbackPlacement::ForgetPlaybackStream(bool running)
{
    if (!running)
    {
        m_playbackFrames = 0;
    }
    m_playbackClock.Reset();
    m_placed = false;
}

void CHWLoopbackPlacement::ObservePlayback(int64_t time, int64_t avail)
{
    const int64_t queued = m_bufferFrames - avail;
    m_playbackClock.Observe(time, m_playbackFrames - queued, m_periodFrames);
}

void CHWLoopbackPlacement::NewGeneration()
{
    m_placed = false;
    m_rateWaits = 0;
}

bool CHWLoopbackPlacement::ReadyToPlace()
{
    // Placed once both crystals' rates are known: the first time, half a second after the streams
    // start; the rates are kept across restarts. Two crystals far apart move the latency by
    // periods a second, and only the rates can tell when it must slip; placed before, it would
    // leave the window first. Streams that never run half a second between restarts never learn
    // their rates: after a second of waiting the loopback is placed without them.
    if ((!m_playbackClock.RateKnown() || !m_captureRateKnown.load(std::memory_order_relaxed)) &&
        m_rateWaits < RATE_WAIT_PASSES)
    {
        ++m_rateWaits;
        return false;
    }
    // Interrupts that vary by milliseconds: the first few readings after a restart all come late
    // alike more often than not, and their spread, a small one, does not say so. Such clocks place
    // only where each stream is placed by a whole window of readings or by its start, which no
    // interrupt's delay is in: a stream restarted alone by its start, the other by its window.
    int64_t lowest = 0;
    int64_t highest = 0;
    const bool playbackSure = m_playbackClock.WindowFull() || m_playbackClock.PlacedByStart();
    const bool captureSure =
        m_captureWindowFull.load(std::memory_order_relaxed) || m_capturePlacedByStart.load(std::memory_order_relaxed);
    return Band(lowest, highest) || (playbackSure && captureSure);
}

CHWLoopbackPlacement::Placement CHWLoopbackPlacement::Place(int64_t newestFirstFrame, int64_t newestCapturedAt) const
{
    // The latency aimed at: the top of the band.
    int64_t lowest = 0;
    int64_t latency = 0;
    (void)Band(lowest, latency);
    // When the next frame written plays, and how far from the newest block's first sample the
    // capture frame lies that it must carry, to the nearest frame (the capture crystal's frames
    // are longer by its rate).
    const int64_t playsAt = m_playbackClock.TimeOfFrame(m_playbackFrames);
    const int64_t frameLength = SUBFRAMES * (PARTS_PER_BILLION + m_captureRatePpb.load(std::memory_order_relaxed));
    const int64_t ahead =
        FloorDiv((playsAt - latency - newestCapturedAt) * PARTS_PER_BILLION + frameLength / 2, frameLength);
    // The pad that makes that capture frame the first of a block.
    Placement placement;
    placement.pad = Modulo(-ahead, m_periodFrames);
    placement.wantedFrame = newestFirstFrame + ahead + placement.pad;
    // A playback whose position moves by periods is woken a period at a time, when a whole period
    // is free by that position: shifted off its grid by a pad, it would be woken with no more than
    // the pad still queued, on the edge of an underrun. It keeps its grid and takes the latency
    // the two grids give (the one aimed at less the pad), as long as that stays inside the band;
    // only a pad longer than that shifts it.
    if (m_playbackClock.PositionsOnPeriods() && placement.pad * SUBFRAMES <= latency - lowest)
    {
        placement.pad = 0;
    }
    return placement;
}

void CHWLoopbackPlacement::Anchor(uint32_t run, int64_t wantedFrame)
{
    m_offset = m_playbackFrames - wantedFrame;
    m_run = run;
    m_placed = true;
}

CHWLoopbackPlacement::Slip CHWLoopbackPlacement::SlipFor(int64_t capturedAt)
{
    // Only once both crystals' rates are known: before, a clock's times may be off by frames on a
    // crystal far off CLOCK_MONOTONIC, and a slip would be a change with no cause.
    if (!m_playbackClock.RateKnown() || !m_captureRateKnown.load(std::memory_order_relaxed))
    {
        return SLIP_NONE;
    }
    // The window's bounds in time, widened by half a frame of the readings' own rounding and
    // narrowed on the side the latency moves towards by as much as it moves while this block
    // plays (two crystals). A whole-period slip at one edge lands at the other, so on two crystals
    // for certain the slip comes when the clocks say the edge is reached. Otherwise the bounds are
    // widened by what the clocks cannot tell: on one crystal whose rates were learnt a little
    // apart, a latency placed at the edge must not slip.
    const int64_t ratesApart = m_playbackClock.RatePpb() - m_captureRatePpb.load(std::memory_order_relaxed);
    const int64_t rateErrors = m_playbackClock.RateErrorPpb() + m_captureRateErrorPpb.load(std::memory_order_relaxed);
    const bool twoCrystals = std::abs(ratesApart) > rateErrors + TWO_CRYSTALS_PPB;
    const int64_t slack =
        SUBFRAMES / 2 +
        (twoCrystals ? 0 : m_playbackClock.Uncertainty() + m_captureUncertainty.load(std::memory_order_relaxed));
    const int64_t latency = m_playbackClock.TimeOfFrame(m_playbackFrames) - capturedAt;
    const int64_t drift = m_periodFrames * SUBFRAMES * ratesApart / PARTS_PER_BILLION;
    const int64_t highest = m_playbackClock.DurationOf(LATENCY_IN_FRAMES) + slack - std::max<int64_t>(drift, 0);
    const int64_t lowest = m_playbackClock.DurationOf(LATENCY_MIN_FRAMES) - slack - std::min<int64_t>(drift, 0);
    if (latency > highest)
    {
        // The next block is a period younger.
        m_offset -= m_periodFrames;
        return SLIP_DROP_BLOCK;
    }
    if (latency < lowest)
    {
        m_offset += m_periodFrames;
        return SLIP_SILENCE;
    }
    return SLIP_NONE;
}

bool CHWLoopbackPlacement::Band(int64_t& lowest, int64_t& highest) const
{
    // A clock places its stream late if anything: a late capture clock makes the true latency
    // longer than the clocks' one, a late playback clock shorter. So the band's top is the
    // design's latency less what the capture clock cannot tell, and its foot the window's foot
    // plus what the playback clock cannot tell (nothing on a position exact to the frame; the
    // interrupts' delays on one that moves by periods). On positions that move by periods the two
    // tasks' own delays in reading after the interrupt differ as well, which no reading shows: a
    // margin for that at the top, and twice that at the foot, since a few readings just after a
    // restart can all be late alike (a delayed task, a busy machine).
    const int64_t margin = m_playbackClock.PositionsOnPeriods() ? PERIOD_POSITION_MARGIN_IN_FRAMES * SUBFRAMES : 0;
    const int64_t foot = m_playbackClock.DurationOf(LATENCY_MIN_FRAMES);
    const int64_t top = m_playbackClock.DurationOf(LATENCY_IN_FRAMES);
    highest = top - m_captureUncertainty.load(std::memory_order_relaxed) - margin;
    lowest = foot + m_playbackClock.Uncertainty() + 2 * margin;
    if (lowest > highest)
    {
        // Clocks that cannot tell the window's width between them (readings that vary by
        // milliseconds): the middle of the two bounds, inside the window by the margins, is as
        // far from either edge as they allow.
        const int64_t middle = std::clamp((lowest + highest) / 2, foot + 2 * margin, top - margin);
        lowest = middle;
        highest = middle;
        return false;
    }
    return true;
}
