// ramp_judge: the loopback's figures from a speaker recording made on a ramp microphone.
//
//   ramp_judge [--events LOG] [--stalls FILE] [--disturbance BEGIN[-END]]... [--describe] SPEAKER.wav
//
// LOG is the board's stream event log; FILE holds one stall a line, "BEGIN END" in codec frames
// (what process_stall prints); --disturbance adds one more span of codec frames. Prints one
// "key: value" line per figure; --describe adds the judge's account of the runs, changes and gaps.
// Exits 0 whatever the figures are, 1 when an input cannot be read, 2 on a bad command line.

#include "support/Recording.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{
// Returns the exit status for a bad command line, so main can report and leave in one statement.
int Usage(const char* message)
{
    std::fprintf(stderr,
                 "ramp_judge: %s\nusage: ramp_judge [--events LOG] [--stalls FILE] [--disturbance BEGIN[-END]]... "
                 "[--describe] SPEAKER.wav\n",
                 message);
    return 2;
}

// Accepts BEGIN or BEGIN-END and nothing after it. "4800" gives the span 4800 to 4800 and
// "4800-9600" gives both ends, while "4800-", "9-3" and "4800x" are refused. A refused text may
// leave the span partly filled.
bool ParseSpan(const std::string& text, Disturbance& span)
{
    std::istringstream in(text);
    char dash = 0;
    if (!(in >> span.begin))
    {
        return false;
    }
    span.end = span.begin;
    // With no character after the first number the read of dash fails, the rest of the condition
    // is skipped and end keeps the value of begin.
    if (in >> dash && (dash != '-' || !(in >> span.end) || span.end < span.begin))
    {
        return false;
    }
    std::string rest;
    // Leftover text such as the x of "4800-9600x" makes this read succeed, and so the parse fail.
    return !(in >> rest);
}

// Appends to the list, so several files add up. Only a file that cannot be opened gives false; a
// line that does not start with two numbers is passed over.
bool ReadStalls(const std::string& path, std::vector<Disturbance>& stalls)
{
    std::ifstream in(path);
    if (!in)
    {
        return false;
    }
    for (std::string line; std::getline(in, line);)
    {
        std::istringstream fields(line);
        Disturbance stall;
        if (fields >> stall.begin >> stall.end)
        {
            std::string label;
            // The label is the rest of the line: "100 200 stall of 30 ms" gives "stall of 30 ms".
            // With nothing behind the numbers it stays empty and the default applies.
            std::getline(fields >> std::ws, label);
            stall.label = label.empty() ? "stall" : label;
            stalls.push_back(stall);
        }
    }
    return true;
}

void Print(const char* key, const std::string& value)
{
    std::printf("%s: %s\n", key, value.c_str());
}

void Print(const char* key, size_t value)
{
    std::printf("%s: %zu\n", key, value);
}

// Three decimals resolve a single frame: at 48000 frames a second, 840 frames print as 17.500 and
// 841 as 17.521.
void PrintMs(const char* key, double frames)
{
    std::printf("%s: %.3f\n", key, FramesToMs(frames));
}
} // namespace

int main(int argc, char** argv)
{
    std::string wavPath;
    std::string eventsPath;
    std::vector<Disturbance> stalls;
    bool describe = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // An option that lacks its value matches no branch that needs one and ends in the last
        // else, as an unexpected argument.
        const bool hasValue = i + 1 < argc;
        if (arg == "--events" && hasValue)
        {
            eventsPath = argv[++i];
        }
        else if (arg == "--stalls" && hasValue)
        {
            const std::string path = argv[++i];
            // The file is read while the arguments are still being parsed, so an unreadable one
            // ends the run with 1 before later arguments are looked at.
            if (!ReadStalls(path, stalls))
            {
                std::fprintf(stderr, "ramp_judge: cannot read %s\n", path.c_str());
                return 1;
            }
        }
        else if (arg == "--disturbance" && hasValue)
        {
            Disturbance span;
            if (!ParseSpan(argv[++i], span))
            {
                return Usage("--disturbance takes a codec frame or BEGIN-END");
            }
            span.label = "disturbance given";
            // Spans from the command line share the list with those from files, so they count in
            // the "stalls" figure too.
            stalls.push_back(span);
        }
        else if (arg == "--describe")
        {
            describe = true;
        }
        else if (arg.rfind("--", 0) != 0 && wavPath.empty())
        {
            // Only the first argument without a leading "--" becomes the recording; a second one
            // finds wavPath filled and is refused.
            wavPath = arg;
        }
        else
        {
            return Usage(("unexpected argument " + arg).c_str());
        }
    }
    if (wavPath.empty())
    {
        return Usage("no speaker recording given");
    }

    const WavRecording recording = ReadWav(wavPath);
    // Latency is judged on the codec's clock, so the recording must say at which codec frame it
    // began; a negative frame is refused.
    if (!recording.ok || recording.firstCodecFrame < 0 || recording.channels != 1)
    {
        std::fprintf(stderr, "ramp_judge: %s is no mono speaker recording with a codec time reference\n",
                     wavPath.c_str());
        return 1;
    }
    // Without --events this log stays empty, and only the spans from the command line can explain
    // a change or a gap.
    StreamEventLog events;
    if (!eventsPath.empty())
    {
        events = ReadStreamEvents(eventsPath);
        if (!events.ok)
        {
            std::fprintf(stderr, "ramp_judge: cannot read %s\n", eventsPath.c_str());
            return 1;
        }
    }
    // Logged stream events and given spans are combined here, so the judge can put a latency
    // change or a gap down to either.
    const RecordingVerdict verdict = JudgeRecording(recording, DisturbancesOf(events.events, stalls));

    // Samples are numbered from 0, so a first sound at or past the sample count means that nothing
    // was heard: in 96000 samples, the last possible index is 95999.
    const bool sound = verdict.firstSound < verdict.samples;
    Print("recording", wavPath);
    Print("samples", verdict.samples);
    Print("first_sound_sample", sound ? std::to_string(verdict.firstSound) : "none");
    Print("sound_samples", verdict.soundSamples);
    Print("stalls", stalls.size());
    if (eventsPath.empty())
    {
        // A 0 here would claim that no xrun happened, which cannot be known without the log.
        Print("underruns", "n/a");
        Print("overruns", "n/a");
    }
    else
    {
        Print("underruns", events.Count("playback", "xrun"));
        Print("overruns", events.Count("capture", "xrun"));
        // Lines of the log that could not be read are reported as a figure and do not fail the
        // run.
        Print("event_lines_unread", events.badLines.size());
    }
    Print("stream_recoveries", verdict.recoveries);
    Print("window_frames", std::to_string(verdict.window.min) + ".." + std::to_string(verdict.window.max));
    Print("samples_outside_window", verdict.outsideWindow);
    Print("latency_changes", verdict.changes.size());
    Print("changes_without_disturbance", verdict.changesWithoutDisturbance);
    Print("max_changes_at_one_disturbance", verdict.maxChangesAtOneDisturbance);
    Print("silent_gaps", verdict.gaps.size());
    Print("gaps_without_disturbance", verdict.gapsWithoutDisturbance);
    Print("trailing_silence_frames", verdict.trailingSilence);
    if (sound)
    {
        Print("latency_min_frames", verdict.latencyMin);
        Print("latency_median_frames", verdict.latencyMedian);
        Print("latency_max_frames", verdict.latencyMax);
        PrintMs("latency_min_ms", verdict.latencyMin);
        PrintMs("latency_median_ms", verdict.latencyMedian);
        PrintMs("latency_max_ms", verdict.latencyMax);
    }
    else
    {
        // The same six keys are printed in the same order as for a recording with sound, so a
        // script that looks them up finds each one.
        for (const char* key : {"latency_min_frames", "latency_median_frames", "latency_max_frames", "latency_min_ms",
                                "latency_median_ms", "latency_max_ms"})
        {
            Print(key, "none");
        }
    }
    if (describe)
    {
        // The leading newline sets the account apart from the "key: value" lines.
        std::printf("\n%s\n", verdict.Describe().c_str());
    }
    return 0;
}
