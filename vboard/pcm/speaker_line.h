#ifndef VBOARD_SPEAKER_LINE_H
#define VBOARD_SPEAKER_LINE_H

// What the speaker plays, indexed by codec frame: a lock-free ring with one writer (the
// playback stream, on the application's thread) and readers that never block it (the sink's
// writer thread, the acoustic path of the capture stream). Each slot holds its frame and its
// sample in one atomic word, so a reader sees either the whole sample or none. That word is the
// whole message (nothing else is published through a slot), so relaxed order is enough; it also
// spares ThreadSanitizer a sync object per slot (hundreds of bytes each, 2^18 slots).

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vboard
{

class SpeakerLine
{
public:
    // 2^18 frames = 5.4 s: more than the largest buffer plus the sink writer's lag.
    static constexpr size_t SLOTS = size_t(1) << 18;

    void Put(int64_t frame, int16_t sample)
    {
        m_slots[Index(frame)].store(Pack(frame, sample), std::memory_order_relaxed);
    }

    // The sample the speaker plays at the frame, or 0 when nothing was written for it.
    int16_t Get(int64_t frame) const
    {
        const uint64_t word = m_slots[Index(frame)].load(std::memory_order_relaxed);
        if ((word >> 16) != static_cast<uint64_t>(frame) + 1)
        {
            return 0;
        }
        return static_cast<int16_t>(static_cast<uint16_t>(word & 0xffff));
    }

    // Forgets frames in [from, to): data written but never played (a dropped stream).
    void Clear(int64_t from, int64_t to)
    {
        for (int64_t frame = from; frame < to; ++frame)
        {
            m_slots[Index(frame)].store(0, std::memory_order_relaxed);
        }
    }

    // Forgets every frame from `frame` on: a stream that opens plays those afresh, and what an
    // earlier stream of this process left for them (on another crystal, whose frames are numbered
    // apart from this one's) was never played by it.
    void ForgetFrom(int64_t frame)
    {
        for (std::atomic<uint64_t>& slot : m_slots)
        {
            const uint64_t word = slot.load(std::memory_order_relaxed);
            if (word != 0 && static_cast<int64_t>(word >> 16) - 1 >= frame)
            {
                slot.store(0, std::memory_order_relaxed);
            }
        }
    }

private:
    static size_t Index(int64_t frame) { return static_cast<size_t>(frame) & (SLOTS - 1); }
    static uint64_t Pack(int64_t frame, int16_t sample)
    {
        return ((static_cast<uint64_t>(frame) + 1) << 16) | static_cast<uint16_t>(sample);
    }

    std::atomic<uint64_t> m_slots[SLOTS] {};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the speaker line must be lock-free");

// The speaker of this process's codec (one playback stream at a time may write it).
SpeakerLine& ProcessSpeaker();

} // namespace vboard

#endif // VBOARD_SPEAKER_LINE_H
