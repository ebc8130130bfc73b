#include "HW/HWLoopbackRing.h"

#include <cstring>

CHWLoopbackRing::CHWLoopbackRing(Samples& samples, std::atomic<uint8_t>& captureIndex,
                                 std::atomic<uint8_t>& playbackIndex, CHWLoopbackPlacement& placement)
    : m_samples(samples),
      m_captureIndex(captureIndex),
      m_playbackIndex(playbackIndex),
      m_placement(placement),
      m_generation(0),
      m_captureGeneration(0),
      m_playbackGeneration(0),
      m_aheadSlot(0)
{
    memset(m_ahead, 0, sizeof(m_ahead));
}

uint32_t CHWLoopbackRing::NextGeneration() const
{
    return m_generation.load() + 1U;
}

void CHWLoopbackRing::ResetCapture(uint32_t generation)
{
    ClearSlots(generation);
    m_captureGeneration = generation;
}

void CHWLoopbackRing::PublishGeneration(uint32_t generation)
{
    m_generation.store(generation, std::memory_order_release);
}

void CHWLoopbackRing::ClearSlots(uint32_t generation)
{
    HWLoopbackSlot::TagValue cleared;
    cleared.generation = generation;
    for (uint32_t slot = 0; slot < SLOT_COUNT; ++slot)
    {
        HWLoopbackSlot::WriteBlock(m_tags[slot], m_samples[slot], nullptr, BLOCK_SAMPLES, cleared);
    }
}

void CHWLoopbackRing::StoreBlock(const int16_t* block, uint32_t run, int64_t firstFrame, const CHWStreamClock& clock)
{
    // Acquire pairs with PublishGeneration's release.
    const uint32_t generation = m_generation.load(std::memory_order_acquire);
    if (generation != m_captureGeneration)
    {
        ResetCapture(generation);
        m_captureIndex.store(CAPTURE_STARTING_SLOT, std::memory_order_relaxed);
    }
    // Relaxed: the index is only this task's own bookkeeping; the slot's tag carries the hand-over.
    const uint8_t slot = m_captureIndex.load(std::memory_order_relaxed);
    HWLoopbackSlot::TagValue value;
    value.generation = generation;
    value.run = run;
    value.firstFrame = firstFrame;
    // The capture time only once the clock has readings enough to place the playback by.
    if (CHWLoopbackPlacement::Readable(clock))
    {
        value.capturedAt = clock.TimeOfFrame(firstFrame);
    }
    // Published by the slot's release below.
    m_placement.PublishCapture(clock);
    HWLoopbackSlot::WriteBlock(m_tags[slot], m_samples[slot], block, BLOCK_SAMPLES, value);
    m_captureIndex.store(static_cast<uint8_t>((slot + 1U) % SLOT_COUNT), std::memory_order_relaxed);
}

bool CHWLoopbackRing::FindBlock(uint32_t run, int64_t firstFrame, uint32_t& slot, int64_t& capturedAt) const
{
    // The copy taken a pass ahead first: it holds the block whole, with no slot to read again.
    if (m_aheadTag.generation == m_playbackGeneration && m_aheadTag.run == run && m_aheadTag.firstFrame == firstFrame)
    {
        slot = SLOT_AHEAD;
        capturedAt = m_aheadTag.capturedAt;
        return true;
    }
    HWLoopbackSlot::TagValue value;
    if (!HWLoopbackSlot::FindBlock(m_tags, SLOT_COUNT, m_playbackGeneration, run, firstFrame, slot, value))
    {
        return false;
    }
    capturedAt = value.capturedAt;
    return true;
}

// A block stays in its slot for three capture periods, from the capture task's store until the
// store three blocks on. A playback that wakes with a whole period queued takes its block early in
// that time. One whose position moves by periods and that a pad shifted off its period grid wakes
// with only the pad queued: it takes its block just before the block plays, which can be close to
// the end of its time in the slot, and an interrupt late by a millisecond or two then finds it
// rewritten. So at the end of each pass the playback copies the block its next pass wants, if it
// is stored already, and that pass plays the copy. It is the block tagged for that frame, so what
// plays, and when, is the same as from the slot.
void CHWLoopbackRing::CopyBlockAhead()
{
    if (!m_placement.Placed())
    {
        return;
    }
    const uint32_t run = m_placement.Run();
    const int64_t wantedFrame = m_placement.WantedFrame();
    uint32_t slot = 0;
    int64_t capturedAt = HWLoopbackSlot::NO_FRAME;
    if (!FindBlock(run, wantedFrame, slot, capturedAt) || slot == SLOT_AHEAD)
    {
        return;
    }
    // The copy's tag goes first: a copy the capture task tears holds no block.
    m_aheadTag.firstFrame = HWLoopbackSlot::NO_FRAME;
    if (HWLoopbackSlot::ReadBlock(m_tags[slot], m_samples[slot], m_ahead, BLOCK_SAMPLES, m_playbackGeneration, run,
                                  wantedFrame))
    {
        m_aheadTag.generation = m_playbackGeneration;
        m_aheadTag.run = run;
        m_aheadTag.firstFrame = wantedFrame;
        m_aheadTag.capturedAt = capturedAt;
        m_aheadSlot = slot;
    }
}

void CHWLoopbackRing::BeginPlaybackPass()
{
    const uint32_t generation = m_generation.load(std::memory_order_acquire);
    if (generation != m_playbackGeneration)
    {
        m_playbackGeneration = generation;
        m_placement.NewGeneration();
        m_playbackIndex.store(PLAYBACK_STARTING_SLOT, std::memory_order_relaxed);
    }
    // The index moves on every pass; it points past the slot played, or one on without one.
    const uint8_t index = m_playbackIndex.load(std::memory_order_relaxed);
    m_playbackIndex.store(static_cast<uint8_t>((index + 1U) % SLOT_COUNT), std::memory_order_relaxed);
}

bool CHWLoopbackRing::FindNewest(HWLoopbackSlot::TagValue& newest) const
{
    return HWLoopbackSlot::FindNewest(m_tags, SLOT_COUNT, m_playbackGeneration, newest);
}

bool CHWLoopbackRing::TakePlacedBlock(int16_t* block)
{
    const uint32_t run = m_placement.Run();
    int64_t wantedFrame = m_placement.WantedFrame();
    uint32_t slot = 0;
    int64_t capturedAt = HWLoopbackSlot::NO_FRAME;
    bool found = FindBlock(run, wantedFrame, slot, capturedAt);
    if (found && capturedAt != HWLoopbackSlot::NO_FRAME)
    {
        const CHWLoopbackPlacement::Slip slip = m_placement.SlipFor(capturedAt);
        if (slip == CHWLoopbackPlacement::SLIP_DROP_BLOCK)
        {
            wantedFrame = m_placement.WantedFrame();
            found = FindBlock(run, wantedFrame, slot, capturedAt);
        }
        else if (slip == CHWLoopbackPlacement::SLIP_SILENCE)
        {
            return false;
        }
    }
    return found && CopyBlock(slot, run, wantedFrame, block);
}

bool CHWLoopbackRing::TakeBlock(uint32_t run, int64_t wantedFrame, int16_t* block)
{
    uint32_t slot = 0;
    int64_t capturedAt = HWLoopbackSlot::NO_FRAME;
    return FindBlock(run, wantedFrame, slot, capturedAt) && CopyBlock(slot, run, wantedFrame, block);
}

bool CHWLoopbackRing::CopyBlock(uint32_t slot, uint32_t run, int64_t wantedFrame, int16_t* block)
{
    if (slot == SLOT_AHEAD)
    {
        memcpy(block, m_ahead, sizeof(m_ahead));
        slot = m_aheadSlot;
    }
    else if (!HWLoopbackSlot::ReadBlock(m_tags[slot], m_samples[slot], block, BLOCK_SAMPLES, m_playbackGeneration, run,
                                        wantedFrame))
    {
        return false;
    }
    m_playbackIndex.store(static_cast<uint8_t>((slot + 1U) % SLOT_COUNT), std::memory_order_relaxed);
    return true;
}
