// The codec's timestamps as the driver uses them: CLOCK_MONOTONIC times that place a sample on
// the codec timeline, read through the board's default PCM (plug over the codec).

#include "PcmClient.h"

#include "support/Board.h"
#include "support/TestFiles.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

using namespace judge;
using namespace testsupport;
using namespace vboardtest;

namespace
{
constexpr snd_pcm_uframes_t PERIOD = 240;
// 100 ms queued, playback started full: a busy machine does not make these streams under-run.
constexpr snd_pcm_uframes_t BUFFER = 20 * PERIOD;

PcmSetup Buffer100MsStartedFull()
{
    PcmSetup setup;
    setup.buffer = BUFFER;
    setup.startThreshold = BUFFER;
    return setup;
}

int64_t Nanoseconds(const timespec& time)
{
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

timespec Monotonic()
{
    timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// A timestamp taken while the call ran, read from CLOCK_MONOTONIC before and after it.
struct Stamped
{
    timespec before {};
    timespec stamp {};
    timespec after {};
};

void ExpectMonotonic(const Stamped& time)
{
    EXPECT_LE(Nanoseconds(time.before), Nanoseconds(time.stamp)) << "not a CLOCK_MONOTONIC time";
    EXPECT_LE(Nanoseconds(time.stamp), Nanoseconds(time.after)) << "not a CLOCK_MONOTONIC time";
}

// snd_pcm_htimestamp right after a transfer, as the driver calls it.
snd_pcm_uframes_t HtimestampNow(PcmClient& client, Stamped& time)
{
    snd_pcm_uframes_t avail = 0;
    time.before = Monotonic();
    EXPECT_EQ(snd_pcm_htimestamp(client.Handle(), &avail, &time.stamp), 0);
    time.after = Monotonic();
    return avail;
}
} // namespace

TEST(VcodecTimestamps, PlaybackHtimestampTellsWhereTheNextWrittenFramePlays)
{
    BoardDir board;
    board.Write(BoardOptions().Pcm(EventsField(board)));
    board.Use();
    constexpr int BLOCKS = 60;
    std::vector<int64_t> playsAt(BLOCKS, -1); // by the formula, where block k's first frame plays
    std::vector<int64_t> startByPointer;      // codec frame of the stamp minus the hardware position
    {
        PcmClient client;
        ASSERT_EQ(client.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
        ASSERT_EQ(client.Configure(Buffer100MsStartedFull()), 0);
        int64_t written = 0;
        for (int block = 0; block < BLOCKS; ++block)
        {
            ASSERT_EQ(client.Write(MarkedPeriod(block)), static_cast<snd_pcm_sframes_t>(PERIOD));
            written += PERIOD;
            if (snd_pcm_state(client.Handle()) != SND_PCM_STATE_RUNNING)
            {
                continue; // still filling the buffer
            }
            Stamped time;
            const snd_pcm_uframes_t avail = HtimestampNow(client, time);
            ExpectMonotonic(time);
            const int64_t queued = static_cast<int64_t>(BUFFER - avail);
            if (block + 1 < BLOCKS)
            {
                playsAt[static_cast<size_t>(block + 1)] = CodecFrameAt(time.stamp) + queued;
            }
            startByPointer.push_back(CodecFrameAt(time.stamp) - (written - queued));
        }
        ASSERT_EQ(snd_pcm_drain(client.Handle()), 0);
    }

    const std::vector<StreamEvent> events = ReadEvents(EventsPath(board));
    ASSERT_EQ(EventNames(events, "playback"), "prepare start stop");
    const int64_t start = EventFrame(events, "playback", "start");
    ASSERT_EQ(startByPointer.size(), static_cast<size_t>(BLOCKS - BUFFER / PERIOD + 1));
    for (size_t i = 0; i < startByPointer.size(); ++i)
    {
        EXPECT_EQ(startByPointer[i], start) << "stamp " << i;
    }
    // The speaker recording is on the codec timeline: each block sounds exactly where predicted.
    const WavRecording sink = ReadWav(board.SinkPath());
    ASSERT_TRUE(sink.ok);
    for (int block = static_cast<int>(BUFFER / PERIOD); block < BLOCKS; ++block)
    {
        const auto at = std::find(sink.samples.begin(), sink.samples.end(), MarkedPeriod(block)[0]);
        ASSERT_NE(at, sink.samples.end()) << "block " << block << " never played";
        EXPECT_EQ(sink.firstCodecFrame + (at - sink.samples.begin()), playsAt[static_cast<size_t>(block)])
            << "block " << block;
    }
}

TEST(VcodecTimestamps, CaptureHtimestampDatesTheBlockJustRead)
{
    BoardDir board;
    board.Write(BoardOptions().Pcm("\tmic \"ramp\"\n" + EventsField(board)));
    board.Use();
    SetMicSwitches(board, true);
    constexpr int BLOCKS = 40;
    std::vector<int64_t> datedAt;
    std::vector<int16_t> firstSamples;
    {
        PcmClient client;
        ASSERT_EQ(client.Open("default", SND_PCM_STREAM_CAPTURE), 0);
        ASSERT_EQ(client.Configure(Buffer100MsStartedFull()), 0);
        for (int block = 0; block < BLOCKS; ++block)
        {
            std::vector<int16_t> samples;
            ASSERT_EQ(client.Read(samples, PERIOD), static_cast<snd_pcm_sframes_t>(PERIOD));
            Stamped time;
            const snd_pcm_uframes_t avail = HtimestampNow(client, time);
            ExpectMonotonic(time);
            datedAt.push_back(CodecFrameAt(time.stamp) - static_cast<int64_t>(avail) - static_cast<int64_t>(PERIOD));
            firstSamples.push_back(samples.front());
        }
    }

    const std::vector<StreamEvent> events = ReadEvents(EventsPath(board));
    ASSERT_EQ(EventNames(events, "capture"), "prepare start stop");
    const int64_t start = EventFrame(events, "capture", "start");
    for (size_t block = 0; block < datedAt.size(); ++block)
    {
        // The ramp names the codec frame of each sample: the formula dates the block exactly.
        EXPECT_EQ(static_cast<uint16_t>(firstSamples[block]), static_cast<uint16_t>(datedAt[block])) << block;
        EXPECT_EQ(datedAt[block], start + static_cast<int64_t>(block * PERIOD)) << block;
    }
}

TEST(VcodecTimestamps, StatusTimesAreMonotonicAndTheTriggerFollowsStartAndXrun)
{
    BoardDir board;
    board.Write(BoardOptions().Pcm("\tplayback_xrun_ms 50\n" + EventsField(board)));
    board.Use();
    PcmClient client;
    ASSERT_EQ(client.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
    ASSERT_EQ(client.Configure(Buffer100MsStartedFull()), 0);
    snd_pcm_hw_params_t* current = nullptr;
    snd_pcm_hw_params_alloca(&current);
    ASSERT_EQ(snd_pcm_hw_params_current(client.Handle(), current), 0);
    EXPECT_EQ(snd_pcm_hw_params_is_monotonic(current), 1) << "the installed set-up names the timestamps' clock";

    // The write that fills the buffer starts the stream.
    int64_t beforeStart = 0;
    int64_t afterStart = 0;
    int index = 0;
    while (snd_pcm_state(client.Handle()) != SND_PCM_STATE_RUNNING && index <= static_cast<int>(BUFFER / PERIOD))
    {
        beforeStart = vboard::CodecNow();
        ASSERT_EQ(client.Write(MarkedPeriod(index++)), static_cast<snd_pcm_sframes_t>(PERIOD));
        afterStart = vboard::CodecNow();
    }
    ASSERT_EQ(snd_pcm_state(client.Handle()), SND_PCM_STATE_RUNNING);
    snd_pcm_status_t* status = nullptr;
    snd_pcm_status_alloca(&status);
    Stamped time;
    time.before = Monotonic();
    ASSERT_EQ(snd_pcm_status(client.Handle(), status), 0);
    time.after = Monotonic();
    snd_pcm_status_get_htstamp(status, &time.stamp);
    ExpectMonotonic(time);
    timespec trigger {};
    snd_pcm_status_get_trigger_htstamp(status, &trigger);
    const int64_t triggerFrame = CodecFrameAt(trigger);
    EXPECT_GE(triggerFrame, beforeStart);
    EXPECT_LE(triggerFrame, afterStart);

    // Run into the forced underrun: the trigger time becomes the xrun's, as a kernel device's.
    snd_pcm_sframes_t result = 0;
    while (index < 400 && result >= 0)
    {
        result = client.Write(MarkedPeriod(index++));
    }
    ASSERT_EQ(result, -EPIPE);
    ASSERT_EQ(snd_pcm_status(client.Handle(), status), 0);
    EXPECT_EQ(snd_pcm_status_get_state(status), SND_PCM_STATE_XRUN);
    timespec afterXrun {};
    snd_pcm_status_get_trigger_htstamp(status, &afterXrun);
    client.Close();

    const std::vector<StreamEvent> events = ReadEvents(EventsPath(board));
    // The codec takes the start time just after the codec started: never before its start frame.
    EXPECT_GE(triggerFrame, EventFrame(events, "playback", "start"));
    // A forced xrun happens where the codec declares it.
    EXPECT_EQ(CodecFrameAt(afterXrun), EventFrame(events, "playback", "xrun"));
}

namespace
{
bool IsZero(const timespec& time)
{
    return time.tv_sec == 0 && time.tv_nsec == 0;
}

struct TstampCase
{
    const char* name;
    const char* fields; // the board's fields
    const char* front;  // the PCM in front of the codec
    bool tstampMode;    // the client asks for timestamps in its software parameters
    bool expectFilled;  // status time and htimestamp are CLOCK_MONOTONIC times, else zero
};
} // namespace

// A kernel device fills the status time and snd_pcm_htimestamp's time only when the software
// parameters set a timestamp mode, and so does the real codec; "timestamps always" (the ideal
// codec) fills them anyway.
TEST(VcodecTimestamps, StatusTimeAndHtimestampFollowTheTimestampMode)
{
    const TstampCase cases[] = {
        {"ideal codec, mode none", "codec \"ideal\"\n", "plug", false, true},
        {"real codec, mode none", "codec \"real\"\n", "plug", false, false},
        {"real codec, mode enable", "codec \"real\"\n", "plug", true, true},
        {"always, mode none", "timestamps \"always\"\n", "plug", false, true},
        {"always, mode enable", "timestamps \"always\"\n", "plug", true, true},
        {"kernel, mode none", "timestamps \"kernel\"\n", "plug", false, false},
        {"kernel, mode enable", "timestamps \"kernel\"\n", "plug", true, true},
        {"kernel through copy, mode none", "timestamps \"kernel\"\n", "copy", false, false},
        {"kernel through copy, mode enable", "timestamps \"kernel\"\n", "copy", true, true},
        {"real codec, always set", "codec \"real\"\ntimestamps \"always\"\n", "plug", false, true},
    };
    for (const TstampCase& test : cases)
    {
        SCOPED_TRACE(test.name);
        const std::string field = test.fields;
        BoardDir board(BoardOptions().Pcm(field).Wrapper(test.front));
        board.Use();
        PcmClient client;
        ASSERT_EQ(client.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
        PcmSetup setup = Buffer100MsStartedFull();
        setup.timestamps = test.tstampMode;
        ASSERT_EQ(client.Configure(setup), 0);
        snd_pcm_status_t* status = nullptr;
        snd_pcm_status_alloca(&status);

        // Prepared, not running: the kernel reads the clock for the status (with a mode) or not.
        Stamped prepared;
        prepared.before = Monotonic();
        ASSERT_EQ(snd_pcm_status(client.Handle(), status), 0);
        prepared.after = Monotonic();
        snd_pcm_status_get_htstamp(status, &prepared.stamp);
        EXPECT_EQ(!IsZero(prepared.stamp), test.expectFilled) << "prepared status";
        if (test.expectFilled)
        {
            ExpectMonotonic(prepared);
        }

        for (int block = 0; block < static_cast<int>(BUFFER / PERIOD); ++block)
        {
            ASSERT_EQ(client.Write(MarkedPeriod(block)), static_cast<snd_pcm_sframes_t>(PERIOD));
        }
        ASSERT_EQ(snd_pcm_state(client.Handle()), SND_PCM_STATE_RUNNING);
        Stamped running;
        running.before = Monotonic();
        ASSERT_EQ(snd_pcm_status(client.Handle(), status), 0);
        running.after = Monotonic();
        snd_pcm_status_get_htstamp(status, &running.stamp);
        EXPECT_EQ(!IsZero(running.stamp), test.expectFilled) << "running status";
        if (test.expectFilled)
        {
            ExpectMonotonic(running);
        }
        timespec trigger {};
        snd_pcm_status_get_trigger_htstamp(status, &trigger);
        EXPECT_FALSE(IsZero(trigger)) << "the trigger time is there whatever the mode";

        Stamped htime;
        const snd_pcm_uframes_t avail = HtimestampNow(client, htime);
        EXPECT_LE(avail, BUFFER);
        EXPECT_EQ(!IsZero(htime.stamp), test.expectFilled) << "htimestamp";
        if (test.expectFilled)
        {
            ExpectMonotonic(htime);
        }
    }
}

namespace
{
// Where a trigger time must lie, in codec frames (inclusive).
struct Window
{
    int64_t low = 0;
    int64_t high = 0;
};

struct TriggerCase
{
    const char* name;
    snd_pcm_stream_t stream;
    // Brings the stream to the moment under test; returns where the trigger time must be.
    Window (*run)(PcmClient& client, const std::string& eventsPath);
    snd_pcm_state_t state; // the state the status then shows
};

Window FillAndStart(PcmClient& client)
{
    Window window;
    window.low = vboard::CodecNow();
    for (int block = 0; block < static_cast<int>(BUFFER / PERIOD); ++block)
    {
        EXPECT_EQ(client.Write(MarkedPeriod(block)), static_cast<snd_pcm_sframes_t>(PERIOD));
    }
    window.high = vboard::CodecNow();
    return window;
}

void SleepMs(int ms)
{
    const timespec pause {ms / 1000, (ms % 1000) * 1000000L};
    (void)nanosleep(&pause, nullptr);
}

Window PlaybackStart(PcmClient& client, const std::string& /*eventsPath*/)
{
    return FillAndStart(client);
}

Window PlaybackDrop(PcmClient& client, const std::string& /*eventsPath*/)
{
    (void)FillAndStart(client);
    SleepMs(20);
    Window window;
    window.low = vboard::CodecNow();
    EXPECT_EQ(snd_pcm_drop(client.Handle()), 0);
    window.high = vboard::CodecNow();
    return window;
}

// The application stops writing: the buffer runs dry exactly where the written frames end, and a
// period interrupt there finds the underrun. Prepared again, the stream keeps that time.
Window PlaybackUnderrun(PcmClient& client, const std::string& eventsPath)
{
    (void)FillAndStart(client);
    SleepMs(2 * static_cast<int>(BUFFER * 1000 / 48000));
    snd_pcm_status_t* status = nullptr;
    snd_pcm_status_alloca(&status);
    EXPECT_EQ(snd_pcm_status(client.Handle(), status), 0);
    EXPECT_EQ(snd_pcm_status_get_state(status), SND_PCM_STATE_XRUN);
    EXPECT_EQ(snd_pcm_prepare(client.Handle()), 0);
    const int64_t at = EventFrame(ReadEvents(eventsPath), "playback", "start") + static_cast<int64_t>(BUFFER);
    return Window {at, at};
}

// Nobody reads: the buffer is full (the stop threshold) one buffer after the start.
Window CaptureOverrun(PcmClient& client, const std::string& eventsPath)
{
    EXPECT_EQ(snd_pcm_start(client.Handle()), 0);
    SleepMs(2 * static_cast<int>(BUFFER * 1000 / 48000));
    const int64_t at = EventFrame(ReadEvents(eventsPath), "capture", "start") + static_cast<int64_t>(BUFFER);
    return Window {at, at};
}
} // namespace

// The trigger time is the last start, stop (drop) or xrun, as a kernel device keeps it
// (snd_pcm_trigger_tstamp): an xrun's is the period interrupt's that found it, not the moment the
// application looked.
TEST(VcodecTimestamps, TriggerTimeIsTheLastStartDropOrXrun)
{
    const TriggerCase cases[] = {
        {"playback start", SND_PCM_STREAM_PLAYBACK, PlaybackStart, SND_PCM_STATE_RUNNING},
        {"playback drop", SND_PCM_STREAM_PLAYBACK, PlaybackDrop, SND_PCM_STATE_SETUP},
        {"playback underrun, then prepare", SND_PCM_STREAM_PLAYBACK, PlaybackUnderrun, SND_PCM_STATE_PREPARED},
        {"capture overrun", SND_PCM_STREAM_CAPTURE, CaptureOverrun, SND_PCM_STATE_XRUN},
    };
    for (const TriggerCase& test : cases)
    {
        SCOPED_TRACE(test.name);
        BoardDir board;
        board.Write(BoardOptions().Pcm(EventsField(board)));
        board.Use();
        PcmClient client;
        ASSERT_EQ(client.Open("default", test.stream), 0);
        ASSERT_EQ(client.Configure(Buffer100MsStartedFull()), 0);
        const Window window = test.run(client, EventsPath(board));
        snd_pcm_status_t* status = nullptr;
        snd_pcm_status_alloca(&status);
        ASSERT_EQ(snd_pcm_status(client.Handle(), status), 0);
        EXPECT_EQ(snd_pcm_status_get_state(status), test.state);
        timespec trigger {};
        snd_pcm_status_get_trigger_htstamp(status, &trigger);
        EXPECT_GE(CodecFrameAt(trigger), window.low);
        EXPECT_LE(CodecFrameAt(trigger), window.high);
    }
}

// aplay and JACK ask whether the timestamps are CLOCK_MONOTONIC before they install a set-up, on
// the configuration space, whatever plugin is in front of the codec.
TEST(VcodecTimestamps, ConfigurationSpaceSaysMonotonic)
{
    for (const char* front : {"plug", "copy"})
    {
        SCOPED_TRACE(front);
        BoardDir board(BoardOptions().Wrapper(front));
        board.Use();
        PcmClient client;
        ASSERT_EQ(client.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
        snd_pcm_hw_params_t* params = nullptr;
        snd_pcm_hw_params_alloca(&params);
        ASSERT_EQ(snd_pcm_hw_params_any(client.Handle(), params), 0);
        EXPECT_EQ(snd_pcm_hw_params_is_monotonic(params), 1) << "the whole space";
        ASSERT_EQ(snd_pcm_hw_params_set_rate(client.Handle(), params, 48000, 0), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_period_size(client.Handle(), params, PERIOD, 0), 0);
        EXPECT_EQ(snd_pcm_hw_params_is_monotonic(params), 1) << "a refined space";
    }
}

// snd_pcm_link, as alsa-lib's latency test and JACK use it: the linked streams start on one codec
// frame with one trigger time, and a drop stops both.
TEST(VcodecTimestamps, LinkedStreamsStartOnOneCodecFrame)
{
    BoardDir board;
    board.Write(BoardOptions().Pcm("\tmic \"ramp\"\n" + EventsField(board)));
    board.Use();
    SetMicSwitches(board, true);
    PcmClient playback;
    PcmClient capture;
    ASSERT_EQ(playback.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
    ASSERT_EQ(capture.Open("default", SND_PCM_STREAM_CAPTURE), 0);
    PcmSetup setup = Buffer100MsStartedFull();
    setup.startThreshold = 2 * BUFFER; // only the capture's start starts the playback
    ASSERT_EQ(playback.Configure(setup), 0);
    ASSERT_EQ(capture.Configure(Buffer100MsStartedFull()), 0);
    ASSERT_EQ(snd_pcm_link(capture.Handle(), playback.Handle()), 0);
    EXPECT_EQ(snd_pcm_link(capture.Handle(), playback.Handle()), -EALREADY);
    for (int block = 0; block < 4; ++block)
    {
        ASSERT_EQ(playback.Write(MarkedPeriod(block)), static_cast<snd_pcm_sframes_t>(PERIOD));
    }
    ASSERT_EQ(snd_pcm_state(playback.Handle()), SND_PCM_STATE_PREPARED);

    ASSERT_EQ(snd_pcm_start(capture.Handle()), 0);
    EXPECT_EQ(snd_pcm_state(capture.Handle()), SND_PCM_STATE_RUNNING);
    EXPECT_EQ(snd_pcm_state(playback.Handle()), SND_PCM_STATE_RUNNING);
    snd_pcm_status_t* status = nullptr;
    snd_pcm_status_alloca(&status);
    timespec captureTrigger {};
    timespec playbackTrigger {};
    ASSERT_EQ(snd_pcm_status(capture.Handle(), status), 0);
    snd_pcm_status_get_trigger_htstamp(status, &captureTrigger);
    ASSERT_EQ(snd_pcm_status(playback.Handle(), status), 0);
    snd_pcm_status_get_trigger_htstamp(status, &playbackTrigger);
    EXPECT_EQ(Nanoseconds(captureTrigger), Nanoseconds(playbackTrigger));
    std::vector<int16_t> samples;
    ASSERT_EQ(capture.Read(samples, PERIOD), static_cast<snd_pcm_sframes_t>(PERIOD));

    ASSERT_EQ(snd_pcm_drop(capture.Handle()), 0);
    EXPECT_EQ(snd_pcm_state(playback.Handle()), SND_PCM_STATE_SETUP) << "a drop stops the linked stream";
    EXPECT_EQ(snd_pcm_unlink(capture.Handle()), 0);
    EXPECT_EQ(snd_pcm_unlink(capture.Handle()), -EALREADY);

    // Unlinked, each starts by itself again.
    ASSERT_EQ(snd_pcm_prepare(capture.Handle()), 0);
    ASSERT_EQ(snd_pcm_prepare(playback.Handle()), 0);
    ASSERT_EQ(snd_pcm_start(capture.Handle()), 0);
    EXPECT_EQ(snd_pcm_state(playback.Handle()), SND_PCM_STATE_PREPARED);
    capture.Close();
    playback.Close();

    const std::vector<StreamEvent> events = ReadEvents(EventsPath(board));
    EXPECT_EQ(EventNames(events, "capture"), "prepare start stop prepare start stop");
    EXPECT_EQ(EventFrame(events, "capture", "start"), EventFrame(events, "playback", "start"));
    // The ramp names the codec frame: the first captured sample is the start frame.
    EXPECT_EQ(static_cast<uint16_t>(samples.front()), static_cast<uint16_t>(EventFrame(events, "capture", "start")));
}
