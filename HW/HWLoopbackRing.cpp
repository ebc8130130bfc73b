/*
 * Passes blocks from a writing task to a reading task through three slots, matching them by tag
 * rather than by slot order. A restart publishes a new generation number; each side compares it
 * with the one it last applied and resets its own state on a mismatch. A playback pass must call
 * BeginPlaybackPass before TakeBlock, because the lookup uses the generation adopted there.
 */
#include "HW/HWLoopbackRing.h"

CHWLoopbackRing::CHWLoopbackRing(Samples& samples, std::atomic<uint8_t>& captureIndex,
                                 std::atomic<uint8_t>& playbackIndex)
    : m_samples(samples),
      m_captureIndex(captureIndex),
      m_playbackIndex(playbackIndex),
      m_generation(0),
      m_captureGeneration(0),
      m_playbackGeneration(0)
{
}

uint32_t CHWLoopbackRing::NextGeneration() const
{
    return m_generation.load() + 1U;
}

void CHWLoopbackRing::ResetCapture(uint32_t generation)
{
    // Recording the generation afterwards makes the next StoreBlock skip its own reset, so
    // m_captureIndex then stays wherever it stood.
    ClearSlots(generation);
    m_captureGeneration = generation;
}

void CHWLoopbackRing::PublishGeneration(uint32_t generation)
{
    m_generation.store(generation, std::memory_order_release);
}

void CHWLoopbackRing::ClearSlots(uint32_t generation)
{
    // firstFrame keeps its NO_FRAME default, so a cleared slot matches no real frame even though
    // its generation is current.
    HWLoopbackSlot::TagValue cleared;
    cleared.generation = generation;
    for (uint32_t slot = 0; slot < SLOT_COUNT; ++slot)
    {
        HWLoopbackSlot::WriteBlock(m_tags[slot], m_samples[slot], nullptr, BLOCK_SAMPLES, cleared);
    }
}

void CHWLoopbackRing::StoreBlock(const int16_t* block, uint32_t run, int64_t firstFrame)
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
    HWLoopbackSlot::WriteBlock(m_tags[slot], m_samples[slot], block, BLOCK_SAMPLES, value);
    m_captureIndex.store(static_cast<uint8_t>((slot + 1U) % SLOT_COUNT), std::memory_order_relaxed);
}

bool CHWLoopbackRing::BeginPlaybackPass()
{
    const uint32_t generation = m_generation.load(std::memory_order_acquire);
    const bool fresh = generation != m_playbackGeneration;
    if (fresh)
    {
        m_playbackGeneration = generation;
        m_playbackIndex.store(PLAYBACK_STARTING_SLOT, std::memory_order_relaxed);
    }
    // The index moves on every pass; it points past the slot played, or one on without one.
    const uint8_t index = m_playbackIndex.load(std::memory_order_relaxed);
    // A fresh pass therefore leaves 0 here, not 2: (2 + 1) % 3.
    m_playbackIndex.store(static_cast<uint8_t>((index + 1U) % SLOT_COUNT), std::memory_order_relaxed);
    return fresh;
}

bool CHWLoopbackRing::TakeBlock(uint32_t run, int64_t firstFrame, int16_t* block)
{
    uint32_t slot = 0;
    // ReadBlock checks the tag again because the writer may reopen the slot after FindBlock; on
    // failure the output may already be partly overwritten.
    if (!HWLoopbackSlot::FindBlock(m_tags, SLOT_COUNT, m_playbackGeneration, run, firstFrame, slot) ||
        !HWLoopbackSlot::ReadBlock(m_tags[slot], m_samples[slot], block, BLOCK_SAMPLES, m_playbackGeneration, run,
                                   firstFrame))
    {
        return false;
    }
    // Replaces the step made at the start of the pass: a block found in slot 2 leaves the index at
    // 0.
    m_playbackIndex.store(static_cast<uint8_t>((slot + 1U) % SLOT_COUNT), std::memory_order_relaxed);
    return true;
}
