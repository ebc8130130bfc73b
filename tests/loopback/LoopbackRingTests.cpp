// The slot ring's bookkeeping alone: blocks stored as the capture task stores them, taken by
// their tag as the playback takes them. The block wanted plays whole, or the pass plays silence:
// never a block of another generation or run, nor one whose slot was rewritten.

#include "HW/HWLoopbackRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ostream>

namespace
{
constexpr int64_t PERIOD = 240;
constexpr uint32_t RUN = 5;
constexpr uint32_t SAMPLES = CHWLoopbackRing::BLOCK_SAMPLES;

struct RingCase
{
    const char* name;
    bool restarted;       // the loopback restarts between the store and the playback's passes
    uint32_t askedRun;    // the run the playback asks for (the blocks are of RUN)
    uint32_t storesAfter; // blocks stored after the one wanted: three rewrite its slot
    bool played;          // the second pass plays the block wanted, whole
};

void PrintTo(const RingCase& c, std::ostream* out)
{
    *out << c.name;
}

const RingCase RING_CASES[] = {
    {"stored_block_plays_whole", false, RUN, 0, true},
    {"block_two_stores_old_plays_whole", false, RUN, 2, true},
    {"block_of_an_earlier_generation_is_refused", true, RUN, 0, false},
    {"block_of_another_run_is_refused", false, RUN + 1, 0, false},
    {"rewritten_slot_is_refused", false, RUN, 3, false},
};

// A block whose every sample names it.
void FillBlock(int16_t* block, int16_t base)
{
    for (uint32_t i = 0; i < SAMPLES; ++i)
    {
        block[i] = static_cast<int16_t>(base + static_cast<int16_t>(i));
    }
}

class LoopbackRing : public testing::TestWithParam<RingCase>
{
};

TEST_P(LoopbackRing, PlaysTheBlockWantedWholeOrRefusesIt)
{
    const RingCase& c = GetParam();
    CHWLoopbackRing::Samples samples = {};
    std::atomic<uint8_t> captureIndex {CHWLoopbackRing::CAPTURE_STARTING_SLOT};
    std::atomic<uint8_t> playbackIndex {CHWLoopbackRing::PLAYBACK_STARTING_SLOT};
    CHWLoopbackRing ring(samples, captureIndex, playbackIndex);

    // Frame 0 lands in slot 0, the block wanted (frame PERIOD) in slot 1.
    ring.PublishGeneration(ring.NextGeneration());
    int16_t block[SAMPLES];
    FillBlock(block, -2000);
    ring.StoreBlock(block, RUN, 0);
    int16_t wanted[SAMPLES];
    FillBlock(wanted, 1000);
    ring.StoreBlock(wanted, RUN, PERIOD);
    if (c.restarted)
    {
        ring.PublishGeneration(ring.NextGeneration());
    }

    ring.BeginPlaybackPass();
    for (uint32_t i = 0; i < c.storesAfter; ++i)
    {
        FillBlock(block, static_cast<int16_t>(3000 + 1000 * static_cast<int16_t>(i)));
        ring.StoreBlock(block, RUN, PERIOD * (2 + static_cast<int64_t>(i)));
    }

    ring.BeginPlaybackPass();
    int16_t played[SAMPLES] = {};
    ASSERT_EQ(c.played, ring.TakeBlock(c.askedRun, PERIOD, played));
    // The index points past the slot played, or on by the passes alone (from 2, twice) without one.
    EXPECT_EQ(c.played ? 2U : 1U, playbackIndex.load());
    if (c.played)
    {
        EXPECT_TRUE(std::equal(wanted, wanted + SAMPLES, played));
    }
}

INSTANTIATE_TEST_SUITE_P(Passes, LoopbackRing, testing::ValuesIn(RING_CASES),
                         [](const testing::TestParamInfo<RingCase>& param) { return param.param.name; });
} // namespace
