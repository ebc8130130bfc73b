#include "judge/Recording.h"
#include "support/RampRecording.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace judge;
using namespace testsupport;

namespace
{
constexpr size_t BLOCK = LOOPBACK_PERIOD_FRAMES;
// A latency inside the window for the made-up recordings (the judge knows no aim of its own).
constexpr uint16_t AIM = 840;
constexpr uint16_t TURN_LATE = AIM + 3 * BLOCK; // a block a whole turn of the ring late
constexpr size_t STRETCH = 20 * BLOCK;          // 100 ms of steady ramp
// The ramp passes through 0 (at latency 840) 1000 samples after the recordings' first sample, so
// every recording here holds a zero that is sound.
constexpr int64_t FIRST_FRAME = 20 * 65536 + AIM - 1000;

struct Scenario
{
    RampRecording recording {FIRST_FRAME};
    std::vector<Disturbance> disturbances;

    // A stream event of the board at the codec frame the recording has reached.
    Scenario& Event(const std::string& label, int64_t offset = 0)
    {
        const int64_t frame = recording.NextFrame() + offset;
        disturbances.push_back(Disturbance {frame, frame, label, true});
        return *this;
    }
};

struct Expected
{
    size_t outside;
    size_t changes;
    size_t changesWithoutDisturbance;
    size_t maxChangesAtOneDisturbance;
    size_t gaps;
    size_t gapsWithoutDisturbance;
    uint16_t latencyMin;
    uint16_t latencyMedian;
    uint16_t latencyMax;
    size_t trailingSilence = 0;
};

struct JudgeCase
{
    const char* name;
    std::function<Scenario()> make;
    Expected expected;
};

void PrintTo(const JudgeCase& c, std::ostream* out)
{
    *out << c.name;
}

class RecordingJudge : public testing::TestWithParam<JudgeCase>
{
};

const JudgeCase JUDGE_CASES[] = {
    {"clean_ramp_at_840",
     [] {
         Scenario s;
         s.recording.Ramp(3 * STRETCH, AIM);
         return s;
     },
     {0, 0, 0, 0, 0, 0, AIM, AIM, AIM}},
    {"stale_block_a_whole_turn_late",
     [] {
         Scenario s;
         s.recording.Ramp(STRETCH, AIM).Ramp(BLOCK, TURN_LATE).Ramp(STRETCH, AIM);
         return s;
     },
     {BLOCK, 2, 2, 0, 0, 0, AIM, AIM, TURN_LATE}},
    {"torn_block",
     [] {
         Scenario s;
         s.recording.Ramp(STRETCH, AIM).Ramp(100, TURN_LATE).Ramp(STRETCH, AIM);
         return s;
     },
     {100, 2, 2, 0, 0, 0, AIM, AIM, TURN_LATE}},
    {"silence_at_an_underrun",
     [] {
         Scenario s;
         s.recording.Ramp(STRETCH, AIM);
         s.Event("playback xrun");
         s.recording.Silence(5 * BLOCK).Ramp(STRETCH, AIM);
         return s;
     },
     {0, 0, 0, 0, 1, 0, AIM, AIM, AIM}},
    {"silence_to_the_end_after_an_underrun",
     [] {
         // The speaker never came back: the underrun it began with does not explain that.
         Scenario s;
         s.recording.Ramp(STRETCH, AIM);
         s.Event("playback xrun");
         s.recording.Silence(3 * STRETCH);
         return s;
     },
     {0, 0, 0, 0, 1, 1, AIM, AIM, AIM, 3 * STRETCH}},
    {"short_silence_at_the_end_is_not_judged_yet",
     [] {
         // A stall just before the recording ended: its xrun has not been noticed yet.
         Scenario s;
         s.recording.Ramp(STRETCH, AIM).Silence(STRETCH);
         return s;
     },
     {0, 0, 0, 0, 1, 0, AIM, AIM, AIM, STRETCH}},
    {"silence_with_no_disturbance",
     [] {
         Scenario s;
         s.recording.Ramp(STRETCH, AIM).Silence(5 * BLOCK).Ramp(STRETCH, AIM);
         return s;
     },
     {0, 0, 0, 0, 1, 1, AIM, AIM, AIM}},
    {"silence_at_the_edge_of_the_slack",
     [] {
         Scenario s;
         s.recording.Ramp(STRETCH, AIM);
         s.Event("capture xrun", -DISTURBANCE_SLACK_FRAMES);
         s.recording.Silence(5 * BLOCK).Ramp(STRETCH, AIM);
         return s;
     },
     {0, 0, 0, 0, 1, 0, AIM, AIM, AIM}},
    {"silence_just_beyond_the_slack",
     [] {
         Scenario s;
         s.recording.Ramp(STRETCH, AIM);
         s.Event("capture xrun", -DISTURBANCE_SLACK_FRAMES - 1);
         s.recording.Silence(5 * BLOCK).Ramp(STRETCH, AIM);
         return s;
     },
     {0, 0, 0, 0, 1, 1, AIM, AIM, AIM}},
    {"latency_change_at_a_recovery",
     [] {
         Scenario s;
         s.recording.Ramp(STRETCH, AIM);
         s.Event("capture xrun");
         s.recording.Silence(2 * BLOCK).Ramp(2 * STRETCH, 900);
         return s;
     },
     {0, 1, 0, 1, 1, 0, AIM, 900, 900}},
    {"latency_change_with_no_disturbance",
     [] {
         Scenario s;
         s.recording.Ramp(2 * STRETCH, AIM).Ramp(STRETCH, 780);
         return s;
     },
     {0, 1, 1, 0, 0, 0, 780, AIM, AIM}},
    {"two_changes_at_one_recovery",
     [] {
         Scenario s;
         s.recording.Ramp(STRETCH, AIM);
         s.Event("playback xrun");
         s.recording.Silence(2 * BLOCK).Ramp(4 * BLOCK, 900).Ramp(STRETCH, 780);
         return s;
     },
     {0, 2, 0, 2, 1, 0, 780, AIM, 900}},
    {"stall_that_made_both_streams_recover",
     [] {
         // A 60 ms stall: the speaker falls silent, each stream recovers once and may re-anchor once.
         Scenario s;
         s.recording.Ramp(STRETCH, AIM);
         const int64_t stallBegin = s.recording.NextFrame() - 2 * static_cast<int64_t>(BLOCK);
         s.Event("playback xrun");
         s.recording.Silence(12 * BLOCK).Ramp(4 * BLOCK, 900);
         s.Event("capture xrun");
         s.recording.Ramp(STRETCH, AIM);
         s.disturbances.push_back(Disturbance {stallBegin, stallBegin + 60 * CODEC_FRAMES_PER_MS, "stall", false});
         return s;
     },
     {0, 2, 0, 1, 1, 0, AIM, AIM, 900}},
    {"stall_whose_two_recoveries_are_both_nearer_one_change",
     [] {
         // The capture overran first; the playback, recovered from its own underrun, played on
         // from the blocks still in the ring, then went silent and placed itself again on the
         // capture's new run. Both changes lie nearer the underrun; each recovery explains one.
         Scenario s;
         s.recording.Ramp(STRETCH, AIM);
         s.Event("capture xrun");
         s.recording.Ramp(2 * BLOCK, AIM);
         s.Event("playback xrun");
         s.recording.Silence(2 * BLOCK).Ramp(BLOCK, 900).Silence(6 * BLOCK).Ramp(STRETCH, 780);
         return s;
     },
     {0, 2, 0, 1, 2, 0, 780, AIM, 900}},
};

TEST_P(RecordingJudge, CountsWhatAListenerWouldHear)
{
    const Scenario scenario = GetParam().make();
    const RecordingVerdict verdict = JudgeRecording(scenario.recording.Recording(), scenario.disturbances);
    const Expected& expected = GetParam().expected;
    ASSERT_TRUE(verdict.ok);
    EXPECT_EQ(0U, verdict.firstSound);
    EXPECT_EQ(expected.outside, verdict.outsideWindow) << verdict.Describe();
    EXPECT_EQ(expected.changes, verdict.changes.size()) << verdict.Describe();
    EXPECT_EQ(expected.changesWithoutDisturbance, verdict.changesWithoutDisturbance) << verdict.Describe();
    EXPECT_EQ(expected.maxChangesAtOneDisturbance, verdict.maxChangesAtOneDisturbance) << verdict.Describe();
    EXPECT_EQ(expected.gaps, verdict.gaps.size()) << verdict.Describe();
    EXPECT_EQ(expected.gapsWithoutDisturbance, verdict.gapsWithoutDisturbance) << verdict.Describe();
    EXPECT_EQ(expected.latencyMin, verdict.latencyMin);
    EXPECT_EQ(expected.latencyMedian, verdict.latencyMedian);
    EXPECT_EQ(expected.latencyMax, verdict.latencyMax);
    EXPECT_EQ(expected.trailingSilence, verdict.trailingSilence);
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordingJudge, testing::ValuesIn(JUDGE_CASES),
                         [](const testing::TestParamInfo<JudgeCase>& param) { return std::string(param.param.name); });
} // namespace

// The window itself: its two edges are inside, a frame beyond either is not.
TEST(RecordingJudgeWindow, BothEdgesAreInside)
{
    RampRecording recording(FIRST_FRAME);
    recording.Ramp(BLOCK, LOOPBACK_LATENCY_MIN_FRAMES - 1)
        .Ramp(BLOCK, LOOPBACK_LATENCY_MIN_FRAMES)
        .Ramp(BLOCK, LOOPBACK_LATENCY_MAX_FRAMES)
        .Ramp(BLOCK, LOOPBACK_LATENCY_MAX_FRAMES + 1);
    const RecordingVerdict verdict = JudgeRecording(recording.Recording(), {});
    EXPECT_EQ(2 * BLOCK, verdict.outsideWindow);
    ASSERT_EQ(2U, verdict.firstOutside.size());
    EXPECT_EQ(LOOPBACK_LATENCY_MIN_FRAMES - 1, verdict.firstOutside[0].latency);
    EXPECT_EQ(3 * BLOCK, verdict.firstOutside[1].begin);
}

// Silence before the loopback starts is no gap; silence at the end is, and it is reported.
TEST(RecordingJudgeSilence, LeadingSilenceIsNoGapTrailingSilenceIs)
{
    RampRecording recording(FIRST_FRAME);
    recording.Silence(3 * BLOCK).Ramp(STRETCH, AIM).Silence(70 * BLOCK);
    const RecordingVerdict verdict = JudgeRecording(recording.Recording(), {});
    EXPECT_EQ(3 * BLOCK, verdict.firstSound);
    EXPECT_EQ(STRETCH, verdict.soundSamples);
    ASSERT_EQ(1U, verdict.gaps.size());
    EXPECT_EQ(70 * BLOCK, verdict.trailingSilence);
    EXPECT_EQ(1U, verdict.gapsWithoutDisturbance);
}

TEST(RecordingJudgeSilence, AllSilentRecordingHasNoSound)
{
    RampRecording recording(FIRST_FRAME);
    recording.Silence(STRETCH);
    const RecordingVerdict verdict = JudgeRecording(recording.Recording(), {});
    ASSERT_TRUE(verdict.ok);
    EXPECT_EQ(STRETCH, verdict.firstSound);
    EXPECT_EQ(0U, verdict.soundSamples);
    EXPECT_TRUE(verdict.runs.empty());
    EXPECT_TRUE(verdict.gaps.empty());
}

TEST(RecordingJudgeDescribe, NamesTheChangeAndItsDisturbance)
{
    Scenario s;
    s.recording.Ramp(STRETCH, AIM);
    s.Event("capture xrun");
    s.recording.Silence(2 * BLOCK).Ramp(STRETCH, 900).Ramp(BLOCK, TURN_LATE);
    const std::string text = JudgeRecording(s.recording.Recording(), s.disturbances).Describe();
    EXPECT_NE(std::string::npos, text.find("change 840 -> 900")) << text;
    EXPECT_NE(std::string::npos, text.find("near capture xrun")) << text;
    EXPECT_NE(std::string::npos, text.find("change 900 -> 1560")) << text;
    EXPECT_NE(std::string::npos, text.find("no disturbance near")) << text;
    EXPECT_NE(std::string::npos, text.find("240 samples outside the window [720, 960]")) << text;
}

// In a long run the account is cut short; what nothing explains is never the part cut off.
TEST(RecordingJudgeDescribe, ShowsWhatNothingExplainsBeforeTheRest)
{
    Scenario s;
    for (int k = 0; k < 3; ++k)
    {
        s.recording.Ramp(STRETCH, AIM);
        s.Event("playback xrun");
        s.recording.Silence(BLOCK);
    }
    s.recording.Ramp(STRETCH, AIM).Silence(2 * BLOCK).Ramp(STRETCH, AIM);
    const std::string text = JudgeRecording(s.recording.Recording(), s.disturbances).Describe(2);
    const int64_t unexplained = FIRST_FRAME + static_cast<int64_t>(4 * STRETCH + 3 * BLOCK);
    EXPECT_NE(std::string::npos,
              text.find("(10.00 ms, codec frame " + std::to_string(unexplained) + "), no disturbance near"))
        << text;
    EXPECT_NE(std::string::npos, text.find("... 2 more silent gaps")) << text;
}

TEST(RecordingJudgeDescribe, SaysWhenTheLoopbackNeverCameBack)
{
    Scenario s;
    s.recording.Ramp(STRETCH, AIM);
    s.Event("playback suspend");
    s.recording.Silence(3 * STRETCH);
    const std::string text = JudgeRecording(s.recording.Recording(), s.disturbances).Describe();
    EXPECT_NE(std::string::npos,
              text.find("to the end of the recording: the loopback never came back (it fell silent near playback "
                        "suspend"))
        << text;
}

namespace
{
class StreamEventFile : public testing::Test
{
protected:
    void SetUp() override { m_dir = MakeTempDir("events"); }
    void TearDown() override { RemoveTree(m_dir); }
    std::string Write(const std::string& text)
    {
        const std::string path = m_dir + "/events.log";
        WriteTextFile(path, text);
        return path;
    }

private:
    std::string m_dir;
};
} // namespace

// Every line the board writes is read; a garbled one is kept aside and a last line still being
// written is left for the next look.
TEST_F(StreamEventFile, ReadsTheBoardsLinesAndLeavesAHalfWrittenOne)
{
    const StreamEventLog log = ReadStreamEvents(Write("1000 playback start\n"
                                                      "1010 capture start\n"
                                                      "5000 playback xrun\n"
                                                      "5001 playback prepare\n"
                                                      "7000 capture resume-fail\n"
                                                      "7100 speaker xrun\n"
                                                      "8000 capture short\n"
                                                      "9000 capt"));
    ASSERT_TRUE(log.ok);
    ASSERT_EQ(6U, log.events.size());
    EXPECT_EQ(5000, log.events[2].frame);
    EXPECT_EQ("playback", log.events[2].stream);
    EXPECT_EQ("xrun", log.events[2].event);
    EXPECT_EQ(std::vector<std::string> {"7100 speaker xrun"}, log.badLines);
    EXPECT_EQ(1U, log.Count("playback", "xrun"));
    EXPECT_EQ(0U, log.Count("capture", "xrun"));
}

TEST_F(StreamEventFile, MissingLogIsUnreadable)
{
    EXPECT_FALSE(ReadStreamEvents("/nonexistent/events.log").ok);
}

// Starts, prepares and resumes are the stream working as it should; xruns, suspends, short
// transfers and dead streams disturb it, and so do a capture's faulty data (with no recovery) and
// the stalls a test adds.
TEST_F(StreamEventFile, DisturbancesAreTheRecoveriesAndTheStallsInOrder)
{
    const StreamEventLog log = ReadStreamEvents(Write("100 playback start\n"
                                                      "200 capture xrun\n"
                                                      "300 capture prepare\n"
                                                      "400 playback suspend\n"
                                                      "500 playback resume\n"
                                                      "600 playback short\n"
                                                      "640 capture drop-block\n"
                                                      "650 capture dropout\n"
                                                      "690 capture dropout-end\n"
                                                      "700 capture dead\n"
                                                      "800 capture stop\n"));
    const std::vector<Disturbance> disturbances =
        DisturbancesOf(log.events, {Disturbance {350, 390, "stall of 40 ms", false}});
    std::vector<std::string> labels;
    for (const Disturbance& d : disturbances)
    {
        labels.push_back(d.label + (d.recovery ? " (recovery)" : "") + " " + std::to_string(d.begin) + ".." +
                         std::to_string(d.end));
    }
    EXPECT_EQ((std::vector<std::string> {"capture xrun (recovery) 200..200", "stall of 40 ms 350..390",
                                         "playback suspend (recovery) 400..400", "playback short (recovery) 600..600",
                                         "capture drop-block 640..640", "capture dropout 650..690",
                                         "capture dead (recovery) 700..700"}),
              labels);
}

// What a recovery cost: an underrun or an overrun, its stream started again 100 frames later, and
// the sound back some periods after it could have been: at once for the playback, a latency after
// the start for the capture, whose first frame has to cross the loopback. Past 3 periods the gap
// counts as late.
TEST(RecordingJudgeRecoveryCost, CountsTheGapsWhoseSoundCameBackLate)
{
    struct Case
    {
        const char* stream;
        size_t silentPeriodsAfterRestart;
        size_t late;
    };
    for (const Case c : {Case {"playback", 2, 0}, Case {"playback", 3, 0}, Case {"playback", 4, 1},
                         Case {"capture", 3, 0}, Case {"capture", 4, 1}})
    {
        Scenario s;
        s.recording.Ramp(STRETCH, AIM);
        // The capture's fault reaches the speaker a latency after it happened.
        const bool capture = std::string(c.stream) == "capture";
        const int64_t faultAt = s.recording.NextFrame() - (capture ? AIM : 0);
        const std::string kind = std::string(c.stream) + " xrun";
        s.disturbances.push_back(Disturbance {faultAt, faultAt, kind, true});
        const std::vector<StreamEvent> events {{faultAt, c.stream, "xrun"}, {faultAt + 100, c.stream, "start"}};
        s.recording.Silence(100 + c.silentPeriodsAfterRestart * BLOCK).Ramp(STRETCH, AIM);

        const std::vector<RecoveryCost> costs =
            RecoveryCosts(JudgeRecording(s.recording.Recording(), s.disturbances), events);
        ASSERT_EQ(1U, costs.size());
        EXPECT_EQ(kind, costs[0].kind);
        EXPECT_EQ(1U, costs[0].gaps);
        EXPECT_EQ(c.late, costs[0].gapsBackLate) << kind << ", " << c.silentPeriodsAfterRestart << " periods";
        EXPECT_EQ(static_cast<int64_t>(100 + c.silentPeriodsAfterRestart * BLOCK), costs[0].lostFrames);
        EXPECT_EQ(100, costs[0].floorFrames);
        EXPECT_EQ(static_cast<int64_t>(c.silentPeriodsAfterRestart * BLOCK), costs[0].maxLateFrames);
    }
}

// A stall that outlasts the audio in flight: both streams over- and under-run at its end and start
// again, and the sound comes back a latency after the capture's start. The audio that was in flight
// when the stall began is lost with it, and the gap is longer than the stall by as much; it is not
// late.
TEST(RecordingJudgeRecoveryCost, AStallLosesTheAudioInFlightWithoutComingBackLate)
{
    Scenario s;
    s.recording.Ramp(STRETCH, AIM);
    // The stall began while the playback still had 100 frames queued.
    const int64_t stallBegin = s.recording.NextFrame() - 100;
    const int64_t stallEnd = stallBegin + 2500;
    s.disturbances.push_back(Disturbance {stallBegin, stallEnd, "stall of 52 ms", false});
    s.disturbances.push_back(Disturbance {stallEnd, stallEnd, "capture xrun", true});
    s.disturbances.push_back(Disturbance {stallEnd, stallEnd, "playback xrun", true});
    const std::vector<StreamEvent> events {{stallEnd, "capture", "xrun"},
                                           {stallEnd, "playback", "xrun"},
                                           {stallEnd + 2, "capture", "start"},
                                           {stallEnd + 3, "playback", "start"}};
    s.recording.Silence(static_cast<size_t>(stallEnd + 2 + AIM - s.recording.NextFrame())).Ramp(STRETCH, AIM);

    const RecordingVerdict verdict = JudgeRecording(s.recording.Recording(), s.disturbances);
    ASSERT_EQ(1U, verdict.gaps.size());
    const std::vector<GapFloor> floors = GapFloors(verdict, events);
    ASSERT_EQ(1U, floors.size());
    EXPECT_EQ(stallEnd + 2 + AIM, floors[0].dueBack);
    EXPECT_EQ(0, floors[0].Late(verdict));
    EXPECT_GT(static_cast<int64_t>(verdict.gaps[0].Length()) - (floors[0].downEnd - floors[0].downBegin),
              static_cast<int64_t>(3 * BLOCK))
        << "the audio in flight is more than the floor";
}
