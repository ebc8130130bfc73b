// ramp_judge: the loopback's figures from a speaker recording made on a ramp microphone (see HELP).

#include "common/CommandLine.h"
#include "judge/Recording.h"
#include "vboard/pcm/codec_clock.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace judge;

namespace
{
const char* const TOOL = "ramp_judge";

const char* const HELP = R"(usage: ramp_judge [OPTION]... SPEAKER.wav
       ramp_judge --now
Judges a speaker recording made on the virtual board's ramp microphone. Puts
each silent gap and change of latency down to a disturbance (a stall or a
stream event) and prints the figures, one "key: value" line each: among them
the latency (min, median, max, and steady: the one held by the most samples of
sound), the samples off the steady latency or outside the window, and the
changes and gaps, with how many of them no disturbance explains.

  --events LOG        the board's stream event log. Adds underruns, overruns,
                      cost_<kind> for each kind of disturbance (its count, the
                      audio lost to it and how long the streams were really
                      down, in ms per disturbance), recoveries_back_late (the
                      gaps whose sound came back more than 3 periods after it
                      could have) and recovery_back_late_max_ms
  --stalls FILE       stalls, "BEGIN END [LABEL]" a line in codec frames, as
                      process_stall prints them
  --disturbance BEGIN[-END]
                      one more disturbance, in codec frames (repeatable)
  --recovery-at-sample BEGIN[-END]
                      a recovery reported outside the event log (an xrun the
                      program saw), somewhere between these samples of the
                      file (repeatable)
  --launched FRAME    the codec frame at which the program was started. Adds
                      first_sound_after_launch_ms; the series counts from it
                      rather than from the recording's first sample
  --time-base         a recording made without the board's codec clock, of two
                      channels: the speaker, and the ramp as it entered the
                      microphone. Adds time_base_start_sample and
                      time_base_breaks
  --capture-ppb N     the capture crystal of a board with two, in parts per
                      billion against CLOCK_MONOTONIC. Adds slips and
                      changes_neither_drift_nor_slip
  --series OUT        write the latency over time for gnuplot: data set 0 the
                      runs as "seconds latency_ms" at each run's first and last
                      sample (a blank line where silence parts two runs), data
                      set 1 the disturbances as "begin end kind label" (kind 0
                      a stall, 1 a stream event)
  --describe          add the runs, changes and gaps, each with what it was put
                      down to; with --events, how late each gap's sound came
                      back in whole periods, and the events and stalls around
                      each late one
  --now               print the codec frame of this moment and exit, for a
                      script to place its own moments (a launch) on the
                      recording's timeline
  -h, --help          print this text and exit

Codec frames are the 48 kHz frames of CLOCK_MONOTONIC; the judge puts them on
the recording's crystal.

Exit status: 0 whatever the figures are, 1 when an input cannot be read or OUT
cannot be written, 2 on a bad command line.
)";

// A stall file (path) or a span given on the command line.
struct GivenStalls
{
    // Empty when the entry is a span, which is how main tells the two kinds apart.
    std::string path;
    Disturbance span;
};

// "BEGIN" or "BEGIN-END", END not before BEGIN.
bool ParseSpan(const std::string& text, Disturbance& span)
{
    // The search starts at the second character so that a leading minus stays part of BEGIN:
    // "-5-10" splits at index 2 into -5 and 10.
    const size_t dash = text.find('-', 1);
    long long begin = 0;
    long long end = 0;
    if (!command_line::ParseInteger(text.substr(0, dash).c_str(), begin))
    {
        return false;
    }
    // A lone BEGIN is a span of one moment, with end equal to begin.
    end = begin;
    // "100-" fails here because its END is empty, and "200-100" because it runs backwards. The
    // caller's span is written only after these checks, so a refused text leaves it as it was.
    if (dash != std::string::npos && (!command_line::ParseInteger(text.c_str() + dash + 1, end) || end < begin))
    {
        return false;
    }
    span.begin = begin;
    span.end = end;
    return true;
}

// Appends to what `stalls` already holds, so several files and spans can be gathered in one list.
// False means that the file could not be opened; an empty file is a valid one without stalls.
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
        // Lines that do not begin with two integers, such as blank lines or headings, are passed
        // over without an error.
        if (fields >> stall.begin >> stall.end)
        {
            std::string label;
            // The label is the rest of the line and may contain blanks: "100 200 disk busy" is
            // labelled "disk busy". With nothing after the numbers it stays empty and becomes
            // "stall".
            std::getline(fields >> std::ws, label);
            stall.label = label.empty() ? "stall" : label;
            stalls.push_back(stall);
        }
    }
    return true;
}

// Negative values are refused because main uses -1 for "no launch given". `frame` keeps its old
// value on failure.
bool ParseFrame(const char* text, int64_t& frame)
{
    long long value = 0;
    if (!command_line::ParseInteger(text, value) || value < 0)
    {
        return false;
    }
    frame = value;
    return true;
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
    // The difference is taken in integers before the conversion, so large codec frames lose no
    // precision. A moment before `origin` comes out negative.
    const auto seconds = [origin](int64_t frame) {
        return static_cast<double>(frame - origin) / static_cast<double>(vboard::CODEC_RATE);
    };
    (void)std::fprintf(out, "# latency over time: seconds latency_ms\n");
    for (size_t i = 0; i < verdict.runs.size(); ++i)
    {
        const LatencyRun& run = verdict.runs[i];
        // A run's end is the sample after its last, so runs that meet have end equal to the next
        // begin and get no blank line.
        if (i > 0 && verdict.runs[i - 1].end != run.begin)
        {
            (void)std::fprintf(out, "\n");
        }
        // The latency is constant within a run, so two points with the same value draw it whole.
        // The second point is at end - 1, the last sample that belongs to the run.
        const double ms = FramesToMs(run.latency);
        (void)std::fprintf(out, "%.6f %.4f\n%.6f %.4f\n", seconds(verdict.CodecFrameOf(run.begin)), ms,
                           seconds(verdict.CodecFrameOf(run.end - 1)), ms);
    }
    (void)std::fprintf(out, "\n\n# disturbances: begin_seconds end_seconds kind(0 stall, 1 stream event) label\n");
    // The two blank lines just written are what makes gnuplot start a new data set; a single one
    // would only break the line.
    for (const Disturbance& disturbance : verdict.disturbances)
    {
        (void)std::fprintf(out, "%.6f %.6f %d \"%s\"\n", seconds(disturbance.begin), seconds(disturbance.end),
                           disturbance.recovery ? 1 : 0, disturbance.label.c_str());
    }
    // Buffered text may reach the disk only at fclose, so a full disk can show up here and has to
    // count as a failure.
    return std::fclose(out) == 0;
}

void Print(const char* key, const std::string& value)
{
    std::printf("%s: %s\n", key, value.c_str());
}

// For unsigned counts. Values that may be negative, such as codec frames, are turned into text
// first and go through the string overload.
void Print(const char* key, size_t value)
{
    std::printf("%s: %zu\n", key, value);
}

// Takes frames and prints milliseconds to three decimals: at 48 kHz, 480 frames appear as 10.000.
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
        // Integer division drops the part period, and the cap sends everything from 4 periods up
        // to the last slot: 2.5 periods late counts under 2, 9 periods under 4. The index relies
        // on Late() not being negative.
        ++byPeriods[std::min<int64_t>(4, floor.Late(verdict) / static_cast<int64_t>(LOOPBACK_PERIOD_FRAMES))];
    }
    std::printf("sound back late by whole periods: 0: %zu, 1: %zu, 2: %zu, 3: %zu, 4 or more: %zu\n", byPeriods[0],
                byPeriods[1], byPeriods[2], byPeriods[3], byPeriods[4]);
    for (const GapFloor& floor : floors)
    {
        // Gaps whose sound came back in time are part of the tally above but get no account of
        // their own.
        if (!floor.BackLate(verdict))
        {
            continue;
        }
        const SilentGap& gap = verdict.gaps[floor.gap];
        // Gap bounds are positions in the recording, while the floor and the events are in codec
        // frames, so both ends are converted before they are compared.
        const int64_t begin = verdict.CodecFrameOf(gap.begin);
        const int64_t end = verdict.CodecFrameOf(gap.end);
        std::printf("late: silence at codec frames %lld..%lld (%.1f ms), streams down %lld..%lld (%.1f ms), "
                    "sound due back at %lld, %.1f ms late\n",
                    static_cast<long long>(begin), static_cast<long long>(end),
                    FramesToMs(static_cast<double>(gap.Length())), static_cast<long long>(floor.downBegin),
                    static_cast<long long>(floor.downEnd),
                    FramesToMs(static_cast<double>(floor.downEnd - floor.downBegin)),
                    static_cast<long long>(floor.dueBack), FramesToMs(static_cast<double>(floor.Late(verdict))));
        // The window opens at whichever came first, the silence or the streams going down, and is
        // widened by the slack on both sides so that causes just outside the gap are listed too.
        const int64_t from = std::min(begin, floor.downBegin) - DISTURBANCE_SLACK_FRAMES;
        const int64_t to = end + DISTURBANCE_SLACK_FRAMES;
        for (const StreamEvent& e : events)
        {
            if (e.frame >= from && e.frame <= to)
            {
                // Offsets are signed and count from the moment the streams went down: an event 240
                // frames earlier prints as -240.
                std::printf("  %+lld %s %s\n", static_cast<long long>(e.frame - floor.downBegin), e.stream.c_str(),
                            e.event.c_str());
            }
        }
        for (const Disturbance& d : verdict.disturbances)
        {
            // Recoveries are left out because the log's stream events were listed just above. The
            // test is for overlap, so a stall that began before the window but reached into it is
            // listed.
            if (!d.recovery && d.end >= from && d.begin <= to)
            {
                std::printf("  %+lld..%+lld stall\n", static_cast<long long>(d.begin - floor.downBegin),
                            static_cast<long long>(d.end - floor.downBegin));
            }
        }
        // With runAfter 0 there is no run before the gap, and past the last run there is none
        // after it. Either way there is no pair of latencies to compare, and the check also keeps
        // both indexes in range.
        if (floor.runAfter > 0 && floor.runAfter < verdict.runs.size())
        {
            std::printf("  latency %u frames before, %u after\n",
                        static_cast<unsigned>(verdict.runs[floor.runAfter - 1].latency),
                        static_cast<unsigned>(verdict.runs[floor.runAfter].latency));
        }
        // Puts the silence and the due moment on the same scale as the events and stalls above, so
        // that the lines can be read against each other.
        std::printf("  silence %+lld..%+lld, due back %+lld\n", static_cast<long long>(begin - floor.downBegin),
                    static_cast<long long>(end - floor.downBegin),
                    static_cast<long long>(floor.dueBack - floor.downBegin));
    }
}

} // namespace

// Runs in a fixed order: parse everything, read the inputs, bring every moment onto the
// recording's clock, judge once, then print. The figures all come from that one verdict, so a
// conversion added after JudgeRecording would not reach them.
int main(int argc, char** argv)
{
    enum
    {
        // From 256 up, clear of 'h' and of getopt_long's '?' and ':' results.
        EVENTS = 256,
        STALLS,
        DISTURBANCE,
        RECOVERY_AT_SAMPLE,
        LAUNCHED,
        TIME_BASE,
        CAPTURE_PPB,
        SERIES,
        DESCRIBE,
        NOW,
    };
    const option options[] = {
        {"events", required_argument, nullptr, EVENTS},
        {"stalls", required_argument, nullptr, STALLS},
        {"disturbance", required_argument, nullptr, DISTURBANCE},
        {"recovery-at-sample", required_argument, nullptr, RECOVERY_AT_SAMPLE},
        {"launched", required_argument, nullptr, LAUNCHED},
        {"time-base", no_argument, nullptr, TIME_BASE},
        {"capture-ppb", required_argument, nullptr, CAPTURE_PPB},
        {"series", required_argument, nullptr, SERIES},
        {"describe", no_argument, nullptr, DESCRIBE},
        {"now", no_argument, nullptr, NOW},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string eventsPath;
    std::string seriesPath;
    // The stall files and the spans given, in the order given: the stalls are read once the
    // whole command line is known to be good.
    std::vector<GivenStalls> givenStalls;
    // -1 stands for "not given", as frame 0 is a valid launch.
    int64_t launched = -1;
    bool describe = false;
    bool timeBase = false;
    // A flag of its own, because --capture-ppb 0 is a valid value and still asks for the slip
    // figures.
    bool twoCrystals = false;
    // Only noted during parsing and acted on after the loop, so that a wrong option next to --now
    // is still reported.
    bool now = false;
    long long capturePpb = 0;
    std::vector<Disturbance> recoveriesAtSamples;
    // OptionError reports the errors, so getopt_long must not print its own as well.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":h", options, nullptr)) != -1;)
    {
        // Fresh for each option, so that a label or recovery mark does not carry over to the next
        // one. It stands ahead of the switch because a case label may not jump past an
        // initialisation in the same scope.
        Disturbance span;
        switch (c)
        {
        case 'h':
            (void)std::fputs(HELP, stdout);
            return 0;
        case EVENTS:
            eventsPath = optarg;
            break;
        case STALLS:
            // Only the path is kept here; the file is opened after the command line has been
            // checked.
            givenStalls.push_back({optarg, {}});
            break;
        case DISTURBANCE:
            if (!ParseSpan(optarg, span))
            {
                return command_line::Fail(TOOL, std::string("--disturbance takes a codec frame or BEGIN-END, not '") +
                                                    optarg + "'");
            }
            span.label = "disturbance given";
            givenStalls.push_back({"", span});
            break;
        case RECOVERY_AT_SAMPLE:
            // A position in the file cannot be negative, whereas --disturbance accepts any codec
            // frame.
            if (!ParseSpan(optarg, span) || span.begin < 0)
            {
                return command_line::Fail(TOOL, std::string("--recovery-at-sample takes a sample or BEGIN-END, not '") +
                                                    optarg + "'");
            }
            span.label = "recovery reported";
            // Marks the span as a stream event rather than a stall, which gives it kind 1 in the
            // series.
            span.recovery = true;
            recoveriesAtSamples.push_back(span);
            break;
        case LAUNCHED:
            if (!ParseFrame(optarg, launched))
            {
                return command_line::Fail(TOOL, std::string("--launched takes a codec frame, not '") + optarg + "'");
            }
            break;
        case TIME_BASE:
            timeBase = true;
            break;
        case CAPTURE_PPB:
            // A minus sign is accepted, as a crystal may run slower than CLOCK_MONOTONIC as well
            // as faster.
            if (!command_line::ParseInteger(optarg, capturePpb))
            {
                return command_line::Fail(TOOL,
                                          std::string("--capture-ppb takes parts per billion, not '") + optarg + "'");
            }
            twoCrystals = true;
            break;
        case SERIES:
            seriesPath = optarg;
            break;
        case DESCRIBE:
            describe = true;
            break;
        case NOW:
            now = true;
            break;
        default:
            return command_line::Fail(TOOL, command_line::OptionError(c, options, argv));
        }
    }
    if (now)
    {
        // The program name and --now make two, so a recording or any further option beside it is
        // refused.
        if (argc != 2)
        {
            return command_line::Fail(TOOL, "--now takes no other argument");
        }
        // Goes out in CLOCK_MONOTONIC's frames, the clock that --launched and --disturbance expect
        // back; the conversion to the recording's crystal happens when the recording is judged.
        std::printf("%lld\n", static_cast<long long>(vboard::CodecNow()));
        return 0;
    }
    if (optind == argc)
    {
        return command_line::Fail(TOOL, "no speaker recording given");
    }
    // The message names the first surplus argument: for "a.wav b.wav" it is b.wav.
    if (optind + 1 < argc)
    {
        return command_line::Fail(TOOL, std::string("one speaker recording only, not '") + argv[optind + 1] + "' too");
    }
    const std::string wavPath = argv[optind];
    std::vector<Disturbance> stalls;
    // Files and spans are merged in command-line order. The first file that cannot be opened ends
    // the run before the recording is read or any figure printed.
    for (const GivenStalls& given : givenStalls)
    {
        if (given.path.empty())
        {
            stalls.push_back(given.span);
        }
        else if (!ReadStalls(given.path, stalls))
        {
            std::fprintf(stderr, "ramp_judge: cannot read %s\n", given.path.c_str());
            return 1;
        }
    }

    WavRecording recording = ReadWav(wavPath);
    // Codec frame of the file's sample 0, for the recoveries placed by sample.
    int64_t frameOfFileStart = recording.firstCodecFrame;
    TimeBaseSpeaker onTimeBase;
    if (timeBase)
    {
        // Takes the place of the checks for a mono file with a codec time reference, which a
        // recording made this way is not expected to meet. From here on `recording` is the
        // extracted speaker channel.
        onTimeBase = SpeakerOnTimeBase(recording);
        if (!onTimeBase.ok)
        {
            std::fprintf(stderr, "ramp_judge: %s is no two-channel recording with a ramp in its second channel\n",
                         wavPath.c_str());
            return 1;
        }
        // The speaker's first sample is sample `start` of the file, so the file itself began that
        // many frames earlier. With start 100 and first codec frame 5000 the file starts at 4900,
        // and --recovery-at-sample 250 lands on 5150, which is sample 150 of the speaker.
        frameOfFileStart = onTimeBase.speaker.firstCodecFrame - static_cast<int64_t>(onTimeBase.start);
        recording = onTimeBase.speaker;
    }
    else if (!recording.ok || recording.firstCodecFrame < 0 || recording.channels != 1)
    {
        // A negative firstCodecFrame means that there is no time reference, and without one the
        // stalls and events could not be placed in the file.
        std::fprintf(stderr, "ramp_judge: %s is no mono speaker recording with a codec time reference\n",
                     wavPath.c_str());
        return 1;
    }
    // Stalls and the launch are CLOCK_MONOTONIC frames (--now); the recording counts its crystal's.
    std::vector<Disturbance> given = StallsOnRecordingClock(recording, stalls);
    // The -1 of a launch not given must stay as it is, or it would turn into a frame.
    if (launched >= 0)
    {
        launched = OnRecordingClock(recording, launched);
    }
    // Added after StallsOnRecordingClock on purpose: positions in the file already count the
    // recording's own crystal, so they need only the file's start added, and converting them again
    // would move them.
    for (Disturbance span : recoveriesAtSamples)
    {
        span.begin += frameOfFileStart;
        span.end += frameOfFileStart;
        given.push_back(span);
    }
    StreamEventLog events;
    // Without a log `events` stays empty, and only the disturbances given on the command line can
    // explain a change or a gap.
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
        // The events are converted against the recording as it was read, so this has to come
        // before the next line replaces it.
        events.events = EventsOnRecordingClock(recording, capturePpb, events.events);
        recording = RampOnRecordingClock(recording, capturePpb);
    }
    // By now the recording, the events and the given spans share one timeline, which matching
    // causes to gaps depends on.
    const RecordingVerdict verdict = JudgeRecording(recording, DisturbancesOf(events.events, given));

    // A recording without sound has firstSound equal to the number of samples. The figures that
    // need sound then print "none".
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
        // `launched` is already on the recording's clock here, so the two frames can be subtracted
        // directly.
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
    // Counts the lines read from stall files and the --disturbance spans together; recoveries
    // given by sample are not among them.
    Print("stalls", stalls.size());
    if (eventsPath.empty())
    {
        // "n/a" rather than 0, so that a missing log is not mistaken for a run without xruns.
        Print("underruns", "n/a");
        Print("overruns", "n/a");
    }
    else
    {
        Print("underruns", events.Count("playback", "xrun"));
        Print("overruns", events.Count("capture", "xrun"));
        // Lines of the log that could not be read do not stop the judging, but their number is
        // shown so that low counts can be questioned.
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
        // CountSlips also fills `odd` with text, a line for each change that is neither drift nor
        // slip. The next figure counts its newlines, so the order of these two calls matters.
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
        // The same keys in the same order as with sound, so a script that reads the figures finds
        // each of them either way.
        for (const char* key : {"latency_min_frames", "latency_median_frames", "latency_max_frames", "latency_min_ms",
                                "latency_median_ms", "latency_max_ms", "steady_latency_frames", "steady_latency_ms"})
        {
            Print(key, "none");
        }
    }
    Print("samples_off_steady_latency", verdict.offSteady);
    if (!eventsPath.empty())
    {
        // One entry for each kind of disturbance; the loop prints each kind's averages and gathers
        // the totals and the worst case for the two keys after it.
        const std::vector<RecoveryCost> costs = RecoveryCosts(verdict, events.events);
        const RecoveryCost* worst = nullptr;
        size_t gaps = 0;
        size_t backLate = 0;
        for (const RecoveryCost& cost : costs)
        {
            gaps += cost.gaps;
            backLate += cost.gapsBackLate;
            std::string key = "cost_" + cost.kind;
            // Blanks in a kind become underscores so that the key stays a single word.
            std::replace(key.begin(), key.end(), ' ', '_');
            // Converted to floating point so that the averages keep their fraction: 3 recoveries
            // that lost 1440 frames together print as "lost 10.0 ms each".
            const double count = static_cast<double>(cost.count);
            char text[128];
            (void)std::snprintf(text, sizeof(text), "%zu, lost %.1f ms each, floor %.1f ms each", cost.count,
                                FramesToMs(static_cast<double>(cost.lostFrames) / count),
                                FramesToMs(static_cast<double>(cost.floorFrames) / count));
            Print(key.c_str(), text);
            // The strict comparison keeps the first kind when two are equally late. `worst` points
            // into `costs`, which must not change while it is in use.
            if (worst == nullptr || cost.maxLateFrames > worst->maxLateFrames)
            {
                worst = &cost;
            }
        }
        Print("recoveries_back_late", std::to_string(backLate) + " of " + std::to_string(gaps));
        // No costs at all, or a worst case without a moment (maxLateAt negative), means that
        // nothing came back late, and a plain zero is printed.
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
    // Seconds count from the launch when one was given, otherwise from the recording's first
    // sample. The figures are printed by now, so a failure here still leaves them on standard
    // output along with exit status 1.
    if (!seriesPath.empty() && !WriteSeries(seriesPath, verdict, launched >= 0 ? launched : verdict.firstCodecFrame))
    {
        std::fprintf(stderr, "ramp_judge: cannot write %s\n", seriesPath.c_str());
        return 1;
    }
    if (describe)
    {
        std::printf("\n%s\n", verdict.Describe().c_str());
        // The floors are worked out from the stream events, so without a log there is nothing to
        // describe beyond the verdict's own account.
        if (!eventsPath.empty())
        {
            DescribeLateGaps(verdict, events.events);
        }
    }
    return 0;
}
