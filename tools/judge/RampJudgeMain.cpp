// ramp_judge: the loopback's figures from a speaker recording made on a ramp microphone.
//
//   ramp_judge [--events LOG] [--stalls FILE] [--disturbance BEGIN[-END]]... [--launched FRAME]
//              [--time-base] [--recovery-at-sample BEGIN[-END]]... [--capture-ppb N] [--series OUT]
//              [--describe] SPEAKER.wav
//   ramp_judge --now
//
// LOG is the board's stream event log; FILE holds one stall a line, "BEGIN END" in codec frames
// (what process_stall prints); --disturbance adds one more span of codec frames. Prints one
// "key: value" line per figure; --describe adds the judge's account of the runs, changes and gaps
// (and, with LOG, each gap whose sound came back late, with the events around it).
// --launched gives the codec frame at which the program under test was started: the time to its
// first sound is printed, and the series counts its seconds from there. --series writes the
// latency over time for gnuplot (see WriteSeries). --now prints the codec frame of this moment,
// so that a script can place its own moments (a launch) on the recording's timeline.
// --time-base reads a two-channel recording made without the board's codec clock: the speaker,
// and beside it the ramp as it entered the microphone (SpeakerOnTimeBase); the speaker is judged
// from the time base's first sample on, and time_base_start_sample and time_base_breaks are
// printed. --recovery-at-sample adds a stream recovery reported outside an event log (an xrun the
// program saw), placed between these samples of the file: where it lies is known only roughly.
// --capture-ppb names the capture crystal of a board with two (parts per billion against
// CLOCK_MONOTONIC): the ramp and the capture events are put on the recording's playback crystal
// first, and slips and changes_neither_drift_nor_slip are printed (CountSlips).
// With --events, the recovery cost of each kind of disturbance ("playback xrun", "capture short",
// "stall" of any length) is printed as cost_<kind>: its count, the audio lost to it (the silence
// the judge puts down to it) and its floor (how long the streams were really down around that
// silence, see GapFloor), both in ms per disturbance of the kind; recoveries_back_late counts
// the silent gaps whose sound came back more than 3 periods after it could have (GapFloor::Late),
// and recovery_back_late_max_ms is the latest one came back, with its kind and codec frame.
// The steady latency is the one held longest (by the most samples of sound), the latency a tool
// keeps by its own design; samples_off_steady_latency counts the samples of sound at any other.
// Exits 0 whatever the figures are, 1 when an input cannot be read or OUT cannot be written, 2 on
// a bad command line.

#include "judge/Recording.h"
#include "vboard/pcm/codec_clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace judge;

namespace
{
int Usage(const char* message)
{
    std::fprintf(stderr,
                 "ramp_judge: %s\nusage: ramp_judge [--events LOG] [--stalls FILE] [--disturbance BEGIN[-END]]... "
                 "[--launched FRAME] [--time-base] [--recovery-at-sample BEGIN[-END]]... [--capture-ppb N] "
                 "[--series OUT] [--describe] SPEAKER.wav\n       ramp_judge --now\n",
                 message);
    return 2;
}

bool ParseSpan(const std::string& text, Disturbance& span)
{
    std::istringstream in(text);
    char dash = 0;
    if (!(in >> span.begin))
    {
        return false;
    }
    span.end = span.begin;
    if (in >> dash && (dash != '-' || !(in >> span.end) || span.end < span.begin))
    {
        return false;
    }
    std::string rest;
    return !(in >> rest);
}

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
            std::getline(fields >> std::ws, label);
            stall.label = label.empty() ? "stall" : label;
            stalls.push_back(stall);
        }
    }
    return true;
}

bool ParseFrame(const std::string& text, int64_t& frame)
{
    std::istringstream in(text);
    std::string rest;
    return (in >> frame) && frame >= 0 && !(in >> rest);
}

// The latency over time, as gnuplot reads it: data set 0 holds the runs of the ramp, "seconds
// latency_ms" at the first and the last sample of each run, a blank line where silence lies
// between two runs (a break in the line; runs that meet draw the step between their latencies);
// data set 1 holds the disturbances, "begin_seconds end_seconds kind label", kind 0 for a stall
// and 1 for a stream event. Seconds count from the codec frame `origin`.
bool WriteSeries(const std::string& path, const RecordingVerdict& verdict, int64_t origin)
{
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr)
    {
        return false;
    }
    const auto seconds = [origin](int64_t frame) {
        return static_cast<double>(frame - origin) / static_cast<double>(vboard::CODEC_RATE);
    };
    (void)std::fprintf(out, "# latency over time: seconds latency_ms\n");
    for (size_t i = 0; i < verdict.runs.size(); ++i)
    {
        const LatencyRun& run = verdict.runs[i];
        if (i > 0 && verdict.runs[i - 1].end != run.begin)
        {
            (void)std::fprintf(out, "\n");
        }
        const double ms = FramesToMs(run.latency);
        (void)std::fprintf(out, "%.6f %.4f\n%.6f %.4f\n", seconds(verdict.CodecFrameOf(run.begin)), ms,
                           seconds(verdict.CodecFrameOf(run.end - 1)), ms);
    }
    (void)std::fprintf(out, "\n\n# disturbances: begin_seconds end_seconds kind(0 stall, 1 stream event) label\n");
    for (const Disturbance& disturbance : verdict.disturbances)
    {
        (void)std::fprintf(out, "%.6f %.6f %d \"%s\"\n", seconds(disturbance.begin), seconds(disturbance.end),
                           disturbance.recovery ? 1 : 0, disturbance.label.c_str());
    }
    return std::fclose(out) == 0;
}

void Print(const char* key, const std::string& value)
{
    std::printf("%s: %s\n", key, value.c_str());
}

void Print(const char* key, size_t value)
{
    std::printf("%s: %zu\n", key, value);
}

void PrintMs(const char* key, double frames)
{
    std::printf("%s: %.3f\n", key, FramesToMs(frames));
}

// How late each gap's sound came back in whole periods, and each gap whose sound came back more
// than 3 periods after it could have (GapFloor::Late), with the stream events and stalls around it, their frames
// counted from the gap's floor: what --describe adds to the judge's account when there is an event log.
void DescribeLateGaps(const RecordingVerdict& verdict, const std::vector<StreamEvent>& events)
{
    const std::vector<GapFloor> floors = GapFloors(verdict, events);
    // How late the sound came back, in whole periods, over the gaps a disturbance explains.
    size_t byPeriods[5] = {};
    for (const GapFloor& floor : floors)
    {
        ++byPeriods[std::min<int64_t>(4, floor.Late(verdict) / static_cast<int64_t>(LOOPBACK_PERIOD_FRAMES))];
    }
    std::printf("sound back late by whole periods: 0: %zu, 1: %zu, 2: %zu, 3: %zu, 4 or more: %zu\n", byPeriods[0],
                byPeriods[1], byPeriods[2], byPeriods[3], byPeriods[4]);
    for (const GapFloor& floor : floors)
    {
        if (!floor.BackLate(verdict))
        {
            continue;
        }
        const SilentGap& gap = verdict.gaps[floor.gap];
        const int64_t begin = verdict.CodecFrameOf(gap.begin);
        const int64_t end = verdict.CodecFrameOf(gap.end);
        std::printf("late: silence at codec frames %lld..%lld (%.1f ms), streams down %lld..%lld (%.1f ms), "
                    "sound due back at %lld, %.1f ms late\n",
                    static_cast<long long>(begin), static_cast<long long>(end),
                    FramesToMs(static_cast<double>(gap.Length())), static_cast<long long>(floor.downBegin),
                    static_cast<long long>(floor.downEnd),
                    FramesToMs(static_cast<double>(floor.downEnd - floor.downBegin)),
                    static_cast<long long>(floor.dueBack), FramesToMs(static_cast<double>(floor.Late(verdict))));
        const int64_t from = std::min(begin, floor.downBegin) - DISTURBANCE_SLACK_FRAMES;
        const int64_t to = end + DISTURBANCE_SLACK_FRAMES;
        for (const StreamEvent& e : events)
        {
            if (e.frame >= from && e.frame <= to)
            {
                std::printf("  %+lld %s %s\n", static_cast<long long>(e.frame - floor.downBegin), e.stream.c_str(),
                            e.event.c_str());
            }
        }
        for (const Disturbance& d : verdict.disturbances)
        {
            if (!d.recovery && d.end >= from && d.begin <= to)
            {
                std::printf("  %+lld..%+lld stall\n", static_cast<long long>(d.begin - floor.downBegin),
                            static_cast<long long>(d.end - floor.downBegin));
            }
        }
        if (floor.runAfter > 0 && floor.runAfter < verdict.runs.size())
        {
            std::printf("  latency %u frames before, %u after\n",
                        static_cast<unsigned>(verdict.runs[floor.runAfter - 1].latency),
                        static_cast<unsigned>(verdict.runs[floor.runAfter].latency));
        }
        std::printf("  silence %+lld..%+lld, due back %+lld\n", static_cast<long long>(begin - floor.downBegin),
                    static_cast<long long>(end - floor.downBegin),
                    static_cast<long long>(floor.dueBack - floor.downBegin));
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string wavPath;
    std::string eventsPath;
    std::string seriesPath;
    std::vector<Disturbance> stalls;
    int64_t launched = -1;
    bool describe = false;
    bool timeBase = false;
    bool twoCrystals = false;
    int64_t capturePpb = 0;
    std::vector<Disturbance> recoveriesAtSamples;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--events" && hasValue)
        {
            eventsPath = argv[++i];
        }
        else if (arg == "--stalls" && hasValue)
        {
            const std::string path = argv[++i];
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
            stalls.push_back(span);
        }
        else if (arg == "--recovery-at-sample" && hasValue)
        {
            Disturbance span;
            if (!ParseSpan(argv[++i], span) || span.begin < 0)
            {
                return Usage("--recovery-at-sample takes a sample or BEGIN-END");
            }
            span.label = "recovery reported";
            span.recovery = true;
            recoveriesAtSamples.push_back(span);
        }
        else if (arg == "--capture-ppb" && hasValue)
        {
            std::istringstream in(argv[++i]);
            std::string rest;
            if (!(in >> capturePpb) || (in >> rest))
            {
                return Usage("--capture-ppb takes parts per billion");
            }
            twoCrystals = true;
        }
        else if (arg == "--time-base")
        {
            timeBase = true;
        }
        else if (arg == "--launched" && hasValue)
        {
            if (!ParseFrame(argv[++i], launched))
            {
                return Usage("--launched takes a codec frame");
            }
        }
        else if (arg == "--series" && hasValue)
        {
            seriesPath = argv[++i];
        }
        else if (arg == "--now" && argc == 2)
        {
            std::printf("%lld\n", static_cast<long long>(vboard::CodecNow()));
            return 0;
        }
        else if (arg == "--describe")
        {
            describe = true;
        }
        else if (arg.rfind("--", 0) != 0 && wavPath.empty())
        {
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

    WavRecording recording = ReadWav(wavPath);
    // Codec frame of the file's sample 0, for the recoveries placed by sample.
    int64_t frameOfFileStart = recording.firstCodecFrame;
    TimeBaseSpeaker onTimeBase;
    if (timeBase)
    {
        onTimeBase = SpeakerOnTimeBase(recording);
        if (!onTimeBase.ok)
        {
            std::fprintf(stderr, "ramp_judge: %s is no two-channel recording with a ramp in its second channel\n",
                         wavPath.c_str());
            return 1;
        }
        frameOfFileStart = onTimeBase.speaker.firstCodecFrame - static_cast<int64_t>(onTimeBase.start);
        recording = onTimeBase.speaker;
    }
    else if (!recording.ok || recording.firstCodecFrame < 0 || recording.channels != 1)
    {
        std::fprintf(stderr, "ramp_judge: %s is no mono speaker recording with a codec time reference\n",
                     wavPath.c_str());
        return 1;
    }
    // Stalls and the launch are CLOCK_MONOTONIC frames (--now); the recording counts its crystal's.
    std::vector<Disturbance> given = StallsOnRecordingClock(recording, stalls);
    if (launched >= 0)
    {
        launched = OnRecordingClock(recording, launched);
    }
    for (Disturbance span : recoveriesAtSamples)
    {
        span.begin += frameOfFileStart;
        span.end += frameOfFileStart;
        given.push_back(span);
    }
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
    if (twoCrystals)
    {
        events.events = EventsOnRecordingClock(recording, capturePpb, events.events);
        recording = RampOnRecordingClock(recording, capturePpb);
    }
    const RecordingVerdict verdict = JudgeRecording(recording, DisturbancesOf(events.events, given));

    const bool sound = verdict.firstSound < verdict.samples;
    Print("recording", wavPath);
    if (timeBase)
    {
        Print("time_base_start_sample", onTimeBase.start);
        Print("time_base_breaks", onTimeBase.breaks);
    }
    Print("samples", verdict.samples);
    Print("first_sound_sample", sound ? std::to_string(verdict.firstSound) : "none");
    if (launched >= 0)
    {
        Print("launched_frame", std::to_string(launched));
        if (sound)
        {
            PrintMs("first_sound_after_launch_ms",
                    static_cast<double>(verdict.CodecFrameOf(verdict.firstSound) - launched));
        }
        else
        {
            Print("first_sound_after_launch_ms", "none");
        }
    }
    Print("sound_samples", verdict.soundSamples);
    Print("stalls", stalls.size());
    if (eventsPath.empty())
    {
        Print("underruns", "n/a");
        Print("overruns", "n/a");
    }
    else
    {
        Print("underruns", events.Count("playback", "xrun"));
        Print("overruns", events.Count("capture", "xrun"));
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
    if (twoCrystals)
    {
        std::string odd;
        Print("slips", CountSlips(verdict, odd));
        Print("changes_neither_drift_nor_slip", static_cast<size_t>(std::count(odd.begin(), odd.end(), '\n')));
    }
    Print("trailing_silence_frames", verdict.trailingSilence);
    Print("trailing_grace_frames", judge::TRAILING_SILENCE_GRACE_FRAMES);
    if (sound)
    {
        Print("latency_min_frames", verdict.latencyMin);
        Print("latency_median_frames", verdict.latencyMedian);
        Print("latency_max_frames", verdict.latencyMax);
        PrintMs("latency_min_ms", verdict.latencyMin);
        PrintMs("latency_median_ms", verdict.latencyMedian);
        PrintMs("latency_max_ms", verdict.latencyMax);
        Print("steady_latency_frames", verdict.latencySteady);
        PrintMs("steady_latency_ms", verdict.latencySteady);
    }
    else
    {
        for (const char* key : {"latency_min_frames", "latency_median_frames", "latency_max_frames", "latency_min_ms",
                                "latency_median_ms", "latency_max_ms", "steady_latency_frames", "steady_latency_ms"})
        {
            Print(key, "none");
        }
    }
    Print("samples_off_steady_latency", verdict.offSteady);
    if (!eventsPath.empty())
    {
        const std::vector<RecoveryCost> costs = RecoveryCosts(verdict, events.events);
        const RecoveryCost* worst = nullptr;
        size_t gaps = 0;
        size_t backLate = 0;
        for (const RecoveryCost& cost : costs)
        {
            gaps += cost.gaps;
            backLate += cost.gapsBackLate;
            std::string key = "cost_" + cost.kind;
            std::replace(key.begin(), key.end(), ' ', '_');
            const double count = static_cast<double>(cost.count);
            char text[128];
            (void)std::snprintf(text, sizeof(text), "%zu, lost %.1f ms each, floor %.1f ms each", cost.count,
                                FramesToMs(static_cast<double>(cost.lostFrames) / count),
                                FramesToMs(static_cast<double>(cost.floorFrames) / count));
            Print(key.c_str(), text);
            if (worst == nullptr || cost.maxLateFrames > worst->maxLateFrames)
            {
                worst = &cost;
            }
        }
        Print("recoveries_back_late", std::to_string(backLate) + " of " + std::to_string(gaps));
        if (worst == nullptr || worst->maxLateAt < 0)
        {
            Print("recovery_back_late_max_ms", "0.000");
        }
        else
        {
            char text[128];
            (void)std::snprintf(text, sizeof(text), "%.3f (a %s at codec frame %lld)",
                                FramesToMs(static_cast<double>(worst->maxLateFrames)), worst->kind.c_str(),
                                static_cast<long long>(worst->maxLateAt));
            Print("recovery_back_late_max_ms", text);
        }
    }
    if (!seriesPath.empty() && !WriteSeries(seriesPath, verdict, launched >= 0 ? launched : verdict.firstCodecFrame))
    {
        std::fprintf(stderr, "ramp_judge: cannot write %s\n", seriesPath.c_str());
        return 1;
    }
    if (describe)
    {
        std::printf("\n%s\n", verdict.Describe().c_str());
        if (!eventsPath.empty())
        {
            DescribeLateGaps(verdict, events.events);
        }
    }
    return 0;
}
