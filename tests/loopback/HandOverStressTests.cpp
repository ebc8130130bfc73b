#include "HW/HWSoundDriver.h"
#include "loopback/RampRuns.h"
#include "support/BoardConfig.h"
#include "support/ConsoleCapture.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

extern CHWSoundDriver g_hwSoundDriver;

namespace
{
constexpr size_t RATE = 48000;
// Ramp audio for this long at one latency shows the hand-over carrying the microphone again.
constexpr size_t RAMP_FRAMES = RATE / 2;

// Waits until the speaker recording, from sample `from` on, ends in RAMP_FRAMES of ramp at one
// latency; returns that latency's run (empty on time-out).
loopbacktest::RampRun WaitForRamp(const testsupport::BoardDir& board, size_t from, int timeoutMs)
{
    loopbacktest::RampRun last;
    auto nextLook = std::chrono::steady_clock::now();
    (void)testsupport::WaitUntil(
        [&] {
            if (std::chrono::steady_clock::now() < nextLook)
            {
                return false;
            }
            nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            const testsupport::WavRecording recording = testsupport::ReadWav(board.SinkPath());
            if (!recording.ok || recording.samples.size() <= from)
            {
                return false;
            }
            last = loopbacktest::RampRuns(recording, from).back();
            return last.Length() >= RAMP_FRAMES;
        },
        timeoutMs);
    return last.Length() >= RAMP_FRAMES ? last : loopbacktest::RampRun {};
}

size_t SpeakerLength(const testsupport::BoardDir& board)
{
    return testsupport::ReadWav(board.SinkPath()).samples.size();
}
} // namespace

// The control thread changes the shared state under the running tasks: selections, slot resets,
// stops and restarts. Under ThreadSanitizer any unsynchronised access ends the process (exit
// code 66, see the test's environment); afterwards the loopback must still carry the microphone.
TEST(LoopbackHandOverStress, ControlThreadHammersTheRunningLoopback)
{
    testsupport::ConsoleCapture console;
    testsupport::BoardDir board(testsupport::BoardOptions {"mic \"ramp\"\n", "", "plug"});
    board.Use();
    // Whatever ends the test, the tasks are stopped and joined before the board goes.
    struct StopDriver
    {
        ~StopDriver() { g_hwSoundDriver.Cleanup(); }
    } stopDriver;
    ASSERT_EQ(CHWSoundDriver::ERROR_CODE_NO_ERROR, g_hwSoundDriver.Initialize());
    ASSERT_TRUE(g_hwSoundDriver.StartLoopbackTest());
    ASSERT_GT(WaitForRamp(board, 0, 20000).Length(), 0U) << "no ramp before the stress";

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
    const size_t from = SpeakerLength(board);
    const loopbacktest::RampRun ramp = WaitForRamp(board, from, 20000);
    g_hwSoundDriver.Cleanup();
    console.Stop();
    std::printf("seed %u, %u stop/start cycles, ramp at latency %u after the stress\n", seed, cycles,
                static_cast<unsigned>(ramp.latency));
    EXPECT_GE(ramp.Length(), RAMP_FRAMES) << "no ramp after the stress; console:\n" << console.Text();
}
