/*
 * Places the global driver on a newly written virtual board and gives tests the speaker recording
 * and event log which that board produces. StartBoard has to come first, since the other helpers
 * take their paths from the board it creates. It may be called again within a test, and then the
 * old driver is shut down before its board goes away.
 */
#include "driver/DriverOnBoard.h"

#include "support/WavFiles.h"

#include <new>

uint8_t DriverOnBoard::StartBoard(const testsupport::BoardOptions& options)
{
    if (!m_console)
    {
        m_console = std::make_unique<testsupport::ConsoleCapture>();
    }
    if (m_board)
    {
        // The tasks and streams still use the old board's files, so they are stopped before the
        // board is removed.
        g_hwSoundDriver.Cleanup();
        m_board.reset();
    }
    m_board = std::make_unique<testsupport::BoardDir>(options);
    // The log path lies in the board's own directory, so the board is constructed first and then
    // written with a copy of the options that names the log; the caller's options stay unchanged.
    m_board->Write(testsupport::BoardOptions(options).Events(EventsPath()));
    m_board->Use();
    // A fresh driver for every board: construct it anew in the global's storage.
    g_hwSoundDriver.~CHWSoundDriver();
    new (&g_hwSoundDriver) CHWSoundDriver();
    return g_hwSoundDriver.Initialize();
}

void DriverOnBoard::TearDown()
{
    // Comes first so that no task is still running when the console capture and the board are
    // dropped.
    g_hwSoundDriver.Cleanup();
    if (m_console)
    {
        m_console->Stop();
        if (HasFailure())
        {
            std::printf("Console of the failed test:\n%s\n", m_console->Text().c_str());
        }
    }
    m_console.reset();
    m_board.reset();
}

judge::WavRecording DriverOnBoard::Speaker() const
{
    return judge::ReadWav(m_board->SinkPath());
}

judge::WavRecording DriverOnBoard::WaitForSound(size_t frames, int timeoutMs) const
{
    return testsupport::WaitForSpeaker(m_board->SinkPath(), {.frames = frames, .timeoutMs = timeoutMs});
}

std::string DriverOnBoard::EventsPath() const
{
    return m_board->Dir() + "/events.log";
}

judge::StreamEventLog DriverOnBoard::StreamEvents() const
{
    return judge::ReadStreamEvents(EventsPath());
}

judge::RecordingVerdict DriverOnBoard::JudgeSpeakerFrom(const judge::WavRecording& recording, size_t from) const
{
    return judge::JudgeRecording(judge::RecordingFrom(recording, from), judge::DisturbancesOf(StreamEvents().events));
}
