// The loopback through stream faults, in-process on the virtual board: the speaker plays the ramp
// microphone at the design latency, silence while a stream is down, and the design latency again
// once the stream is back, to the frame. Stalls the machine adds are more disturbances: those that
// make a stream run over are in the board's event log, and shorter ones that held a task up for a
// period are in the tasks' own readings. The judge takes them as they come.

#include "driver/DriverOnBoard.h"
#include "driver/DriverTestAccess.h"
#include "driver/capture/CaptureChecks.h"
#include "judge/Recording.h"
#include "measure/MeasureProbe.h"
#include "measure/StreamFigures.h"
#include "support/WaitUntil.h"

#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

using namespace capturetest;
using judge::LOOPBACK_LATENCY_AIM_FRAMES;
using judge::RecordingVerdict;

namespace
{
const size_t RUN_FRAMES = 3 * 48000; // about three seconds of loopback after the first sound

struct FaultCase
{
    const char* name;
    const char* pcm;              // fault option of the codec, or ""
    const char* event;            // what the board's event log must show of it ("playback xrun"), or ""
    uint32_t playsLateFrames = 0; // what was queued when the fault struck and plays late all the same
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

const FaultCase FAULT_CASES[] = {
    {"no_fault", "", ""},
    {"playback_underrun", "playback_xrun_ms 1000\n", "playback xrun"},
    {"capture_overrun", "capture_xrun_ms 1000\n", "capture xrun"},
    {"playback_suspend", "playback_suspend_ms 1000\n", "playback suspend"},
    {"capture_suspend", "capture_suspend_ms 1000\n", "capture suspend"},
    {"playback_short_write", "playback_short 100\n", "playback short"},
    {"capture_short_read", "capture_short 100\n", "capture short"},
    // A clock that stops for less than the stall time-out: no error, but the streams move apart.
    {"capture_clock_stops_15_ms", "capture_clock_stop_ms 1000\nclock_stop_len_ms 15\n", "capture clock-stop"},
    {"capture_clock_stops_45_ms", "capture_clock_stop_ms 1000\nclock_stop_len_ms 45\n", "capture clock-stop"},
    // A playback clock that stands for less than the stall time-out plays its queue (at most two
    // periods) as late as it stood: nothing can take it back before the clock runs again.
    {"playback_clock_stops_10_ms", "playback_clock_stop_ms 1000\nclock_stop_len_ms 10\n", "playback clock-stop",
     2 * PERIOD},
    {"playback_clock_stops_45_ms", "playback_clock_stop_ms 1000\nclock_stop_len_ms 45\n", "playback clock-stop",
     2 * PERIOD},
};

class LoopbackLatency : public DriverOnBoard, public testing::WithParamInterface<FaultCase>
{
};

bool LogShows(const judge::StreamEventLog& log, const std::string& streamEvent)
{
    const size_t space = streamEvent.find(' ');
    return log.Count(streamEvent.substr(0, space), streamEvent.substr(space + 1)) > 0;
}

// True when the log, from event `from` on, shows the playback stream under-run and then start again.
bool PlaybackRestartedAfterXrun(const judge::StreamEventLog& log, size_t from)
{
    bool underRun = false;
    for (size_t i = from; i < log.events.size(); ++i)
    {
        const judge::StreamEvent& event = log.events[i];
        if (event.stream != "playback")
        {
            continue;
        }
        if (event.event == "xrun")
        {
            underRun = true;
        }
        else if (underRun && event.event == "start")
        {
            return true;
        }
    }
    return false;
}
} // namespace

// What a user hears: the mic at exactly the design latency, and at that latency again after the
// fault; silence and changes only where a stream went down; nothing stale or torn, ever. On the
// ideal codec on purpose: only there is the latency exact to the frame (the codec table below
// holds the real ones to their window).
TEST_P(LoopbackLatency, HoldsTheDesignLatencyThroughTheFault)
{
    const FaultCase& fault = GetParam();
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().Codec("ideal").RampMic().Pcm(fault.pcm)));
    const size_t startedAt = SinkIndexNow(Board().SinkPath());
    ASSERT_TRUE(Driver().StartLoopbackTest());
    const judge::WavRecording recording = WaitForSoundFrom(Board().SinkPath(), startedAt, RUN_FRAMES);
    ASSERT_TRUE(recording.ok) << "no three seconds of sound on the speaker";

    const judge::StreamEventLog log = StreamEvents();
    if (fault.event[0] != '\0')
    {
        EXPECT_TRUE(LogShows(log, fault.event)) << "the injected fault never struck";
    }
    const RecordingVerdict verdict = JudgeSpeakerFrom(recording, startedAt);
    EXPECT_LE(verdict.outsideWindow, fault.playsLateFrames) << verdict.Describe();
    EXPECT_EQ(0U, verdict.gapsWithoutDisturbance) << verdict.Describe();
    EXPECT_EQ(0U, verdict.changesWithoutDisturbance) << verdict.Describe();
    EXPECT_LE(verdict.maxChangesAtOneDisturbance, fault.playsLateFrames > 0 ? 2U : 1U) << verdict.Describe();
    // The recovery comes back to the latency the loop started with.
    EXPECT_EQ(LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMin) << verdict.Describe();
    if (fault.playsLateFrames == 0)
    {
        EXPECT_EQ(LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMax) << verdict.Describe();
    }
    std::fprintf(stderr, "%s: %zu disturbances, %zu silent gaps, latency %u..%u frames\n", fault.name,
                 verdict.disturbances.size(), verdict.gaps.size(), verdict.latencyMin, verdict.latencyMax);
}

INSTANTIATE_TEST_SUITE_P(Faults, LoopbackLatency, testing::ValuesIn(FAULT_CASES),
                         [](const testing::TestParamInfo<FaultCase>& param) { return param.param.name; });

// The loopback on the codecs a board may really have: a crystal off CLOCK_MONOTONIC (30 and 100
// ppm, as crystals are; 3000 ppm, minutes of drift within the run), a pointer that moves a period
// at a time, period interrupts up to 250 us, 2 ms and 3 ms late. Each board takes an underrun, an
// overrun, a suspend and a short read in one run. On every one: nothing outside the window,
// silence and changes only where a stream went down, and the sound back after each. (The exact
// 960 frames of a codec on CLOCK_MONOTONIC's clock with a pointer exact to the frame:
// LoopbackLatency above.)
//
// On two crystals the latency drifts by their difference, a frame at a time, and the loopback
// brings it back into the window by whole periods only: a block dropped, or a period of silence
// played. Those slips come no more often than the drift needs: one per period of drift, and one
// more for where the run started. Streams that are not linked are placed once inside the window
// and held there the same way.
struct CodecCase
{
    const char* name;
    const char* pcm;           // the codec's fields over the real codec's defaults
    int64_t capturePpb = NONE; // two crystals: the capture crystal's, the playback's in pcm
    uint16_t precision = 0;    // how far a slip or a placement from the origins may land past the window

    static constexpr int64_t NONE = INT64_MIN;
};

// A slip comes when the streams' origins say the latency has passed the window's edge by the
// driver's margin (24 frames, half a millisecond), and lands a period away, inside. The true
// latency passes the edge by that margin and by what the origins lag behind the drift: each is
// the earliest of the last 64 readings, a third of a second, over which a crystal 1500 ppm off
// moves its origin by 23 frames (one 50 ppm off: less than one), and by the few frames the best
// of those readings is late itself (1010 frames seen, 26 past the margin).
#ifndef LOOPCHECK_SLOW_TASKS
constexpr uint16_t PERIOD_POSITION_PRECISION = 24;
#else
// Under qemu-user or a sanitizer the tasks read their positions up to milliseconds after the
// interrupt, and a third of a second of readings may not hold one close to its interrupt.
constexpr uint16_t PERIOD_POSITION_PRECISION = 96;
#endif
constexpr uint16_t FAST_DRIFT_PRECISION = PERIOD_POSITION_PRECISION + 32;

void PrintTo(const CodecCase& c, std::ostream* out)
{
    *out << c.name;
}

const char* const CODEC_FAULTS =
    "playback_xrun_ms 600\ncapture_xrun_ms 1200\nplayback_suspend_ms 1800\ncapture_short 100\n";

const CodecCase CODEC_CASES[] = {
    {"real_codec", ""},
    {"period_pointer_plus_100_ppm", "clock_ppm 100\n"},
    {"period_pointer_plus_3000_ppm", "clock_ppm 3000\n"},
    {"period_pointer_minus_3000_ppm", "clock_ppm -3000\n"},
    {"period_pointer_late_interrupts", "wakeup_jitter_us 2000\n"},
    // Late enough that a playback a small pad shifted off its grid wakes after its block's slot
    // was rewritten: it plays the copy it took a pass ahead.
    {"period_pointer_interrupts_3_ms_late", "wakeup_jitter_us 3000\n"},
    {"two_crystals_100_ppm_apart", "playback_clock_ppm 50\ncapture_clock_ppm -50\n", -50'000,
     PERIOD_POSITION_PRECISION},
    {"two_crystals_minus_100_ppm_apart", "playback_clock_ppm -50\ncapture_clock_ppm 50\n", 50'000,
     PERIOD_POSITION_PRECISION},
    // Minutes of drift in seconds: a slip every 1.7 s.
    {"two_crystals_3000_ppm_apart", "playback_clock_ppm 1500\ncapture_clock_ppm -1500\n", -1'500'000,
     FAST_DRIFT_PRECISION},
    {"two_crystals_minus_3000_ppm_apart", "playback_clock_ppm -1500\ncapture_clock_ppm 1500\n", 1'500'000,
     FAST_DRIFT_PRECISION},
    {"two_crystals_3000_ppm_apart_frame_position",
     "position_step \"frame\"\ntimestamps \"always\"\nplayback_clock_ppm 1500\ncapture_clock_ppm -1500\n", -1'500'000,
     FAST_DRIFT_PRECISION},
    // Streams the device will not link: placed once from their origins, inside the window.
    // Interrupts 2 ms late blur a fresh origin: a placement right after a restart landed 14 frames
    // below the window.
    {"unlinked_real_codec", "link \"refuse\"\n", CodecCase::NONE, PERIOD_POSITION_PRECISION},
    {"unlinked_late_interrupts", "link \"refuse\"\nwakeup_jitter_us 2000\n", CodecCase::NONE,
     PERIOD_POSITION_PRECISION},
    {"unlinked_two_crystals_3000_ppm_apart", "link \"refuse\"\nplayback_clock_ppm 1500\ncapture_clock_ppm -1500\n",
     -1'500'000, FAST_DRIFT_PRECISION},
};

class LoopbackOnCodec : public DriverOnBoard, public testing::WithParamInterface<CodecCase>
{
protected:
    // Records the tasks' passes from here on (loopcheck-measure's probe), before they start.
    void WatchTasks()
    {
        m_probe = std::make_unique<CMeasureProbe>(Driver());
        m_probe->Attach();
    }

    // The passes so far that ended more than a period after the position they waited for was
    // due: the host stalled the task. At a latency in the window the capture task may be a period
    // late without losing a block, so each lost block that no stream event explains is among
    // these. In codec frames of CLOCK_MONOTONIC.
    std::vector<judge::Disturbance> TaskStalls()
    {
        constexpr int64_t PERIOD_NS = static_cast<int64_t>(PERIOD) * 1000000000 / 48000;
        m_probe->Collect();
        std::vector<judge::Disturbance> stalls;
        for (const int stream : {CMeasureProbe::PLAYBACK, CMeasureProbe::CAPTURE})
        {
            const std::vector<SHWStreamReading>& readings = m_probe->Readings(stream);
            const bool playback = stream == CMeasureProbe::PLAYBACK;
            const StreamFigures figures =
                AnalyseStream(readings, playback ? StreamKind::PLAYBACK : StreamKind::CAPTURE,
                              CMeasureProbe::PeriodFrames(), CMeasureProbe::BufferFrames(), CMeasureProbe::Rate());
            for (const LatePass& pass : LatePasses(readings, figures, PERIOD_NS))
            {
                judge::Disturbance stall;
                stall.begin = vboard::CodecFrameOfNs(pass.dueNs);
                stall.end = vboard::CodecFrameOfNs(pass.endNs);
                stall.label = std::string(playback ? "playback" : "capture") + " task " +
                              std::to_string((pass.endNs - pass.dueNs) / 1000) + " us late";
                stalls.push_back(stall);
            }
        }
        return stalls;
    }

    void TearDown() override
    {
        // The tasks leave in the driver's clean-up; the hook goes after them.
        DriverOnBoard::TearDown();
        m_probe.reset();
    }

private:
    std::unique_ptr<CMeasureProbe> m_probe;
};

TEST_P(LoopbackOnCodec, HoldsItsLatencyThroughFaults)
{
    const CodecCase& codec = GetParam();
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().Codec("real").RampMic().Pcm(codec.pcm).Pcm(CODEC_FAULTS)));
    WatchTasks();
    ASSERT_TRUE(Driver().StartLoopbackTest());
    // The sink starts with the playback stream's open, before the loopback: judged from there.
    const judge::WavRecording recording = WaitForSoundFrom(Board().SinkPath(), 0, RUN_FRAMES);
    ASSERT_TRUE(recording.ok) << "no three seconds of sound on the speaker";
    const std::vector<judge::Disturbance> stalls = judge::StallsOnRecordingClock(recording, TaskStalls());

    const judge::StreamEventLog log = StreamEvents();
    for (const char* fault : {"playback xrun", "capture xrun", "playback suspend", "capture short"})
    {
        EXPECT_TRUE(LogShows(log, fault)) << fault << " never struck";
    }
    if (codec.capturePpb == CodecCase::NONE)
    {
        // Streams that are not linked are placed from their origins: inside the window to what
        // those can tell.
        judge::LatencyWindow window;
        window.min = static_cast<uint16_t>(window.min - codec.precision);
        window.max = static_cast<uint16_t>(window.max + codec.precision);
        const RecordingVerdict verdict = judge::JudgeRecording(judge::RecordingFrom(recording, 0),
                                                               judge::DisturbancesOf(log.events, stalls), window);
        EXPECT_EQ(0U, verdict.outsideWindow) << verdict.Describe();
        EXPECT_EQ(0U, verdict.gapsWithoutDisturbance) << verdict.Describe();
        EXPECT_EQ(0U, verdict.changesWithoutDisturbance) << verdict.Describe();
        EXPECT_LE(verdict.maxChangesAtOneDisturbance, 1U) << verdict.Describe();
        if (Board().LatencyExact())
        {
            // Linked on one crystal: the design latency after every recovery, whatever the codec.
            EXPECT_EQ(LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMin) << verdict.Describe();
            EXPECT_EQ(LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMax) << verdict.Describe();
        }
        std::fprintf(stderr, "%s: %zu disturbances (%zu stalled passes), %zu silent gaps, latency %u..%u frames\n",
                     codec.name, verdict.disturbances.size(), stalls.size(), verdict.gaps.size(), verdict.latencyMin,
                     verdict.latencyMax);
        return;
    }
    // Two crystals: judged in true latencies, the capture side put on the playback crystal.
    // A slip may land past the window by the clocks' precision.
    judge::LatencyWindow window;
    window.min = static_cast<uint16_t>(window.min - codec.precision);
    window.max = static_cast<uint16_t>(window.max + codec.precision);
    const RecordingVerdict verdict = judge::JudgeRecording(
        judge::RampOnRecordingClock(recording, codec.capturePpb),
        judge::DisturbancesOf(judge::EventsOnRecordingClock(recording, codec.capturePpb, log.events), stalls), window);
    EXPECT_EQ(0U, verdict.outsideWindow) << verdict.Describe();
    std::string odd;
    const size_t slips = judge::CountSlips(verdict, odd);
    EXPECT_EQ("", odd) << verdict.Describe();
    const double driftFrames = std::abs(static_cast<double>(recording.crystalPpb - codec.capturePpb)) * 1e-9 *
                               static_cast<double>(verdict.samples);
    EXPECT_LE(slips, static_cast<size_t>(driftFrames / PERIOD) + 1 + verdict.recoveries) << verdict.Describe();
    std::fprintf(stderr,
                 "%s: %zu disturbances (%zu stalled passes), %zu slips over %.0f frames of drift, latency %u..%u "
                 "frames\n",
                 codec.name, verdict.disturbances.size(), stalls.size(), slips, driftFrames, verdict.latencyMin,
                 verdict.latencyMax);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LoopbackOnCodec, testing::ValuesIn(CODEC_CASES),
                         [](const testing::TestParamInfo<CodecCase>& param) { return param.param.name; });

// An underrun while the playback task plays a tone leaves nothing behind that moves the reader
// once the microphone is selected again.
TEST_F(LoopbackLatency, UnderrunDuringAToneLeavesTheLoopbackAtItsLatency)
{
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic().Pcm("playback_xrun_ms 3000\n")));
    ASSERT_TRUE(Driver().StartLoopbackTest());
    ASSERT_TRUE(WaitForSoundFrom(Board().SinkPath(), 0, 48000).ok);
    ASSERT_TRUE(Driver().StartPlaybackTask(CHWSoundDriver::PLAYBACK_TYPE_1000_HZ_TONE));
    // The task meets the underrun at its poll or at its write, and only the poll reports a
    // recovery: the codec's own log says when the stream under-ran and started again.
    const size_t toneFrom = StreamEvents().events.size();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return PlaybackRestartedAfterXrun(StreamEvents(), toneFrom); }, 10000))
        << "no underrun while the tone played";
    ASSERT_TRUE(Driver().StartPlaybackTask(CHWSoundDriver::PLAYBACK_TYPE_MIC_AUDIO));
    const size_t micAgain = SinkIndexNow(Board().SinkPath());

    const judge::WavRecording recording = WaitForSoundFrom(Board().SinkPath(), micAgain, RUN_FRAMES / 2);
    ASSERT_TRUE(recording.ok);
    // Past what was queued when the selection changed (the tone's last periods).
    const RecordingVerdict verdict = JudgeSpeakerFrom(recording, micAgain + 4 * PERIOD);
    EXPECT_EQ(0U, verdict.outsideWindow) << verdict.Describe();
    EXPECT_EQ(0U, verdict.changesWithoutDisturbance) << verdict.Describe();
    if (Board().LatencyExact())
    {
        EXPECT_EQ(LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMin) << verdict.Describe();
        EXPECT_EQ(LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMax) << verdict.Describe();
    }
}

// A block is placed on the codec clock from its stream's position, measured just after the
// transfer. A stream can stop in between, at an overrun, underrun or suspend the transfer did not
// see: its position then stays where it stopped while the clock goes on, and a block placed from
// it would play late by as long as the stream has been down. Such a stream has no place to give.
struct StoppedStreamCase
{
    const char* name;
    bool playback;
    const char* pcm;   // fault option of the codec, or "" (the stream runs out of its buffer)
    const char* event; // the event the measure must have met
};

void PrintTo(const StoppedStreamCase& c, std::ostream* out)
{
    *out << c.name;
}

const StoppedStreamCase STOPPED_STREAM_CASES[] = {
    {"capture_overrun", false, "", "xrun"},
    {"playback_underrun", true, "", "xrun"},
    {"capture_suspend", false, "capture_suspend_ms 100\n", "suspend"},
    {"playback_suspend", true, "playback_suspend_ms 100\n", "suspend"},
};

class StoppedStreamPlacement : public DriverOnBoard, public testing::WithParamInterface<StoppedStreamCase>
{
};

TEST_P(StoppedStreamPlacement, AStreamThatStoppedUnseenGivesNoPlace)
{
    const StoppedStreamCase& stop = GetParam();
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic().Pcm(stop.pcm)));
    snd_pcm_t* const stream = stop.playback ? CHWSoundDriverTestAccess::PlaybackStream(Driver())
                                            : CHWSoundDriverTestAccess::CaptureStream(Driver());
    if (stop.playback)
    {
        const int16_t silence[PERIOD] = {};
        ASSERT_EQ(static_cast<snd_pcm_sframes_t>(PERIOD), snd_pcm_writei(stream, silence, PERIOD));
    }
    if (snd_pcm_state(stream) != SND_PCM_STATE_RUNNING)
    {
        ASSERT_EQ(0, snd_pcm_start(stream));
    }

    // Past the end of the buffer and the suspend: the codec has stopped the stream, and nothing
    // has asked it since.
    const int64_t stoppedBy = vboard::CodecNow() + 200 * judge::CODEC_FRAMES_PER_MS;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return vboard::CodecNow() >= stoppedBy; }, 5000));
    ASSERT_EQ(SND_PCM_STATE_RUNNING, snd_pcm_state(stream)) << "the stream's state was updated before the measure";
    EXPECT_FALSE(CHWSoundDriverTestAccess::ReadStreamPosition(stream));
    EXPECT_EQ(1U, StreamEvents().Count(stop.playback ? "playback" : "capture", stop.event));
}

INSTANTIATE_TEST_SUITE_P(Streams, StoppedStreamPlacement, testing::ValuesIn(STOPPED_STREAM_CASES),
                         [](const testing::TestParamInfo<StoppedStreamCase>& param) { return param.param.name; });

// The codec's clock stops under one stream (a lost bit clock): no error, no progress. Neither task
// may wait for it without a bound: a stop and a new start, and the cleanup, return at once rather
// than hang on a task stuck in its stream. While the clock stands the stream is started afresh
// (the playback task reports it as the recovery of a running stream), and once the clock runs
// again the speaker carries the microphone at the design latency.
struct ClockStopCase
{
    const char* name;
    const char* stream; // the stream whose clock stops
    const char* more;   // more of the board's set-up
};

void PrintTo(const ClockStopCase& c, std::ostream* out)
{
    *out << c.name;
}

const ClockStopCase CLOCK_STOP_CASES[] = {
    {"playback_clock_stops", "playback", ""},
    {"capture_clock_stops", "capture", ""},
    // The streams start again 14 ms before the stop, after an overrun: the clock stops while the
    // playback refills its queue.
    {"playback_clock_stops_as_it_refills", "playback", "capture_xrun_ms 986\n"},
};

class LoopbackClockStop : public DriverOnBoard, public testing::WithParamInterface<ClockStopCase>
{
};

TEST_P(LoopbackClockStop, NoTaskWaitsForAStoppedClockAndTheSoundComesBackWithIt)
{
    const ClockStopCase& stop = GetParam();
    const std::string stream = stop.stream;
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic().Pcm(stream + "_clock_stop_ms 1000\n" +
                                                                      "clock_stop_len_ms 1500\n" + stop.more)));
    ASSERT_TRUE(Driver().StartLoopbackTest());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return StreamEvents().Count(stream, "clock-stop") == 1; }, 10000))
        << "the clock never stopped";
    // Well into the stop: the task has met it.
    const int64_t into = vboard::CodecNow() + 200 * judge::CODEC_FRAMES_PER_MS;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return vboard::CodecNow() >= into; }, 5000));

    // Told to stop and started again in the middle of the stop: both calls come back (run on a
    // thread of their own, so that a hang shows as a failure rather than as the test's time-out).
    std::promise<bool> restart;
    std::future<bool> restarted = restart.get_future();
    std::thread control([&] {
        Driver().StopSoundTask();
        restart.set_value(Driver().StartLoopbackTest());
    });
    const bool returned = restarted.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned)
    {
        std::fprintf(stderr, "StopSoundTask and StartLoopbackTest hang on the stopped clock\n");
        std::_Exit(1);
    }
    control.join();
    EXPECT_TRUE(restarted.get());

    ASSERT_TRUE(testsupport::WaitUntil([&] { return StreamEvents().Count(stream, "clock-start") == 1; }, 10000))
        << "the clock never ran again";
    int64_t clockStart = 0;
    for (const judge::StreamEvent& event : StreamEvents().events)
    {
        clockStart = (event.stream == stream && event.event == "clock-start") ? event.frame : clockStart;
    }
    const size_t clockStartIndex = static_cast<size_t>(std::max<int64_t>(clockStart - Speaker().firstCodecFrame, 0));
    const judge::WavRecording recording = WaitForSoundFrom(Board().SinkPath(), clockStartIndex, RUN_FRAMES / 3);
    ASSERT_TRUE(recording.ok) << "no sound once the clock ran again";
    // From a few periods after the clock came back (the restart that the next wait makes).
    const size_t from = clockStartIndex + 20 * PERIOD;
    const RecordingVerdict verdict = JudgeSpeakerFrom(recording, from);
    EXPECT_EQ(0U, verdict.outsideWindow) << verdict.Describe();
    if (Board().LatencyExact())
    {
        EXPECT_EQ(LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMax) << verdict.Describe();
    }
    if (stream == "playback")
    {
        EXPECT_NE(std::string::npos, Console().Text().find("Recovery attempt: 3\r\n")) << Console().Text();
    }

    // The cleanup comes back too.
    std::future<void> cleaned = std::async(std::launch::async, [&] { Driver().Cleanup(); });
    if (cleaned.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    {
        std::fprintf(stderr, "Cleanup hangs\n");
        std::_Exit(1);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, LoopbackClockStop, testing::ValuesIn(CLOCK_STOP_CASES),
                         [](const testing::TestParamInfo<ClockStopCase>& param) { return param.param.name; });

// A codec clock that stops for good: each restart that finds it still stopped waits twice as long
// before the next, so the console gets a few lines a second at first and then about one pair a
// second, not a pair every few periods.
TEST_F(LoopbackClockStop, AClockStoppedForGoodIsRetriedLessAndLessOften)
{
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic().Pcm("playback_clock_stop_ms 500\n")));
    ASSERT_TRUE(Driver().StartLoopbackTest());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return StreamEvents().Count("playback", "clock-stop") == 1; }, 10000))
        << "the clock never stopped";
    // Four seconds on the codec clock, which runs on for the capture.
    const int64_t until = vboard::CodecNow() + 4000 * judge::CODEC_FRAMES_PER_MS;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return vboard::CodecNow() >= until; }, 10000));

    const std::string text = Console().Text();
    size_t attempts = 0;
    for (size_t at = text.find("Recovery attempt: 3\r\n"); at != std::string::npos;
         at = text.find("Recovery attempt: 3\r\n", at + 1))
    {
        ++attempts;
    }
    // 50, 100, 200, 400, 800 ms and then 1.6 s apart: seven at most in four seconds (the stall
    // time-out alone would make eighty).
    EXPECT_GE(attempts, 3U) << text;
    EXPECT_LE(attempts, 10U) << text;
}
