#ifndef TESTS_DRIVER_PLAYBACK_PLAYBACKSCENARIO_H
#define TESTS_DRIVER_PLAYBACK_PLAYBACKSCENARIO_H

// A playback scenario on a fresh virtual board, run once. The host may stall the real-time task
// for longer than the 10 ms the stream holds; the stream then under-runs, and the codec logs the
// xrun in its event log like any other. A scenario is judged through such xruns: the recording is
// read period by period on the stream's own grid (a new grid at every start of the stream), the
// silence of a stream that was down is left out, and the console must hold one recovery report
// for every xrun and suspend the codec logged.

#include "SpeakerAnalysis.h"
#include "driver/DriverOnBoard.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class PlaybackScenario : public DriverOnBoard
{
public:
    // One period of the recording on the stream's grid.
    struct Period
    {
        speaker::Source source = speaker::Source::OTHER;
        size_t begin = 0;   // sample index in the recording
        size_t restart = 0; // the start of the stream it belongs to: 1 for the first
    };
    static std::vector<speaker::Source> Sources(const std::vector<Period>& periods);
    // What a 500 Hz period after `before` must be: the tone alternates between entries 0 and 48.
    // Across a start of the stream it may be either: the block a write that met an xrun carried
    // is lost, and the tone goes on after it.
    static speaker::Source Due500(const Period& before, const Period& period);
    // "" when the first `count` periods are the 500 Hz tone from entry 0 on, period after period.
    static std::string CheckTone500(const std::vector<Period>& periods, size_t count);

protected:
    // The scenario returns "" when everything it checked held, or what did not.
    using Scenario = std::function<std::string()>;

    // Starts a board with these options, runs the scenario and fails the test with what it
    // returned. The driver is cleaned up afterwards.
    void RunScenario(const testsupport::BoardOptions& options, const Scenario& scenario);

    // The playback stream's events so far, in order of codec frame.
    std::vector<judge::StreamEvent> PlaybackEvents() const;

    // The recording from sample `from` on, as whole periods on the grid of each start of the
    // playback stream. Silent periods where the stream was down (from a logged xrun or suspend,
    // less the slack for the time the codec took to notice it, to the next start) are left out:
    // they are the disturbance, not the source. A part period before a start is left out when
    // silent and an OTHER period when not.
    std::vector<Period> StreamPeriods(const judge::WavRecording& recording, size_t from) const;
    // True when the stream was down, as StreamPeriods reckons it, somewhere in the samples
    // [begin, end) of the recording.
    bool WentDown(const judge::WavRecording& recording, size_t begin, size_t end) const;

    // "" when the console holds exactly one recovery report for each playback xrun and suspend
    // in the log, in order: an xrun is reported at the poll (Poll Error, Recovery attempt: 4,
    // Recovered? 2) or by the write that met it; a suspend by `suspendReport` or by the write.
    std::string CheckReports(const std::string& console, const std::string& suspendReport = "") const;

    // Waits until the last `count` periods from the tone's start are of the kinds `accept` says;
    // returns them.
    bool WaitForTail(const std::function<bool(speaker::Source)>& accept, size_t count, std::vector<Period>* periods,
                     int timeoutMs = 5000);
    size_t ToneStart() const { return m_toneStart; }
    void SetToneStart(size_t start) { m_toneStart = start; }

private:
    // The starts of the playback stream and the stretches it was down, as sample indices of the
    // recording ([first, second) each).
    struct Stretches
    {
        std::vector<int64_t> starts;
        std::vector<std::pair<int64_t, int64_t>> down;

        bool Down(int64_t begin, int64_t end) const;
    };
    Stretches StreamStretches(const judge::WavRecording& recording) const;

    size_t m_toneStart = 0;
};

#endif // TESTS_DRIVER_PLAYBACK_PLAYBACKSCENARIO_H
