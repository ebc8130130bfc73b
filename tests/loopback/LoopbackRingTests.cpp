// The slot ring's bookkeeping alone: blocks stored as the capture task stores them, taken as the
// placed playback takes them. The block wanted plays whole, or the pass plays silence: never a
// block of another generation or run, nor one whose slot was rewritten, unless the playback copied
// it a pass ahead.

#include "HW/HWLoopbackPlacement.h"
#include "HW/HWLoopbackRing.h"
#include "HW/HWStreamClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ostream>

namespace
{
constexpr int64_t PERIOD = 240;
constexpr int64_t BUFFER = 480;
constexpr uint32_t RUN = 5;
constexpr uint32_t SAMPLES = CHWLoopbackRing::BLOCK_SAMPLES;

struct RingCase
{
    const char* name;
    bool restarted;       // the loopback restarts between the store and the playback's passes
    uint32_t placedOnRun; // the run the playback is placed on (the blocks are of RUN)
    bool copyAhead;       // the first pass ends by copying the block its next pass wants
    uint32_t storesAfter; // blocks stored after the one wanted: three rewrite its slot
    bool played;          // the second pass plays the block wanted, whole
};

void PrintTo(const RingCase& c, std::ostream* out)
{
    *out << c.name;
}

const RingCase RING_CASES[] = {
    {"stored_block_plays_whole", false, RUN, false, 0, true},
    {"block_of_an_earlier_generation_is_refused", true, RUN, false, 0, false},
    {"block_of_another_run_is_refused", false, RUN + 1, false, 0, false},
    {"rewritten_slot_is_refused", false, RUN, false, 3, false},
    {"copy_taken_ahead_plays_though_its_slot_was_rewritten", false, RUN, true, 3, true},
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
    CHWLoopbackPlacement placement(PERIOD, BUFFER);
    CHWLoopbackRing ring(samples, captureIndex, playbackIndex, placement);
    // A clock with no readings: the blocks carry no capture time, so the playback never slips.
    const CHWStreamClock clock;

    // Frame 0 lands in slot 0, the block wanted (frame PERIOD) in slot 1.
    ring.PublishGeneration(ring.NextGeneration());
    int16_t block[SAMPLES];
    FillBlock(block, -2000);
    ring.StoreBlock(block, RUN, 0, clock);
    int16_t wanted[SAMPLES];
    FillBlock(wanted, 1000);
    ring.StoreBlock(wanted, RUN, PERIOD, clock);
    if (c.restarted)
    {
        ring.PublishGeneration(ring.NextGeneration());
    }

    ring.BeginPlaybackPass();
    placement.Anchor(c.placedOnRun, PERIOD);
    if (c.copyAhead)
    {
        ring.CopyBlockAhead();
    }
    for (uint32_t i = 0; i < c.storesAfter; ++i)
    {
        FillBlock(block, static_cast<int16_t>(3000 + 1000 * static_cast<int16_t>(i)));
        ring.StoreBlock(block, RUN, PERIOD * (2 + static_cast<int64_t>(i)), clock);
    }

    ring.BeginPlaybackPass();
    int16_t played[SAMPLES] = {};
    ASSERT_EQ(c.played, ring.TakePlacedBlock(played));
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
