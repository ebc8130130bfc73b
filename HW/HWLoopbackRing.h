#ifndef HW_HWLOOPBACKRING_H
#define HW_HWLOOPBACKRING_H

// The loopback's ring of slots: the capture task stores each block it reads in the next slot,
// tagged with its capture run and the frame count of its first sample (HWLoopbackSlot.h); the
// playback task asks for the block it wants by that tag and copies it out whole, or learns that
// it is not there. Bookkeeping only: the caller owns the streams and makes every device call.
//
// The slots' samples and the two tasks' slot indices belong to the caller, which gives them at
// construction; they must outlive the ring. The tags and the loopback generation are the ring's.
//
// A restart of the loopback is a new generation: blocks of an earlier one are never played again.
// The control thread publishes it; each task applies it itself when it sees a new value, so no
// store of the control thread can cross a store of a running task.
//
// Threads: StoreBlock is the capture task's; BeginPlaybackPass and TakeBlock are the playback
// task's; NextGeneration, PublishGeneration and ResetCapture are the control thread's,
// ResetCapture only while no capture task exists.

#include "HW/HWLoopbackSlot.h"

#include <atomic>
#include <cstdint>

class CHWLoopbackRing
{
public:
    static constexpr uint8_t SLOT_COUNT = 3;
    // One block: a period of the loopback's mono stream.
    static constexpr uint32_t BLOCK_SAMPLES = 240;
    // Where each task's index stands at the start of a generation.
    static constexpr uint8_t CAPTURE_STARTING_SLOT = 0;
    static constexpr uint8_t PLAYBACK_STARTING_SLOT = 2;

    using Samples = int16_t[SLOT_COUNT][BLOCK_SAMPLES];

    // `samples`: the slots, reached through std::atomic_ref only. `captureIndex`: the slot the
    // capture task stores in next. `playbackIndex`: past the slot played last, or one on per pass
    // without one. Both indices are each task's own bookkeeping (relaxed); the tags carry the
    // hand-over.
    CHWLoopbackRing(Samples& samples, std::atomic<uint8_t>& captureIndex, std::atomic<uint8_t>& playbackIndex);

    // Control thread: the generation a restart starts, one on from the one published.
    uint32_t NextGeneration() const;
    // Control thread, as the slots' only writer: the capture's side of the reset to `generation`
    // (the slots cleared), which a capture task would otherwise apply at its next block.
    void ResetCapture(uint32_t generation);
    // Control thread: release, so that a task that sees `generation` also sees what the control
    // thread reset before.
    void PublishGeneration(uint32_t generation);

    // Capture task: stores `block`, whose first sample is frame `firstFrame` of capture run `run`,
    // in the next slot. A new generation is applied first: the slots cleared, the index at its
    // start.
    void StoreBlock(const int16_t* block, uint32_t run, int64_t firstFrame);

    // Playback task, at the start of each pass: steps its index; true when a new generation
    // began (the index back at its start).
    bool BeginPlaybackPass();
    // Copies the block (run, firstFrame) into `block`. False when no slot holds it whole now: not
    // stored yet, already rewritten, or being rewritten at this moment.
    bool TakeBlock(uint32_t run, int64_t firstFrame, int16_t* block);

private:
    void ClearSlots(uint32_t generation);

    Samples& m_samples;
    std::atomic<uint8_t>& m_captureIndex;
    std::atomic<uint8_t>& m_playbackIndex;

    HWLoopbackSlot::Tag m_tags[SLOT_COUNT];
    // Published by the control thread (NextGeneration, PublishGeneration).
    std::atomic<uint32_t> m_generation;
    // The generation each task applied (the capture's is the control thread's while no capture
    // task exists).
    uint32_t m_captureGeneration;
    uint32_t m_playbackGeneration;
};

#endif // HW_HWLOOPBACKRING_H
