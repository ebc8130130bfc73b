// Linked streams (snd_pcm_link) as the kernel runs a linked group: an xrun, a suspend, a prepare,
// a resume or a drop of either stream acts on both, while each stream has a real-time thread of
// its own, as the driver runs them; a drain stays the draining stream's. Devices that refuse to
// be linked, and a libasound the codec does not know.

#include "PcmClient.h"
#include "ToolRun.h"

#include "support/Board.h"
#include "support/WavFiles.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace judge;
using namespace testsupport;
using namespace vboardtest;

namespace
{
constexpr snd_pcm_uframes_t PERIOD = 240;
// 100 ms queued: no stall of the machine runs a stream dry by accident.
constexpr snd_pcm_uframes_t BUFFER = 20 * PERIOD;
constexpr int PREFILL = static_cast<int>(BUFFER / PERIOD);
constexpr int64_t FRAMES_PER_MS = 48;
// The period at which the acting stream drops, drains or falls behind (200 ms in).
constexpr int ACT_AT = 40;
// A thread stops after this many periods (2 s) whatever happens: no run outlasts its test.
constexpr int MOST_PERIODS = 400;

const char* StreamName(snd_pcm_stream_t stream)
{
    return stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture";
}

snd_pcm_stream_t Other(snd_pcm_stream_t stream)
{
    return stream == SND_PCM_STREAM_PLAYBACK ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

// Full at the start, and started only by the group's start (through the capture).
PcmSetup LinkedSetup(snd_pcm_stream_t stream)
{
    PcmSetup setup;
    setup.buffer = BUFFER;
    setup.startThreshold = stream == SND_PCM_STREAM_PLAYBACK ? 2 * BUFFER : BUFFER;
    return setup;
}

// The events of a stream from its first start on ("start xrun prepare start stop").
std::string FromFirstStart(const std::vector<StreamEvent>& events, const std::string& stream)
{
    const std::string names = EventNames(events, stream);
    const size_t start = names.find("start");
    return start == std::string::npos ? names : names.substr(start);
}

enum class Act
{
    FAULT,       // the board's fault in the case's fields
    FALL_BEHIND, // the acting stream's thread stops transferring for 300 ms, past its buffer
    DROP,        // snd_pcm_drop on the acting stream
    DRAIN,       // snd_pcm_drain on the acting (playback) stream
};

enum class Then
{
    NOTHING,
    PREPARE, // snd_pcm_prepare on the other stream, then the group starts again through it
    RESUME,  // snd_pcm_resume on the other stream
};

struct GroupCase
{
    const char* name;
    const char* fields;      // the fault the codec injects, or ""
    snd_pcm_stream_t acting; // the stream whose fault, fall, drop or drain it is
    Act act;
    snd_pcm_state_t state;      // the acting stream's state once both threads have stopped
    snd_pcm_state_t otherState; // the other's
    int error;                  // what the acting thread's last transfer answered (0: none failed)
    int otherError;
    const char* events; // the acting stream's log from its first start to its close
    const char* otherEvents;
    Then then;
};

void PrintTo(const GroupCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr auto PLAYBACK = SND_PCM_STREAM_PLAYBACK;
constexpr auto CAPTURE = SND_PCM_STREAM_CAPTURE;

const GroupCase GROUP_CASES[] = {
    {"playback_underrun", "\tplayback_xrun_ms 300\n", PLAYBACK, Act::FAULT, SND_PCM_STATE_XRUN, SND_PCM_STATE_XRUN,
     -EPIPE, -EPIPE, "start xrun prepare start stop", "start xrun prepare start stop", Then::PREPARE},
    {"capture_overrun", "\tcapture_xrun_ms 300\n", CAPTURE, Act::FAULT, SND_PCM_STATE_XRUN, SND_PCM_STATE_XRUN, -EPIPE,
     -EPIPE, "start xrun prepare start stop", "start xrun prepare start stop", Then::PREPARE},
    {"playback_short_transfer", "\tplayback_short 100\n\tplayback_short_ms 300\n", PLAYBACK, Act::FAULT,
     SND_PCM_STATE_XRUN, SND_PCM_STATE_XRUN, -EPIPE, -EPIPE, "start short xrun prepare start stop",
     "start xrun prepare start stop", Then::PREPARE},
    // Nothing looks at the stream that fell behind: the other's look finds its xrun.
    {"capture_fell_behind", "", CAPTURE, Act::FALL_BEHIND, SND_PCM_STATE_XRUN, SND_PCM_STATE_XRUN, -EPIPE, -EPIPE,
     "start xrun prepare start stop", "start xrun prepare start stop", Then::PREPARE},
    {"playback_fell_behind", "", PLAYBACK, Act::FALL_BEHIND, SND_PCM_STATE_XRUN, SND_PCM_STATE_XRUN, -EPIPE, -EPIPE,
     "start xrun prepare start stop", "start xrun prepare start stop", Then::PREPARE},
    {"playback_suspend", "\tplayback_suspend_ms 300\n", PLAYBACK, Act::FAULT, SND_PCM_STATE_SUSPENDED,
     SND_PCM_STATE_SUSPENDED, -ESTRPIPE, -ESTRPIPE, "start suspend resume stop", "start suspend resume stop",
     Then::RESUME},
    {"capture_suspend_without_resume", "\tcapture_suspend_ms 300\n\tresume \"fail\"\n", CAPTURE, Act::FAULT,
     SND_PCM_STATE_SUSPENDED, SND_PCM_STATE_SUSPENDED, -ESTRPIPE, -ESTRPIPE, "start suspend prepare start stop",
     "start suspend prepare start stop", Then::PREPARE},
    {"playback_drop", "", PLAYBACK, Act::DROP, SND_PCM_STATE_SETUP, SND_PCM_STATE_SETUP, 0, -EBADFD,
     "start stop prepare start stop", "start stop prepare start stop", Then::PREPARE},
    {"capture_drop", "", CAPTURE, Act::DROP, SND_PCM_STATE_SETUP, SND_PCM_STATE_SETUP, 0, -EBADFD,
     "start stop prepare start stop", "start stop prepare start stop", Then::PREPARE},
    {"playback_drain", "", PLAYBACK, Act::DRAIN, SND_PCM_STATE_SETUP, SND_PCM_STATE_RUNNING, 0, 0, "start stop",
     "start stop", Then::NOTHING},
};

// What one stream's thread met.
struct StreamRun
{
    int error = 0;         // the answer that ended the run (0: none)
    int64_t errorAt = -1;  // codec frame at which it came
    int64_t wokeAt = -1;   // codec frame at which a thread that fell behind went on
    int64_t firstRead = 0; // capture: the ramp value of the first frame read
    std::vector<int16_t> captured;
};

// The driver's tasks run SCHED_FIFO; without the right to, the thread runs as it is.
void TryRealTime()
{
    sched_param param {};
    param.sched_priority = 20;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// One stream's thread: a period at a time, blocking, as the driver's task; the acting thread
// drops, drains or falls behind at ACT_AT. Ends at the first error, or after MOST_PERIODS.
void RunStream(PcmClient& client, snd_pcm_stream_t stream, const GroupCase& c, StreamRun& run)
{
    TryRealTime();
    const bool acting = stream == c.acting;
    int index = PREFILL;
    for (int period = 0; period < MOST_PERIODS; ++period)
    {
        if (acting && period == ACT_AT)
        {
            if (c.act == Act::DROP)
            {
                run.error = snd_pcm_drop(client.Handle());
                return;
            }
            if (c.act == Act::DRAIN)
            {
                run.error = snd_pcm_drain(client.Handle());
                return;
            }
            if (c.act == Act::FALL_BEHIND)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                run.wokeAt = vboard::CodecNow();
            }
        }
        // With a drain, the capture reads on for 300 ms past it.
        if (!acting && c.act == Act::DRAIN && period == ACT_AT + 80)
        {
            return;
        }
        snd_pcm_sframes_t result = 0;
        if (stream == SND_PCM_STREAM_PLAYBACK)
        {
            result = client.Write(MarkedPeriod(index++));
        }
        else
        {
            std::vector<int16_t> samples;
            result = client.Read(samples, PERIOD);
            run.captured.insert(run.captured.end(), samples.begin(), samples.end());
        }
        if (result < 0)
        {
            run.error = static_cast<int>(result);
            run.errorAt = vboard::CodecNow();
            return;
        }
    }
}

void Prefill(PcmClient& playback)
{
    for (int block = 0; block < PREFILL; ++block)
    {
        ASSERT_EQ(playback.Write(MarkedPeriod(block)), static_cast<snd_pcm_sframes_t>(PERIOD));
    }
}

timespec Trigger(PcmClient& client)
{
    snd_pcm_status_t* status = nullptr;
    snd_pcm_status_alloca(&status);
    EXPECT_EQ(snd_pcm_status(client.Handle(), status), 0);
    timespec trigger {};
    snd_pcm_status_get_trigger_htstamp(status, &trigger);
    return trigger;
}

// The codec frame of the first event of that name on the stream, and of the next start or resume
// of the stream after it (or `end`).
std::pair<int64_t, int64_t> DownBetween(const std::vector<StreamEvent>& events, const std::string& stream,
                                        const std::string& name, int64_t end)
{
    int64_t down = -1;
    for (const StreamEvent& event : events)
    {
        if (event.stream != stream)
        {
            continue;
        }
        if (down < 0 && event.event == name)
        {
            down = event.frame;
        }
        else if (down >= 0 && (event.event == "start" || event.event == "resume"))
        {
            return {down, event.frame};
        }
    }
    return {down, end};
}

const char* StopName(snd_pcm_state_t state)
{
    return state == SND_PCM_STATE_XRUN ? "xrun" : state == SND_PCM_STATE_SUSPENDED ? "suspend" : "stop";
}

class VcodecLinkedGroup : public ::testing::TestWithParam<GroupCase>
{
};
} // namespace

TEST_P(VcodecLinkedGroup, ActsOnBothStreamsAsTheKernelsGroupDoes)
{
    const GroupCase& c = GetParam();
    BoardDir board;
    board.Write(BoardOptions().Codec("ideal").RampMic().Pcm(std::string(c.fields) + EventsField(board)));
    board.Use();
    SetMicSwitches(board, true);
    PcmClient clients[2];
    PcmClient& playback = clients[0];
    PcmClient& capture = clients[1];
    ASSERT_EQ(playback.Open("default", PLAYBACK), 0);
    ASSERT_EQ(capture.Open("default", CAPTURE), 0);
    ASSERT_EQ(playback.Configure(LinkedSetup(PLAYBACK)), 0);
    ASSERT_EQ(capture.Configure(LinkedSetup(CAPTURE)), 0);
    ASSERT_EQ(snd_pcm_link(capture.Handle(), playback.Handle()), 0);
    PcmClient& acting = c.acting == PLAYBACK ? playback : capture;
    PcmClient& other = c.acting == PLAYBACK ? capture : playback;
    const std::string actingName = StreamName(c.acting);
    const std::string otherName = StreamName(Other(c.acting));

    Prefill(playback);
    ASSERT_EQ(snd_pcm_start(capture.Handle()), 0);
    StreamRun runs[2];
    {
        std::thread playbackThread(RunStream, std::ref(playback), PLAYBACK, std::cref(c), std::ref(runs[0]));
        std::thread captureThread(RunStream, std::ref(capture), CAPTURE, std::cref(c), std::ref(runs[1]));
        playbackThread.join();
        captureThread.join();
    }
    const StreamRun& actingRun = c.acting == PLAYBACK ? runs[0] : runs[1];
    const StreamRun& otherRun = c.acting == PLAYBACK ? runs[1] : runs[0];
    EXPECT_EQ(actingRun.error, c.error) << snd_strerror(actingRun.error);
    // A thread that libasound's wait holds when the drop comes learns it from POLLERR, as -EIO.
    const bool waitedThrough = c.act == Act::DROP && otherRun.error == -EIO;
    EXPECT_TRUE(otherRun.error == c.otherError || waitedThrough) << snd_strerror(otherRun.error);
    EXPECT_EQ(snd_pcm_state(acting.Handle()), c.state);
    EXPECT_EQ(snd_pcm_state(other.Handle()), c.otherState);
    const bool stopsBoth = c.act != Act::DRAIN;
    if (stopsBoth)
    {
        // Both stopped with one trigger time, and both report it to poll.
        const timespec trigger = Trigger(acting);
        const timespec otherTrigger = Trigger(other);
        EXPECT_EQ(trigger.tv_sec, otherTrigger.tv_sec);
        EXPECT_EQ(trigger.tv_nsec, otherTrigger.tv_nsec);
        EXPECT_TRUE(acting.PollRevents(0) & POLLERR);
        EXPECT_TRUE(other.PollRevents(0) & POLLERR);
        const std::vector<StreamEvent> events = ReadEvents(EventsPath(board));
        const int64_t stoppedAt = EventFrame(events, actingName, StopName(c.state));
        const int64_t otherStoppedAt = EventFrame(events, otherName, StopName(c.otherState));
        ASSERT_GE(stoppedAt, 0);
        ASSERT_GE(otherStoppedAt, 0);
        // At one look (the machine may hold the thread up in between, never a buffer's length).
        EXPECT_LT(std::abs(otherStoppedAt - stoppedAt), 50 * FRAMES_PER_MS);
        EXPECT_LE(CodecFrameAt(trigger), stoppedAt);
        if (c.act == Act::FAULT)
        {
            EXPECT_EQ(CodecFrameAt(trigger), stoppedAt) << "a forced fault's time is the trigger time";
        }
        if (c.act == Act::FALL_BEHIND)
        {
            // Found while the thread that fell behind was still away.
            EXPECT_LT(otherRun.errorAt, actingRun.wokeAt);
            EXPECT_LT(stoppedAt, actingRun.wokeAt);
        }
    }

    if (c.act == Act::DRAIN)
    {
        // The group runs: the kernel prepares none of it, the drained stream included.
        EXPECT_EQ(snd_pcm_prepare(acting.Handle()), -EBUSY);
        EXPECT_EQ(snd_pcm_state(acting.Handle()), SND_PCM_STATE_SETUP);
        EXPECT_EQ(snd_pcm_state(other.Handle()), SND_PCM_STATE_RUNNING);
    }
    if (c.then == Then::PREPARE)
    {
        ASSERT_EQ(snd_pcm_prepare(other.Handle()), 0);
        EXPECT_EQ(snd_pcm_state(acting.Handle()), SND_PCM_STATE_PREPARED) << "prepared with the other";
        EXPECT_EQ(snd_pcm_state(other.Handle()), SND_PCM_STATE_PREPARED);
        Prefill(playback);
        ASSERT_EQ(snd_pcm_start(other.Handle()), 0);
    }
    if (c.then == Then::RESUME)
    {
        ASSERT_EQ(snd_pcm_resume(other.Handle()), 0);
    }
    if (c.then != Then::NOTHING)
    {
        EXPECT_EQ(snd_pcm_state(acting.Handle()), SND_PCM_STATE_RUNNING);
        EXPECT_EQ(snd_pcm_state(other.Handle()), SND_PCM_STATE_RUNNING);
        std::vector<int16_t> samples;
        EXPECT_EQ(capture.Read(samples, PERIOD), static_cast<snd_pcm_sframes_t>(PERIOD));
        EXPECT_EQ(playback.Write(MarkedPeriod(MOST_PERIODS)), static_cast<snd_pcm_sframes_t>(PERIOD));
    }
    capture.Close();
    playback.Close();

    const std::vector<StreamEvent> events = ReadEvents(EventsPath(board));
    EXPECT_EQ(FromFirstStart(events, actingName), c.events);
    EXPECT_EQ(FromFirstStart(events, otherName), c.otherEvents);
    if (c.act == Act::DRAIN)
    {
        // The capture ran on through the playback's drain: one ramp, frame after frame.
        const std::vector<int16_t>& captured = runs[1].captured;
        ASSERT_EQ(captured.size(), static_cast<size_t>(ACT_AT + 80) * PERIOD);
        for (size_t i = 1; i < captured.size(); ++i)
        {
            ASSERT_EQ(static_cast<uint16_t>(captured[i]), static_cast<uint16_t>(captured[i - 1] + 1)) << i;
        }
        return;
    }
    // The speaker played up to the playback's stop, its own or the group's, and nothing more
    // until the stream ran again.
    const WavRecording sink = ReadWav(board.SinkPath());
    ASSERT_TRUE(sink.ok);
    const int64_t end = sink.firstCodecFrame + static_cast<int64_t>(sink.samples.size());
    const snd_pcm_state_t playbackState = c.acting == PLAYBACK ? c.state : c.otherState;
    const auto [down, back] = DownBetween(events, "playback", StopName(playbackState), end);
    ASSERT_GT(down, sink.firstCodecFrame);
    ASSERT_LE(back, end);
    auto at = [&](int64_t frame) { return sink.samples[static_cast<size_t>(frame - sink.firstCodecFrame)]; };
    if (!(c.act == Act::FALL_BEHIND && c.acting == PLAYBACK))
    {
        EXPECT_NE(at(down - 1), 0) << "the playback held a full buffer until it stopped";
    }
    for (int64_t frame = down; frame < back; ++frame)
    {
        ASSERT_EQ(at(frame), 0) << "played " << frame - down << " frames after it stopped";
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, VcodecLinkedGroup, ::testing::ValuesIn(GROUP_CASES),
                         [](const auto& test) { return std::string(test.param.name); });

// A device that cannot be linked with the other (two pcm_hw devices across cards that refuse):
// snd_pcm_link answers -EINVAL and each stream starts and stops alone, through either front.
struct LinkCase
{
    const char* name;
    const char* front;
    const char* field;
    int linked; // what snd_pcm_link answers
};

void PrintTo(const LinkCase& c, std::ostream* out)
{
    *out << c.name;
}

class VcodecLinkField : public ::testing::TestWithParam<LinkCase>
{
};

TEST_P(VcodecLinkField, AStartOfOneStartsTheOtherOnlyWhenTheyLink)
{
    const LinkCase& c = GetParam();
    BoardDir board(BoardOptions().Codec("ideal").Wrapper(c.front).Pcm(c.field));
    board.Use();
    PcmClient playback;
    PcmClient capture;
    ASSERT_EQ(playback.Open("default", PLAYBACK), 0);
    ASSERT_EQ(capture.Open("default", CAPTURE), 0);
    ASSERT_EQ(playback.Configure(LinkedSetup(PLAYBACK)), 0);
    ASSERT_EQ(capture.Configure(LinkedSetup(CAPTURE)), 0);
    EXPECT_EQ(snd_pcm_link(capture.Handle(), playback.Handle()), c.linked);
    EXPECT_EQ(snd_pcm_link(playback.Handle(), capture.Handle()), c.linked == 0 ? -EALREADY : c.linked);
    ASSERT_EQ(snd_pcm_start(capture.Handle()), 0);
    EXPECT_EQ(snd_pcm_state(playback.Handle()), c.linked == 0 ? SND_PCM_STATE_RUNNING : SND_PCM_STATE_PREPARED);
    ASSERT_EQ(snd_pcm_drop(capture.Handle()), 0);
    EXPECT_EQ(snd_pcm_state(playback.Handle()), c.linked == 0 ? SND_PCM_STATE_SETUP : SND_PCM_STATE_PREPARED);
    EXPECT_EQ(snd_pcm_unlink(capture.Handle()), c.linked == 0 ? 0 : -EALREADY);
}

INSTANTIATE_TEST_SUITE_P(Fronts, VcodecLinkField,
                         ::testing::Values(LinkCase {"plug_accepts", "plug", "", 0},
                                           LinkCase {"plug_refuses", "plug", "\tlink \"refuse\"\n", -EINVAL},
                                           LinkCase {"copy_accepts", "copy", "\tlink \"accept\"\n", 0},
                                           LinkCase {"copy_refuses", "copy", "\tlink \"refuse\"\n", -EINVAL}),
                         [](const auto& test) { return std::string(test.param.name); });

// The codec reaches into libasound's private layout: on a libasound it does not know, the open
// fails and says which version runs and which one the codec needs, rather than giving a device
// that acts otherwise.
TEST(VcodecLibasound, AnotherVersionFailsTheOpenNamingBothVersions)
{
    BoardDir board;
    const std::string sink = board.Dir() + "/out.wav";
    const ToolResult run = RunTool(
        board.ConfigPath(), {"arecord", "-D", "vcodec", "-f", "S16_LE", "-r", "48000", "-c", "1", "-s", "480", sink},
        30, {std::string("LD_PRELOAD=") + VCODEC_OTHER_LIBASOUND_PRELOAD}, ChildProcess::Streams::STDOUT_AND_STDERR);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("libasound 1.2.99 is not supported"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("libasound 1.2.8"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(snd_strerror(-ENOTSUP)), std::string::npos) << run.output;
}
