#ifndef HW_HWLOOPBACKSLOT_H
#define HW_HWLOOPBACKSLOT_H

// One slot of the loopback ring: a block of samples and the tag that names it, handed from the
// capture task to the playback task without a lock and without either task ever waiting.
//
// Contract:
// - One writer at a time per slot (the capture task, or the control thread while no capture task
//   exists). Any number of readers.
// - The writer opens the slot (its sequence turns odd), stores the samples and the tag, and
//   closes it (the sequence turns even again).
// - A reader copies the samples and the tag out between two loads of the sequence. The copy is
//   whole exactly when both loads saw the same even value; otherwise the writer was inside the
//   slot and the copy must be thrown away. The reader never waits for the writer.
//
// Every sample and every tag field is an atomic object, accessed with relaxed loads and stores:
// a reader racing the writer reads some mix of old and new values, never undefined behaviour, and
// the sequence tells it so. The ordering that makes the sequence check sound lives in the fences
// of the functions below, which are written for weakly ordered processors (AArch64) as much as
// for x86.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace HWLoopbackSlot
{

// No block: the tag of a slot that was cleared.
static const int64_t NO_FRAME = INT64_MIN;

struct Tag
{
    // Odd while the writer is inside the slot.
    std::atomic<uint32_t> sequence {0};
    // The loopback generation the block belongs to (a restart of the loopback starts a new one).
    std::atomic<uint32_t> generation {0};
    // The capture stream's run: a new one each time the stream starts again.
    std::atomic<uint32_t> run {0};
    // The frame of the block's first sample, counted from the run's start.
    std::atomic<int64_t> firstFrame {NO_FRAME};
};

// What a tag names.
struct TagValue
{
    uint32_t generation = 0;
    uint32_t run = 0;
    int64_t firstFrame = NO_FRAME;
};

// Writer: opens the slot, stores a block (samples may be null: the block is silence) and its tag,
// and publishes the slot.
inline void WriteBlock(Tag& tag, int16_t* slotSamples, const int16_t* samples, size_t count, const TagValue& value)
{
    const uint32_t sequence = tag.sequence.load(std::memory_order_relaxed);
    tag.sequence.store(sequence + 1U, std::memory_order_relaxed);
    // The odd sequence is ordered before every sample and tag store that follows: a reader whose
    // copy sees any of them also sees the odd value on its second load (its acquire fence pairs
    // with this release fence).
    std::atomic_thread_fence(std::memory_order_release);

    for (size_t i = 0; i < count; ++i)
    {
        std::atomic_ref<int16_t>(slotSamples[i])
            .store(samples != nullptr ? samples[i] : int16_t {0}, std::memory_order_relaxed);
    }
    tag.generation.store(value.generation, std::memory_order_relaxed);
    tag.run.store(value.run, std::memory_order_relaxed);
    tag.firstFrame.store(value.firstFrame, std::memory_order_relaxed);

    // Release: the samples and the tag are stored before the even sequence can be seen.
    tag.sequence.store(sequence + 2U, std::memory_order_release);
}

// Reader: the tag alone, when the slot is closed. False while the writer is inside.
inline bool ReadTag(const Tag& tag, TagValue& value)
{
    // Acquire: pairs with WriteBlock's closing release, so the tag read below is at least that write's.
    const uint32_t before = tag.sequence.load(std::memory_order_acquire);
    value.generation = tag.generation.load(std::memory_order_relaxed);
    value.run = tag.run.load(std::memory_order_relaxed);
    value.firstFrame = tag.firstFrame.load(std::memory_order_relaxed);
    // The loads above complete before the second sequence load (pairs with WriteBlock's opening fence).
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint32_t after = tag.sequence.load(std::memory_order_relaxed);
    return (before & 1U) == 0U && before == after;
}

// Reader: copies the block out. True only when the copy is whole and is the block tagged
// (generation, run, firstFrame); otherwise `out` holds garbage and must not be played.
inline bool ReadBlock(const Tag& tag, const int16_t* slotSamples, int16_t* out, size_t count, uint32_t generation,
                      uint32_t run, int64_t firstFrame)
{
    const uint32_t before = tag.sequence.load(std::memory_order_acquire);
    if ((before & 1U) != 0U || tag.generation.load(std::memory_order_relaxed) != generation ||
        tag.run.load(std::memory_order_relaxed) != run || tag.firstFrame.load(std::memory_order_relaxed) != firstFrame)
    {
        return false;
    }
    for (size_t i = 0; i < count; ++i)
    {
        // const_cast: atomic_ref needs a non-const object; a load never writes it.
        out[i] = std::atomic_ref<int16_t>(const_cast<int16_t&>(slotSamples[i])).load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return tag.sequence.load(std::memory_order_relaxed) == before;
}

// Reader: which of `count` slots holds the block (generation, run, firstFrame); false when none
// does now.
inline bool FindBlock(const Tag* tags, uint32_t count, uint32_t generation, uint32_t run, int64_t firstFrame,
                      uint32_t& slot)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        TagValue value;
        if (ReadTag(tags[i], value) && value.generation == generation && value.run == run &&
            value.firstFrame == firstFrame)
        {
            slot = i;
            return true;
        }
    }
    return false;
}

} // namespace HWLoopbackSlot

#endif // HW_HWLOOPBACKSLOT_H
