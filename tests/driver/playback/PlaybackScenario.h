#ifndef TESTS_DRIVER_PLAYBACK_PLAYBACKSCENARIO_H
#define TESTS_DRIVER_PLAYBACK_PLAYBACKSCENARIO_H

// A playback scenario on a fresh virtual board, run again when the machine (not the driver)
// made the stream under-run: the real-time task can be stalled by the host for longer than a
// period, and that xrun is real. Every scenario checks its audio sample for sample, so a glitch
// inside what it reads always fails the attempt; a failed attempt is run again (at most
// ATTEMPTS times) only when the console shows an xrun beyond the injected ones.

#include "SpeakerAnalysis.h"
#include "driver/DriverOnBoard.h"

#include <functional>
#include <string>

class PlaybackScenario : public DriverOnBoard
{
protected:
    static constexpr int ATTEMPTS = 3;

    // The scenario returns "" when everything it checked held, or what did not. Its console is
    // what was printed during this attempt.
    using Scenario = std::function<std::string()>;

    // Runs the scenario on a board with these options until it holds; a failed attempt with no
    // more than `injectedXruns` xrun lines on the console fails the test at once.
    void RunScenario(const testsupport::BoardOptions& options, int injectedXruns, const Scenario& scenario);

    // What the console got since the current attempt began.
    std::string AttemptConsole();

    // The speaker recording from the first sample of the tone on (the tone's first entry is a
    // zero, so that is one before the first sample that is not), classified period by period.
    // Waits until the last `count` whole periods are of the kinds `accept` says; returns them.
    bool WaitForTail(const std::function<bool(speaker::Source)>& accept, size_t count,
                     std::vector<speaker::Source>* periods, int timeoutMs = 5000);
    size_t ToneStart() const { return m_toneStart; }
    void SetToneStart(size_t start) { m_toneStart = start; }

private:
    size_t m_consoleStart = 0;
    size_t m_toneStart = 0;
};

#endif // TESTS_DRIVER_PLAYBACK_PLAYBACKSCENARIO_H
