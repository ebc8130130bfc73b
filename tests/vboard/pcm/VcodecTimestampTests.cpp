// The codec's timestamps as the driver uses them: CLOCK_MONOTONIC times that place a sample on
// the codec timeline, read through the board's default PCM (plug over the codec).

#include "PcmClient.h"

#include "support/Board.h"
#include "support/TestFiles.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

using namespace testsupport;
using namespace vboardtest;

namespace
{
constexpr snd_pcm_uframes_t PERIOD = 240;
// 100 ms queued, playback started full: a busy machine does not make these streams under-run.
constexpr snd_pcm_uframes_t BUFFER = 20 * PERIOD;

PcmSetup Roomy()
{
    PcmSetup setup;
    setup.buffer = BUFFER;
    setup.startThreshold = BUFFER;
    return setup;
}

std::vector<int16_t> Block(int index)
{
    return std::vector<int16_t>(PERIOD, static_cast<int16_t>(1000 + index));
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
        ASSERT_EQ(client.Configure(Roomy()), 0);
        int64_t written = 0;
        for (int block = 0; block < BLOCKS; ++block)
        {
            ASSERT_EQ(client.Write(Block(block)), static_cast<snd_pcm_sframes_t>(PERIOD));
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
        const auto at = std::find(sink.samples.begin(), sink.samples.end(), Block(block)[0]);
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
        ASSERT_EQ(client.Configure(Roomy()), 0);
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

TEST(VcodecTimestamps, StatusTimesAreMonotonicAndTheTriggerIsTheStart)
{
    BoardDir board;
    board.Write(BoardOptions().Pcm("\tplayback_xrun_ms 50\n" + EventsField(board)));
    board.Use();
    PcmClient client;
    ASSERT_EQ(client.Open("default", SND_PCM_STREAM_PLAYBACK), 0);
    ASSERT_EQ(client.Configure(Roomy()), 0);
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
        ASSERT_EQ(client.Write(Block(index++)), static_cast<snd_pcm_sframes_t>(PERIOD));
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

    // Run into the forced underrun: ioplug keeps the trigger time of the start through it.
    snd_pcm_sframes_t result = 0;
    while (index < 400 && result >= 0)
    {
        result = client.Write(Block(index++));
    }
    ASSERT_EQ(result, -EPIPE);
    ASSERT_EQ(snd_pcm_status(client.Handle(), status), 0);
    EXPECT_EQ(snd_pcm_status_get_state(status), SND_PCM_STATE_XRUN);
    timespec afterXrun {};
    snd_pcm_status_get_trigger_htstamp(status, &afterXrun);
    EXPECT_EQ(Nanoseconds(afterXrun), Nanoseconds(trigger));
    client.Close();

    // libasound takes the trigger time just after the codec started: never before its start frame.
    const std::vector<StreamEvent> events = ReadEvents(EventsPath(board));
    EXPECT_GE(triggerFrame, EventFrame(events, "playback", "start"));
}
