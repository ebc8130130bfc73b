#include "PlaybackScenario.h"

#include "support/ConsoleCapture.h"

#include <cstdio>

void PlaybackScenario::RunScenario(const testsupport::BoardOptions& options, int injectedXruns,
                                   const Scenario& scenario)
{
    std::string lastProblem;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt)
    {
        const uint8_t started = StartBoard(options);
        if (started != CHWSoundDriver::ERROR_CODE_NO_ERROR)
        {
            ADD_FAILURE() << "Initialize: " << static_cast<int>(started);
            return;
        }
        m_consoleStart = Console().Text().size();
        m_toneStart = 0;
        const std::string problem = scenario();
        // The driver's tasks must be gone before the console is judged: they print while they run.
        Driver().Cleanup();
        const int xruns = speaker::XrunMarks(AttemptConsole());
        if (xruns == injectedXruns)
        {
            EXPECT_EQ("", problem) << "console:\n" << AttemptConsole();
            return;
        }
        if (xruns < injectedXruns)
        {
            ADD_FAILURE() << "expected " << injectedXruns << " xrun line(s), console:\n"
                          << AttemptConsole() << "\n"
                          << problem;
            return;
        }
        lastProblem = problem;
        std::fprintf(stderr, "attempt %d: the stream under-ran on its own (%d xrun lines); again. Console:\n%s\n",
                     attempt, xruns, AttemptConsole().c_str());
    }
    ADD_FAILURE() << "every attempt had an xrun that was not injected; last: " << lastProblem;
}

std::string PlaybackScenario::AttemptConsole()
{
    const std::string text = Console().Text();
    return m_consoleStart <= text.size() ? text.substr(m_consoleStart) : std::string();
}

bool PlaybackScenario::WaitForTail(const std::function<bool(speaker::Source)>& accept, size_t count,
                                   std::vector<speaker::Source>* periods, int timeoutMs)
{
    return testsupport::WaitUntil(
        [&] {
            const testsupport::WavRecording recording = Speaker();
            if (!recording.ok)
            {
                return false;
            }
            *periods = speaker::Periods(recording.samples, m_toneStart, recording.samples.size());
            if (periods->size() < count)
            {
                return false;
            }
            for (size_t i = periods->size() - count; i < periods->size(); ++i)
            {
                if (!accept((*periods)[i]))
                {
                    return false;
                }
            }
            return true;
        },
        timeoutMs);
}
