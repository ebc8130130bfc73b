#ifndef TESTS_DRIVER_DRIVERONBOARD_H
#define TESTS_DRIVER_DRIVERONBOARD_H

#include "HW/HWSoundDriver.h"
#include "judge/Recording.h"
#include "support/Board.h"
#include "support/ConsoleCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern CHWSoundDriver g_hwSoundDriver;

// The program's driver object on a virtual board of its own, with the console captured.
// Every test starts from a newly constructed driver; TearDown stops and joins the tasks and
// releases everything (Cleanup).
class DriverOnBoard : public testing::Test
{
protected:
    void TearDown() override;

    // Writes a board with these options (and a stream event log), points ALSA at it, reconstructs
    // g_hwSoundDriver and runs Initialize; returns Initialize's result.
    uint8_t StartBoard(const testsupport::BoardOptions& options = testsupport::BoardOptions());

    CHWSoundDriver& Driver() { return g_hwSoundDriver; }
    testsupport::BoardDir& Board() { return *m_board; }
    testsupport::ConsoleCapture& Console() { return *m_console; }

    // The speaker recording as it stands now.
    judge::WavRecording Speaker() const;
    // Waits until the speaker recording holds at least `frames` samples from its first sample
    // that is not zero on; returns the recording (ok = false on time-out).
    judge::WavRecording WaitForSound(size_t frames, int timeoutMs = 10000) const;

    // The board's stream events so far: every xrun, suspend and restart the codec saw.
    judge::StreamEventLog StreamEvents() const;
    // The speaker recording from sample `from` on, judged as a ramp loopback against the stream
    // events the board logged.
    judge::RecordingVerdict JudgeSpeakerFrom(const judge::WavRecording& recording, size_t from) const;

private:
    std::string EventsPath() const;

    std::unique_ptr<testsupport::BoardDir> m_board;
    std::unique_ptr<testsupport::ConsoleCapture> m_console;
};

using judge::FirstSound;

#endif // TESTS_DRIVER_DRIVERONBOARD_H
