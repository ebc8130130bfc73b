// The hand-over's decisions alone: which slot holds the block wanted, and, fed the readings both tasks take of two
// streams started on a known timeline: where the placement puts the playback against the capture (the true latency of
// the first frame after its pad), when it waits, and when two crystals make it slip.

#include "HW/HWLoopbackPlacement.h"
#include "HW/HWLoopbackSlot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace
{
constexpr int64_t PERIOD = 240;
constexpr int64_t BUFFER = 480;
constexpr int64_t SUBFRAMES = CHWStreamClock::SUBFRAMES_PER_FRAME;
constexpr int64_t BILLION = 1000000000;
constexpr int64_t FRAMES_PER_MS = 48;

struct Stream
{
    int64_t startsAt = 0; // sub-frames: frame 0 crosses the converter
    int64_t ratePpb = 0;  // how much longer the crystal's frame is than 1/48000 s

    int64_t TimeOf(int64_t frame) const { return startsAt + frame * SUBFRAMES * (BILLION + ratePpb) / BILLION; }
};

struct PlacementCase
{
    const char* name;
    bool periodPosition; // the position moves a period at a time (else read mid-period, exact)
    int64_t lateUpToUs;  // how late a period position is read after its boundary
    int64_t playbackPpb;
    int64_t capturePpb;
    int64_t latencyMin; // the true latency the placement must give
    int64_t latencyMax;
};

void PrintTo(const PlacementCase& c, std::ostream* out)
{
    *out << c.name;
}

const PlacementCase PLACEMENT_CASES[] = {
    {"frame_position_one_clock", false, 0, 0, 0, 960, 960},
    {"frame_position_one_crystal_3000_ppm_off", false, 0, 3'000'000, 3'000'000, 959, 960},
    {"period_position_read_up_to_250_us_late", true, 250, 30'000, 30'000, 720, 960},
    {"period_position_read_up_to_3_ms_late", true, 3000, 0, 0, 720, 960},
    {"period_position_two_crystals_3000_ppm_apart", true, 250, 1'500'000, -1'500'000, 720, 960},
};

// Both tasks' readings, one a period for `periods` periods: the capture's into its clock (then
// published, as the capture task does with each block), the playback's through the placement,
// which keeps a period queued past the position read.
class TwoStreams
{
public:
    explicit TwoStreams(const PlacementCase& c)
        : m_case(c),
          m_placement(PERIOD, BUFFER)
    {
        m_playback.startsAt = 1'000'000 * SUBFRAMES;
        m_playback.ratePpb = c.playbackPpb;
        m_capture.startsAt = m_playback.startsAt - 7 * PERIOD * SUBFRAMES - 77 * SUBFRAMES;
        m_capture.ratePpb = c.capturePpb;
        m_placement.Written(PERIOD);
    }

    void Run(int64_t periods)
    {
        for (int64_t i = 0; i < periods; ++i)
        {
            const int64_t captureBoundary = ++m_capturePeriod * PERIOD;
            const int64_t capturePosition = m_case.periodPosition ? captureBoundary : captureBoundary - Draw(PERIOD);
            m_captureClock.Observe(ReadAt(m_capture, capturePosition), capturePosition, PERIOD);
            m_placement.PublishCapture(m_captureClock);
            m_newestFirstFrame = captureBoundary - PERIOD;

            m_placement.Written(PERIOD);
            const int64_t boundary = ++m_playbackPeriod * PERIOD;
            const int64_t playbackPosition = m_case.periodPosition ? boundary : boundary - Draw(PERIOD);
            const int64_t queued = m_placement.PlaybackFrames() - playbackPosition;
            m_placement.ObservePlayback(ReadAt(m_playback, playbackPosition), BUFFER - queued);
        }
    }

    // Both streams prepared and started again `laterBy` after their first start (sub-frames), the
    // capture `captureAhead` before the playback, each start read `startLate` after it happened
    // (as the driver dates it: the frame of CLOCK_MONOTONIC the second reading falls in).
    void Restart(int64_t laterBy, int64_t captureAhead, int64_t startLate)
    {
        m_playback.startsAt += laterBy;
        RestartCapture(m_playback.startsAt - captureAhead, startLate);
        RestartPlayback(m_playback.startsAt, startLate);
    }

    // One stream prepared and started again alone, at `at` (sub-frames), the start read
    // `startLate` after it happened; the other runs on.
    void RestartCapture(int64_t at, int64_t startLate)
    {
        m_capture.startsAt = at;
        m_capturePeriod = 0;
        m_captureClock.Reset();
        const int64_t captureStarted = (m_capture.startsAt + startLate) / SUBFRAMES * SUBFRAMES;
        m_captureClock.ObserveStart(captureStarted, captureStarted);
    }
    void RestartPlayback(int64_t at, int64_t startLate)
    {
        m_playback.startsAt = at;
        m_playbackPeriod = 0;
        m_placement.ForgetPlaybackStream(false);
        m_placement.Written(PERIOD);
        const int64_t playbackStarted = (m_playback.startsAt + startLate) / SUBFRAMES * SUBFRAMES;
        m_placement.ObservePlaybackStart(playbackStarted, playbackStarted);
    }

    // Where each stream stands now on the timeline: the time of its last period boundary.
    int64_t PlaybackNow() const { return m_playback.TimeOf(m_playbackPeriod * PERIOD); }
    int64_t CaptureNow() const { return m_capture.TimeOf(m_capturePeriod * PERIOD); }

    // Places against the newest block, writes the pad, and gives the true latency of the frame
    // after it.
    int64_t PlaceAndMeasure()
    {
        const int64_t capturedAt = m_captureClock.TimeOfFrame(m_newestFirstFrame);
        const CHWLoopbackPlacement::Placement placement = m_placement.Place(m_newestFirstFrame, capturedAt);
        EXPECT_GE(placement.pad, 0);
        EXPECT_LT(placement.pad, PERIOD);
        m_placement.Written(placement.pad);
        m_placement.Anchor(1, placement.wantedFrame);
        return TrueLatency();
    }

    // The true latency of the next frame written, in frames of the playback crystal (the speaker
    // recording's), rounded.
    int64_t TrueLatency() const
    {
        const int64_t plays = m_playback.TimeOf(m_placement.PlaybackFrames());
        const int64_t captured = m_capture.TimeOf(m_placement.WantedFrame());
        const int64_t frameLength = SUBFRAMES * (BILLION + m_playback.ratePpb);
        return ((plays - captured) * BILLION + frameLength / 2) / frameLength;
    }

    // The capture time the clocks give the block due next.
    int64_t CapturedAtOfDue() const { return m_captureClock.TimeOfFrame(m_placement.WantedFrame()); }

    CHWLoopbackPlacement& Placement() { return m_placement; }

private:
    // A reading's time: the frame of CLOCK_MONOTONIC the position was read in, late by up to the
    // case's delay on a period position.
    int64_t ReadAt(const Stream& stream, int64_t position)
    {
        const int64_t late = m_case.periodPosition ? Draw(m_case.lateUpToUs * FRAMES_PER_MS * SUBFRAMES / 1000) : 0;
        return (stream.TimeOf(position) + late) / SUBFRAMES * SUBFRAMES;
    }

    int64_t Draw(int64_t below)
    {
        m_seed = m_seed * 1664525U + 1013904223U;
        return below <= 0 ? 0 : static_cast<int64_t>(m_seed >> 8) % below;
    }

    const PlacementCase& m_case;
    CHWLoopbackPlacement m_placement;
    CHWStreamClock m_captureClock;
    Stream m_playback;
    Stream m_capture;
    int64_t m_capturePeriod = 0;
    int64_t m_playbackPeriod = 0;
    int64_t m_newestFirstFrame = 0;
    uint32_t m_seed = 12345;
};

class LoopbackPlacement : public testing::TestWithParam<PlacementCase>
{
};

// A second of readings: both rates are known, and the placement lands inside the window (on the
// design's latency where the positions are exact).
TEST_P(LoopbackPlacement, PlacesTheFirstFrameAfterItsPadInsideTheWindow)
{
    TwoStreams board(GetParam());
    board.Run(200);
    ASSERT_TRUE(board.Placement().ReadyToPlace());
    const int64_t latency = board.PlaceAndMeasure();
    EXPECT_GE(latency, GetParam().latencyMin);
    EXPECT_LE(latency, GetParam().latencyMax);
}

// Both streams restarted once the rates are known: each start and one interrupt's reading place
// the loopback on the pass after the playback's first write, inside the window (on the design's
// latency where the positions are exact), also where the interrupts' delays leave no band.
TEST_P(LoopbackPlacement, ARestartIsPlacedFromBothStartsAndOneReadingEach)
{
    TwoStreams board(GetParam());
    board.Run(200);
    board.Restart(300 * PERIOD * SUBFRAMES, 3 * PERIOD * SUBFRAMES + 33 * SUBFRAMES,
                  20 * FRAMES_PER_MS * SUBFRAMES / 1000);
    EXPECT_FALSE(board.Placement().PlaybackReadable());
    board.Run(1);
    ASSERT_TRUE(board.Placement().PlaybackReadable());
    ASSERT_TRUE(board.Placement().ReadyToPlace());
    const int64_t latency = board.PlaceAndMeasure();
    EXPECT_GE(latency, GetParam().latencyMin);
    EXPECT_LE(latency, GetParam().latencyMax);
}

// One stream restarted alone once the rates are known: its start and one interrupt's reading, and
// the other stream's window of readings, place the loopback inside the window, also where the
// interrupts' delays leave no band. Where the positions are exact, one reading of the restarted
// playback, taken to the frame of CLOCK_MONOTONIC, places it to a frame more than a window of
// readings does on a crystal far off that clock.
TEST_P(LoopbackPlacement, AStreamRestartedAloneIsPlacedFromItsStartAndOneReading)
{
    for (const bool capture : {true, false})
    {
        TwoStreams board(GetParam());
        board.Run(200);
        if (capture)
        {
            board.RestartCapture(board.PlaybackNow() + 33 * SUBFRAMES, 20 * FRAMES_PER_MS * SUBFRAMES / 1000);
        }
        else
        {
            board.RestartPlayback(board.CaptureNow() + 33 * SUBFRAMES, 20 * FRAMES_PER_MS * SUBFRAMES / 1000);
        }
        board.Run(1);
        ASSERT_TRUE(board.Placement().PlaybackReadable());
        ASSERT_TRUE(board.Placement().ReadyToPlace()) << (capture ? "capture" : "playback") << " restarted";
        const int64_t latency = board.PlaceAndMeasure();
        const int64_t oneReading = GetParam().periodPosition || capture ? 0 : 1;
        EXPECT_GE(latency, GetParam().latencyMin - oneReading) << (capture ? "capture" : "playback") << " restarted";
        EXPECT_LE(latency, GetParam().latencyMax) << (capture ? "capture" : "playback") << " restarted";
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, LoopbackPlacement, testing::ValuesIn(PLACEMENT_CASES),
                         [](const testing::TestParamInfo<PlacementCase>& param) { return param.param.name; });

// Before the crystals' rates are known the placement waits, at most a second of passes; clocks
// whose readings vary by milliseconds wait for a whole window of readings after a restart.
TEST(LoopbackPlacementWaits, ForTheRatesAndThenForWholeWindowsWhereTheClocksCannotTellTheWindow)
{
    TwoStreams board(PLACEMENT_CASES[3]);
    board.Run(10);
    uint32_t waits = 0;
    while (!board.Placement().ReadyToPlace())
    {
        ++waits;
        ASSERT_LE(waits, CHWLoopbackPlacement::RATE_WAIT_PASSES);
    }
    EXPECT_EQ(CHWLoopbackPlacement::RATE_WAIT_PASSES, waits) << "ten periods cannot tell a rate";

    board.Run(200);
    board.Placement().ForgetPlaybackStream(true);
    board.Run(3);
    int64_t lowest = 0;
    int64_t highest = 0;
    ASSERT_FALSE(board.Placement().Band(lowest, highest)) << "3 ms of interrupt delay leaves a band";
    EXPECT_FALSE(board.Placement().ReadyToPlace()) << "placed from the three readings after a restart";
    board.Run(5);
    EXPECT_TRUE(board.Placement().ReadyToPlace());
}

// Two crystals 3000 ppm apart move the latency by 0.72 frames a period: it slips by a whole period
// when the clocks say it has reached an edge, and only then, and stays inside the window.
TEST(LoopbackPlacementSlips, TwoCrystalsSlipByWholePeriodsAtTheWindowsEdges)
{
    for (const int64_t playbackPpb : {1'500'000, -1'500'000})
    {
        PlacementCase crystals {"two_crystals", false, 0, playbackPpb, -playbackPpb, 720, 960};
        TwoStreams board(crystals);
        board.Run(200);
        ASSERT_TRUE(board.Placement().ReadyToPlace());
        int64_t latency = board.PlaceAndMeasure();
        size_t slips = 0;
        for (int period = 0; period < 2000; ++period)
        {
            const int64_t before = board.TrueLatency();
            const CHWLoopbackPlacement::Slip slip = board.Placement().SlipFor(board.CapturedAtOfDue());
            if (slip != CHWLoopbackPlacement::SLIP_NONE)
            {
                ++slips;
                // A period of the capture crystal, in the playback crystal's frames.
                EXPECT_NEAR(slip == CHWLoopbackPlacement::SLIP_DROP_BLOCK ? -PERIOD : PERIOD,
                            board.TrueLatency() - before, 1)
                    << "period " << period;
            }
            latency = board.TrueLatency();
            ASSERT_GE(latency, 720 - 1) << playbackPpb << " ppb, period " << period;
            ASSERT_LE(latency, 960 + 1) << playbackPpb << " ppb, period " << period;
            board.Run(1);
        }
        // 2000 periods drift 1440 frames: six slips, and no more.
        EXPECT_GE(slips, 5U) << playbackPpb;
        EXPECT_LE(slips, 7U) << playbackPpb;
    }
}
// The slots' lookups, on tags written as the capture task writes them.
struct SlotCase
{
    const char* name;
    HWLoopbackSlot::TagValue tags[3];
    uint32_t newestSlot; // 3: none
};

void PrintTo(const SlotCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr int64_t KNOWN = 1000;
constexpr int64_t UNKNOWN = HWLoopbackSlot::NO_FRAME;
const SlotCase SLOT_CASES[] = {
    {"latest_frame_of_the_run", {{1, 5, 480, KNOWN}, {1, 5, 720, KNOWN}, {1, 5, 240, KNOWN}}, 1},
    {"newer_run_wins_over_later_frame", {{1, 5, 9600, KNOWN}, {1, 6, 0, KNOWN}, {1, 5, 9840, KNOWN}}, 1},
    {"run_numbers_wrap", {{1, 0xFFFFFFFFU, 960, KNOWN}, {1, 0, 0, KNOWN}, {1, 0xFFFFFFFEU, 1200, KNOWN}}, 1},
    {"capture_time_unknown_is_skipped", {{1, 5, 480, KNOWN}, {1, 6, 0, UNKNOWN}, {1, 6, 240, UNKNOWN}}, 0},
    {"another_generation_is_skipped", {{2, 9, 480, KNOWN}, {1, 5, 240, KNOWN}, {0, 9, 720, KNOWN}}, 1},
    {"nothing_of_this_generation", {{2, 9, 480, KNOWN}, {0, 5, 240, KNOWN}, {1, 5, 0, UNKNOWN}}, 3},
};

class LoopbackSlots : public testing::TestWithParam<SlotCase>
{
};

TEST_P(LoopbackSlots, FindNewestAndFindBlockNameTheSlotThatHoldsIt)
{
    const SlotCase& c = GetParam();
    HWLoopbackSlot::Tag tags[3];
    int16_t samples[3][PERIOD] = {};
    for (uint32_t i = 0; i < 3; ++i)
    {
        HWLoopbackSlot::WriteBlock(tags[i], samples[i], nullptr, PERIOD, c.tags[i]);
    }
    HWLoopbackSlot::TagValue newest;
    const bool found = HWLoopbackSlot::FindNewest(tags, 3, 1, newest);
    ASSERT_EQ(c.newestSlot < 3, found);
    if (!found)
    {
        return;
    }
    EXPECT_EQ(c.tags[c.newestSlot].run, newest.run);
    EXPECT_EQ(c.tags[c.newestSlot].firstFrame, newest.firstFrame);

    uint32_t slot = 3;
    HWLoopbackSlot::TagValue value;
    ASSERT_TRUE(HWLoopbackSlot::FindBlock(tags, 3, 1, newest.run, newest.firstFrame, slot, value));
    EXPECT_EQ(c.newestSlot, slot);
    EXPECT_FALSE(HWLoopbackSlot::FindBlock(tags, 3, 1, newest.run, newest.firstFrame + 1, slot, value));
    // A slot the writer is inside holds no block to find.
    tags[slot].sequence.fetch_add(1);
    EXPECT_FALSE(HWLoopbackSlot::FindBlock(tags, 3, 1, newest.run, newest.firstFrame, slot, value));
}

INSTANTIATE_TEST_SUITE_P(Tags, LoopbackSlots, testing::ValuesIn(SLOT_CASES),
                         [](const testing::TestParamInfo<SlotCase>& param) { return param.param.name; });
} // namespace
