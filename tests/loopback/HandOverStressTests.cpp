#include "HW/HWSoundDriver.h"
#include "judge/Recording.h"
#include "support/Board.h"
#include "support/ConsoleCapture.h"
#include "support/WavFiles.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

extern CHWSoundDriver g_hwSoundDriver;

namespace
{
constexpr size_t RATE = 48000;
// Ramp audio for this long shows the hand-over carrying the microphone again.
constexpr size_t RAMP_FRAMES = RATE / 2;

// Waits until the speaker recording holds RAMP_FRAMES of sound from sample `from` on; returns it
// (ok = false on time-out).
judge::WavRecording WaitForRamp(const testsupport::BoardDir& board, size_t from)
{
    return testsupport::WaitForSpeaker(board.SinkPath(),
                                       {.frames = RAMP_FRAMES, .from = from, .readEveryMs = 200, .timeoutMs = 20000});
}

// The recording from `from` on, judged against the board's stream events.
judge::RecordingVerdict JudgeFrom(const judge::WavRecording& recording, size_t from, const std::string& events)
{
    return judge::JudgeRecording(judge::RecordingFrom(recording, from),
                                 judge::DisturbancesOf(judge::ReadStreamEvents(events).events));
}

// Index in the speaker recording of the codec frame playing now, plus what was queued before:
// the stress may have left a tone or old audio in the playback stream, and it plays out first.
size_t SpeakerIndexAfterQueue(const testsupport::BoardDir& board)
{
    constexpr int64_t QUEUED = 4 * 240;
    const judge::WavRecording recording = judge::ReadWav(board.SinkPath());
    const int64_t index = judge::CodecFrameNow(recording) + QUEUED - recording.firstCodecFrame;
    return recording.ok && index > 0 ? static_cast<size_t>(index) : 0;
}
} // namespace

// The control thread changes the shared state under the running tasks: selections, slot resets,
// stops and restarts. Under ThreadSanitizer any unsynchronised access ends the process (exit
// code 66, see the test's environment); afterwards the loopback must still carry the microphone.
TEST(LoopbackHandOverStress, ControlThreadHammersTheRunningLoopback)
{
    testsupport::ConsoleCapture console;
    testsupport::BoardDir board;
    const std::string events = board.Dir() + "/events.log";
    board.Write(testsupport::BoardOptions().RampMic().Events(events));
    board.Use();
    // Whatever ends the test, the tasks are stopped and joined before the board goes.
    struct StopDriver
    {
        ~StopDriver() { g_hwSoundDriver.Cleanup(); }
    } stopDriver;
    ASSERT_EQ(CHWSoundDriver::ERROR_CODE_NO_ERROR, g_hwSoundDriver.Initialize());
    ASSERT_TRUE(g_hwSoundDriver.StartLoopbackTest());
    ASSERT_TRUE(WaitForRamp(board, 0).ok) << "no ramp before the stress";

    const unsigned seed = std::random_device {}();
    std::mt19937 rng(seed);
    unsigned cycles = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < end)
    {
        switch (rng() % 16)
        {
        case 0:
            // A stop/start cycle: the tasks leave their loops and new ones are started.
            g_hwSoundDriver.StopSoundTask();
            EXPECT_TRUE(g_hwSoundDriver.StartLoopbackTest());
            ++cycles;
            break;
        case 1:
        case 2:
        case 3:
            (void)g_hwSoundDriver.StopLoopbackTest();
            break;
        case 4:
        case 5:
            (void)g_hwSoundDriver.StopMicCapture();
            break;
        case 6:
        case 7:
        case 8:
            (void)g_hwSoundDriver.StartPlaybackTask(CHWSoundDriver::PLAYBACK_TYPE_MIC_AUDIO);
            break;
        case 9:
        case 10:
            // Any selection, out-of-range ones included.
            (void)g_hwSoundDriver.StartPlaybackTask(
                static_cast<uint8_t>(rng() % (CHWSoundDriver::PLAYBACK_TYPE_MAX_VALUE + 2U)));
            break;
        default:
            // Resets the slots and indices while both tasks use them.
            (void)g_hwSoundDriver.StartLoopbackTest();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    }

    // Once more from a stop, then left alone: the microphone must reach the speaker again.
    g_hwSoundDriver.StopSoundTask();
    ASSERT_TRUE(g_hwSoundDriver.StartLoopbackTest());
    const size_t from = SpeakerIndexAfterQueue(board);
    const judge::WavRecording ramp = WaitForRamp(board, from);
    g_hwSoundDriver.Cleanup();
    console.Stop();
    ASSERT_TRUE(ramp.ok) << "no ramp after the stress; console:\n" << console.Text();
    // Whatever the stress left in the slots and indices, the loop is back at its latency, and
    // nothing stale or torn plays.
    const judge::RecordingVerdict verdict = JudgeFrom(ramp, from, events);
    std::printf("seed %u, %u stop/start cycles, latency %u..%u frames after the stress\n", seed, cycles,
                static_cast<unsigned>(verdict.latencyMin), static_cast<unsigned>(verdict.latencyMax));
    EXPECT_EQ(0U, verdict.outsideWindow) << verdict.Describe();
    EXPECT_EQ(0U, verdict.changesWithoutDisturbance) << verdict.Describe();
    if (board.LatencyExact())
    {
        EXPECT_EQ(judge::LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMin) << verdict.Describe();
        EXPECT_EQ(judge::LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMax) << verdict.Describe();
    }
}
