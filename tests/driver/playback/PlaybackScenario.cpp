/*
 * Runs one scenario on a started board, then reports its problem text as a test failure along with
 * the playback events and the console. To judge what was heard, the codec's event log is turned
 * into stream starts and down stretches, and the recording is cut into periods counted from those
 * starts. StreamPeriods does the cutting, and CheckTone500 and WaitForTail read its result.
 * CheckReports works from the same log but compares it with the console text. The tone start set
 * during a scenario is the shared state: WaitForTail ignores periods before it, so a scenario sets
 * it before waiting.
 */
#include "PlaybackScenario.h"

#include "support/WaitUntil.h"

#include <algorithm>

namespace
{
using speaker::PERIOD;

// Silence is put down to a logged xrun or suspend this long before the codec noticed it: the
// stream ran dry when the task stopped writing, and the codec declares the xrun only when the
// task, back from the stall, next looks at the stream.
constexpr int64_t DOWN_BEFORE_EVENT_FRAMES = 100 * judge::CODEC_FRAMES_PER_MS;

// These texts are matched byte for byte, line endings included, so a change in the driver's
// wording or in its \r\n shows up as a missing report.
const char* const XRUN_AT_POLL = "Poll Error. E = 0008\r\nRecovery attempt: 4\r\nRecovered? 2\r\n";
const char* const XRUN_AT_WRITE = "snd_pcm_writei error Broken pipe\r\n";
const char* const SUSPEND_AT_WRITE = "snd_pcm_writei error Streams pipe error\r\n";

// A period the stream went down in the middle of (a forced xrun or suspend stops the hardware where
// it is): the 500 Hz tone from entry 0 or 48 up to its last sound, silence after it. OTHER if not.
speaker::Source CutPeriod(const std::vector<int16_t>& samples, size_t at, size_t end)
{
    // Trailing zeros are trimmed first, so the tone has to match just up to the last nonzero
    // sample. If the tone stops after 60 samples of a period, last ends at at + 60 and a run of 60
    // or more is enough. A range of nothing but zeros leaves last equal to at and gives OTHER.
    size_t last = end;
    while (last > at && samples[last - 1] == 0)
    {
        --last;
    }
    for (const unsigned entry : {0U, 48U})
    {
        if (last > at && speaker::ToneRun(samples, at, entry) >= last - at)
        {
            return entry == 0 ? speaker::Source::TONE_500_FROM_0 : speaker::Source::TONE_500_FROM_48;
        }
    }
    return speaker::Source::OTHER;
}

bool StartsWithAt(const std::string& text, size_t at, const std::string& part)
{
    // An empty part must not match: it would fit at any offset and advance the caller by nothing.
    // CheckReports relies on this when its suspendReport is left empty.
    return !part.empty() && text.compare(at, part.size(), part) == 0;
}
} // namespace

void PlaybackScenario::RunScenario(const testsupport::BoardOptions& options, const Scenario& scenario)
{
    const uint8_t started = StartBoard(options);
    if (started != CHWSoundDriver::ERROR_CODE_NO_ERROR)
    {
        ADD_FAILURE() << "Initialize: " << static_cast<int>(started);
        return;
    }
    // Sample indices belong to one recording, so a start left from an earlier run would hide or
    // shift periods of this one.
    m_toneStart = 0;
    const std::string problem = scenario();
    // Cleanup runs whether or not the scenario found a problem, and before the events and console
    // are read for the message.
    Driver().Cleanup();
    if (!problem.empty())
    {
        ADD_FAILURE() << problem << "\nplayback events:\n"
                      <<
            [&] {
                std::string text;
                for (const judge::StreamEvent& event : PlaybackEvents())
                {
                    text += "  " + std::to_string(event.frame) + " " + event.event + "\n";
                }
                return text;
            }() << "console:\n"
                      << Console().Text();
    }
}

std::vector<judge::StreamEvent> PlaybackScenario::PlaybackEvents() const
{
    std::vector<judge::StreamEvent> events;
    for (const judge::StreamEvent& event : StreamEvents().events)
    {
        if (event.stream == "playback")
        {
            events.push_back(event);
        }
    }
    // The sort is stable so that events on the same frame keep their log order; StreamStretches
    // depends on whether a start comes before or after an xrun.
    std::stable_sort(events.begin(), events.end(),
                     [](const judge::StreamEvent& a, const judge::StreamEvent& b) { return a.frame < b.frame; });
    return events;
}

PlaybackScenario::Stretches PlaybackScenario::StreamStretches(const judge::WavRecording& recording) const
{
    const int64_t size = static_cast<int64_t>(recording.samples.size());
    Stretches stretches;
    std::vector<int64_t>& starts = stretches.starts;
    std::vector<std::pair<int64_t, int64_t>>& down = stretches.down;
    int64_t downFrom = -1;
    bool isDown = false;
    for (const judge::StreamEvent& event : PlaybackEvents())
    {
        // Event frames count on the codec's clock; subtracting the recording's first frame makes
        // them sample indices. The result is negative for an event before the recording began.
        const int64_t index = event.frame - recording.firstCodecFrame;
        if (event.event == "start")
        {
            starts.push_back(index);
            if (isDown)
            {
                down.emplace_back(downFrom, index);
                isDown = false;
            }
        }
        else if (judge::IsDisturbingEvent(event.event) && !isDown)
        {
            downFrom = index - DOWN_BEFORE_EVENT_FRAMES;
            isDown = true;
        }
    }
    if (isDown)
    {
        // No start followed the last disturbance, so the stream counts as down to the end of the
        // recording.
        down.emplace_back(downFrom, size);
    }
    return stretches;
}

bool PlaybackScenario::Stretches::Down(int64_t begin, int64_t end) const
{
    // Both ranges are half-open, so touching is not overlapping: with a stretch [100, 200), the
    // range [199, 240) was down and [200, 240) was not.
    return std::any_of(down.begin(), down.end(),
                       [&](const std::pair<int64_t, int64_t>& d) { return begin < d.second && end > d.first; });
}

bool PlaybackScenario::WentDown(const judge::WavRecording& recording, size_t begin, size_t end) const
{
    // The check for an empty range is needed because Down would say yes to [150, 150) inside a
    // stretch [100, 200).
    return begin < end && StreamStretches(recording).Down(static_cast<int64_t>(begin), static_cast<int64_t>(end));
}

std::vector<PlaybackScenario::Period> PlaybackScenario::StreamPeriods(const judge::WavRecording& recording,
                                                                      size_t from) const
{
    const int64_t size = static_cast<int64_t>(recording.samples.size());
    const Stretches stretches = StreamStretches(recording);
    const std::vector<int64_t>& starts = stretches.starts;

    std::vector<Period> periods;
    const int64_t first = static_cast<int64_t>(from);
    for (size_t k = 0; k < starts.size(); ++k)
    {
        // The log is read after the recording was taken, so a start may lie beyond its last
        // sample; the limit to size keeps reads inside the vector.
        const int64_t end = std::min(k + 1 < starts.size() ? starts[k + 1] : size, size);
        int64_t at = starts[k];
        if (end <= first || at < 0)
        {
            continue;
        }
        if (at < first)
        {
            // Rounds up to the first grid point at or after from, keeping the phase of this start.
            // With a PERIOD of 240, a start at 1000 and from at 1500, three periods are added and
            // reading begins at 1720.
            at += (first - at + static_cast<int64_t>(PERIOD) - 1) / static_cast<int64_t>(PERIOD) * PERIOD;
        }
        for (; at + static_cast<int64_t>(PERIOD) <= end; at += PERIOD)
        {
            speaker::Source source = speaker::Classify(&recording.samples[static_cast<size_t>(at)]);
            const bool wentDown = stretches.Down(at, at + static_cast<int64_t>(PERIOD));
            // A partial tone is accepted just where the log explains the cut; elsewhere a damaged
            // period stays OTHER.
            if (source == speaker::Source::OTHER && wentDown)
            {
                source = CutPeriod(recording.samples, static_cast<size_t>(at), static_cast<size_t>(at) + PERIOD);
            }
            // Silence while the stream was up is kept, since the task may have played it as its
            // source.
            if (source != speaker::Source::SILENCE || !wentDown)
            {
                periods.push_back({source, static_cast<size_t>(at), k + 1});
            }
        }
        // What is left before the next start is the stream stopped: silence, a period cut short,
        // or damage. At the recording's end it is a period still being written.
        if (k + 1 < starts.size() && at < end &&
            FirstSound(recording.samples, static_cast<size_t>(at)) < static_cast<size_t>(end))
        {
            periods.push_back({CutPeriod(recording.samples, static_cast<size_t>(at), static_cast<size_t>(end)),
                               static_cast<size_t>(at), k + 1});
        }
    }
    return periods;
}

std::vector<speaker::Source> PlaybackScenario::Sources(const std::vector<Period>& periods)
{
    std::vector<speaker::Source> sources;
    for (const Period& period : periods)
    {
        sources.push_back(period.source);
    }
    return sources;
}

speaker::Source PlaybackScenario::Due500(const Period& before, const Period& period)
{
    // Across a restart the period's own source is returned, so comparing with it always succeeds.
    // A caller must check separately that the period is a 500 Hz tone, as CheckTone500 does.
    if (before.restart != period.restart)
    {
        return period.source;
    }
    return before.source == speaker::Source::TONE_500_FROM_0 ? speaker::Source::TONE_500_FROM_48
                                                             : speaker::Source::TONE_500_FROM_0;
}

std::string PlaybackScenario::CheckTone500(const std::vector<Period>& periods, size_t count)
{
    if (periods.size() < count)
    {
        return "only " + std::to_string(periods.size()) + " periods";
    }
    for (size_t p = 0; p < count; ++p)
    {
        const speaker::Source due = p == 0 ? speaker::Source::TONE_500_FROM_0 : Due500(periods[p - 1], periods[p]);
        if (!speaker::IsTone500(periods[p].source) || periods[p].source != due)
        {
            return "period " + std::to_string(p) + " is " + speaker::Name(periods[p].source) + ": " +
                   speaker::Describe(Sources(periods));
        }
    }
    return "";
}

std::string PlaybackScenario::CheckReports(const std::string& console, const std::string& suspendReport) const
{
    // The offset moves past each matched report, so reports must follow one another with no text
    // between. Two xruns met by writes take 34 characters each and leave it at 68.
    size_t at = 0;
    int reports = 0;
    for (const judge::StreamEvent& event : PlaybackEvents())
    {
        std::vector<std::string> forms;
        if (event.event == "xrun")
        {
            forms = {XRUN_AT_POLL, XRUN_AT_WRITE};
        }
        else if (event.event == "suspend")
        {
            forms = {suspendReport, SUSPEND_AT_WRITE};
        }
        else
        {
            continue;
        }
        const auto form = std::find_if(forms.begin(), forms.end(),
                                       [&](const std::string& text) { return StartsWithAt(console, at, text); });
        if (form == forms.end())
        {
            return "no report of the playback " + event.event + " at codec frame " + std::to_string(event.frame) +
                   " (report " + std::to_string(reports + 1) + ") at console offset " + std::to_string(at);
        }
        at += form->size();
        ++reports;
    }
    // Leftover text means a report without a logged event or some other output, and either fails
    // the check.
    if (at != console.size())
    {
        return "the console holds more than a report for each of the " + std::to_string(reports) +
               " logged xruns and suspends: \"" + console.substr(at) + "\"";
    }
    return "";
}

bool PlaybackScenario::WaitForTail(const std::function<bool(speaker::Source)>& accept, size_t count,
                                   std::vector<Period>* periods, int timeoutMs)
{
    // Each poll takes a new recording and overwrites periods, so after a timeout the caller still
    // has the last periods that were read. The size check must come before the iterator is moved
    // back by count.
    return testsupport::WaitUntil(
        [&] {
            const judge::WavRecording recording = Speaker();
            if (!recording.ok)
            {
                return false;
            }
            *periods = StreamPeriods(recording, m_toneStart);
            if (periods->size() < count)
            {
                return false;
            }
            return std::all_of(periods->end() - static_cast<std::ptrdiff_t>(count), periods->end(),
                               [&](const Period& period) { return accept(period.source); });
        },
        timeoutMs);
}
