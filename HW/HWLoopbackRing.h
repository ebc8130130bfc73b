#ifndef HW_HWLOOPBACKRING_H
#define HW_HWLOOPBACKRING_H

// The loopback's ring of slots as the two tasks hand blocks over through it: the capture task
// stores each block it reads in the next slot, behind the slot's tag (HWLoopbackSlot.h); the
// playback task finds the block its placement wants (CHWLoopbackPlacement) and copies it out, or
// plays the copy of it it took a pass ahead. Bookkeeping only: the caller owns the streams and
// makes every device call.
//
// The slots' samples, the two tasks' slot indices and the placement belong to the caller, which
// gives them at construction; they must outlive the ring. The tags, the loopback generation, the
// generation each task applied and the copy taken ahead are the ring's own.
//
// A restart of the loopback is a new generation: blocks of an earlier one are never played again.
// The control thread publishes it; each task applies the reset itself when it sees a new value, so
// no store of the control thread can cross a store of a running task.
//
// Threads: StoreBlock is the capture task's; BeginPlaybackPass, FindNewest, TakePlacedBlock,
// TakeBlock and CopyBlockAhead are the playback task's; NextGeneration, PublishGeneration and
// ResetCapture are the control thread's, ResetCapture only while no capture task exists.

#include "HW/HWLoopbackPlacement.h"
#include "HW/HWLoopbackSlot.h"
#include "HW/HWStreamClock.h"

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
    CHWLoopbackRing(Samples& samples, std::atomic<uint8_t>& captureIndex, std::atomic<uint8_t>& playbackIndex,
                    CHWLoopbackPlacement& placement);

    // Control thread: the generation a restart starts, one on from the one published.
    uint32_t NextGeneration() const;
    // Control thread, as the slots' only writer: the capture's side of the reset to `generation`
    // (the slots cleared), which a capture task would otherwise apply at its next block.
    void ResetCapture(uint32_t generation);
    // Control thread: release, so that a task that sees `generation` also sees what the control
    // thread reset before.
    void PublishGeneration(uint32_t generation);

    // Capture task: stores `block`, whose first sample is frame `firstFrame` of capture run `run`,
    // in the next slot, with its capture time once `clock` has readings enough to place the
    // playback by, and publishes the clock's figures to the placement with it. A new generation
    // is applied first: the slots cleared, the index at its start.
    void StoreBlock(const int16_t* block, uint32_t run, int64_t firstFrame, const CHWStreamClock& clock);

    // The playback's side of a new generation (placed afresh, its index at its start), and its
    // index's step of this pass.
    void BeginPlaybackPass();
    // The newest block of the playback's generation whose capture time is known; false when there
    // is none.
    bool FindNewest(HWLoopbackSlot::TagValue& newest) const;
    // Copies the block due while placed into `block`, slipping a whole period where two crystals
    // reached the window's edge. False: the pass plays silence.
    bool TakePlacedBlock(int16_t* block);
    // Copies the block (run, wantedFrame) into `block`. False when neither a slot nor the copy
    // taken ahead holds it whole: the pass plays silence.
    bool TakeBlock(uint32_t run, int64_t wantedFrame, int16_t* block);
    // At the end of a pass: copies the block the next pass will want out of its slot now, if it is
    // there (see the definition).
    void CopyBlockAhead();

private:
    // The slot number FindBlock gives a block the copy taken a pass ahead holds.
    static constexpr uint32_t SLOT_AHEAD = SLOT_COUNT;

    void ClearSlots(uint32_t generation);
    // Where the block (run, firstFrame) of the playback's generation is, and its capture time:
    // SLOT_AHEAD when the copy taken a pass ahead holds it, else its slot; false when neither does.
    bool FindBlock(uint32_t run, int64_t firstFrame, uint32_t& slot, int64_t& capturedAt) const;
    // Copies the block (run, wantedFrame) out of `slot` (SLOT_AHEAD: the copy taken a pass ahead):
    // false when the slot was rewritten meanwhile.
    bool CopyBlock(uint32_t slot, uint32_t run, int64_t wantedFrame, int16_t* block);

    Samples& m_samples;
    std::atomic<uint8_t>& m_captureIndex;
    std::atomic<uint8_t>& m_playbackIndex;
    CHWLoopbackPlacement& m_placement;

    HWLoopbackSlot::Tag m_tags[SLOT_COUNT];
    // Published by the control thread (NextGeneration, PublishGeneration).
    std::atomic<uint32_t> m_generation;
    // The generation the capture task applied (the control thread's while no capture task exists).
    uint32_t m_captureGeneration;
    // Owned by the playback task: the generation it applied; the block its next pass wants, copied
    // out of its slot at the end of this pass (CopyBlockAhead), with its tag (no frame when the
    // copy holds none) and the slot it came from.
    uint32_t m_playbackGeneration;
    int16_t m_ahead[BLOCK_SAMPLES];
    HWLoopbackSlot::TagValue m_aheadTag;
    uint32_t m_aheadSlot;
};

#endif // HW_HWLOOPBACKRING_H
