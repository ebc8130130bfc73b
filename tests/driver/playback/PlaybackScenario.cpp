#include "PlaybackScenario.h"

#include "support/RealTimeProbe.h"
#include "support/WaitUntil.h"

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
        const std::string console = AttemptConsole();
        if (problem.empty())
        {
            // Everything checked held: the audio read was whole and the console was as due when
            // read. An xrun of the machine's after that is no part of the verdict.
            return;
        }
        // An injected fault that strikes in the few microseconds between the poll and the write
        // is met by the write instead (its own messages): a rarer path, run again.
        const bool metByWrite = console.find("snd_pcm_writei error") != std::string::npos;
        const int xruns = speaker::XrunMarks(console);
        if (xruns <= injectedXruns && !metByWrite)
        {
            ADD_FAILURE() << problem << "\nconsole:\n" << console;
            return;
        }
        lastProblem = problem;
        std::fprintf(stderr, "attempt %d: an xrun not injected, or a fault met by the write; again. Console:\n%s\n",
                     attempt, console.c_str());
    }
    const testsupport::RealTimeProbe probe = testsupport::ProbeRealTime();
    if (!probe.KeepsPeriods())
    {
        GTEST_SKIP() << "every attempt met an xrun that was not injected, and this machine cannot keep 5 ms "
                        "real-time periods now: "
                     << probe.Describe() << "; last: " << lastProblem;
    }
    ADD_FAILURE() << "every attempt had an xrun that was not injected (or met the fault by the write), although "
                  << probe.Describe() << "; last: " << lastProblem;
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
