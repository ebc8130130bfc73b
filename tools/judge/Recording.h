#ifndef TOOLS_JUDGE_RECORDING_H
#define TOOLS_JUDGE_RECORDING_H

// Speaker recordings of the virtual board: reading one, finding its first sound, and the judge of
// a recording made on a ramp microphone (codec frame n: n mod 65536) with the board's stream event
// log and the disturbances a run went through. Every loopback test, ramp_judge, the benchmarks and
// scripts/run.sh read a run through this one judge.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace judge
{

// A speaker recording of the virtual board: 48 kHz mono 16-bit samples, and the codec frame of
// its first sample (kept in the file's broadcast-extension time reference).
struct WavRecording
{
    bool ok = false;
    int sampleRate = 0;
    int channels = 0;
    int64_t firstCodecFrame = -1;
    int64_t crystalPpb = 0; // the playback crystal the codec frames count on (0: CLOCK_MONOTONIC's)
    std::vector<int16_t> samples;
};
WavRecording ReadWav(const std::string& path);
// The codec frame the recording's crystal shows now.
int64_t CodecFrameNow(const WavRecording& recording);
// A codec frame of CLOCK_MONOTONIC's 48 kHz (vboard::CodecNow) on the recording's crystal.
int64_t OnRecordingClock(const WavRecording& recording, int64_t monotonicFrame);

// A recording made where no codec clock stamps the samples (a kernel's loopback cables, say):
// channel 0 the speaker, channel 1 the ramp as it entered the microphone at that same moment, the
// time base. The codec frame of each sample is read from the time base, so the latency judged is
// the true one whenever the two channels were started.
struct TimeBaseSpeaker
{
    bool ok = false;      // two channels, and the time base carries the ramp
    size_t start = 0;     // first sample of the time base; the speaker is judged from there on
    size_t breaks = 0;    // time base samples from `start` on that do not continue the ramp
    WavRecording speaker; // mono, from `start` on, its codec frame taken from the time base
};
// The time base starts at its first sample that is not zero (a ramp fed from its beginning starts
// with its own 0); `ok` is false when there is none, or the recording has not two channels.
TimeBaseSpeaker SpeakerOnTimeBase(const WavRecording& recording);

// Index of the first sample that is not zero at or after `from`, or samples.size().
size_t FirstSound(const std::vector<int16_t>& samples, size_t from = 0);
// The recording from sample `from` on (none past its end), its codec frame moved along with it.
WavRecording RecordingFrom(const WavRecording& recording, size_t from);

constexpr int64_t CODEC_FRAMES_PER_MS = 48;
constexpr size_t LOOPBACK_PERIOD_FRAMES = 240;

// The loopback's design latency, microphone frame to speaker frame.
//
// Lower bound: a captured block is whole one period (240) after its first frame; the playback
// task may take it as much as one period before it plays, with one period queued ahead (240);
// the capture task may store it up to one period late without an overrun (240): 720 at least.
// Upper bound: three slots hold a block until the writer comes round to its slot again, three
// periods after the block was whole; at 960 the reader still takes it before the writer can
// reach it. A block a whole turn of the ring late (+720) always falls outside the window.
constexpr uint16_t LOOPBACK_LATENCY_MIN_FRAMES = 720; // 15 ms
constexpr uint16_t LOOPBACK_LATENCY_MAX_FRAMES = 960; // 20 ms
// What the driver aims at, and holds to the frame between disturbances: the top of the window,
// where a capture task late by anything short of an overrun still hands its block over in time.
constexpr uint16_t LOOPBACK_LATENCY_AIM_FRAMES = 960; // 20 ms

// How far (in codec frames) a silent gap or a latency change may lie from a disturbance and still
// be its consequence: 50 ms. The recovery of a stream (prepare, restart, refill, re-anchoring the
// hand-over) takes a few periods, and a block captured before the disturbance still reaches the
// speaker up to one latency (20 ms) later; an event is logged when the codec notices it, which
// may be a period after the hardware stopped.
constexpr int64_t DISTURBANCE_SLACK_FRAMES = 50 * CODEC_FRAMES_PER_MS;

// Silence at the very end of a recording, up to this long, is not judged: the codec notices an
// xrun only when the program next touches the stream, so a stall that began just before the
// recording ended (or the program was ended) has no event yet. Longer silence at the end is a
// loopback that never came back.
constexpr size_t TRAILING_SILENCE_GRACE_FRAMES = 250 * CODEC_FRAMES_PER_MS;

struct LatencyWindow
{
    uint16_t min = LOOPBACK_LATENCY_MIN_FRAMES;
    uint16_t max = LOOPBACK_LATENCY_MAX_FRAMES;
    bool Holds(uint16_t latency) const { return latency >= min && latency <= max; }
};

// Something that may break the loopback for a moment, in codec frames: a stream event of the
// board (begin == end) or a stall of the whole process (SIGSTOP to SIGCONT).
struct Disturbance
{
    int64_t begin = 0;
    int64_t end = 0;
    std::string label;
    // A stream was recovered here (xrun, suspend, short transfer, dead stream): the driver may
    // re-anchor the hand-over, once. A stall on its own is no recovery.
    bool recovery = false;
};

// Frames between two closed spans of codec time; 0 when they touch or overlap. A gap or change is
// near a disturbance within DISTURBANCE_SLACK_FRAMES of it.
int64_t FramesBetween(int64_t aBegin, int64_t aEnd, int64_t bBegin, int64_t bEnd);

// A maximal stretch of non-silent recording at one latency: sample i (codec frame F + i) holds
// (F + i - latency) mod 65536.
struct LatencyRun
{
    size_t begin = 0; // sample index in the recording
    size_t end = 0;   // one past the last sample
    uint16_t latency = 0;
    size_t Length() const { return end - begin; }
};

// Silence after the first sound: zeros that are not the ramp passing through 0.
struct SilentGap
{
    size_t begin = 0;
    size_t end = 0;
    int disturbance = -1; // index into the disturbances, -1: none near
    size_t Length() const { return end - begin; }
};

// Consecutive runs at different latencies (silence between them allowed). `from`..`to` is the
// stretch of the recording between them: empty for a hard cut, a silent gap otherwise.
struct LatencyChange
{
    size_t from = 0;
    size_t to = 0;
    uint16_t before = 0;
    uint16_t after = 0;
    int disturbance = -1; // index into the disturbances, -1: none near
};

struct RecordingVerdict
{
    bool ok = false;             // the recording was readable and carries its codec frame
    int64_t firstCodecFrame = 0; // codec frame of sample 0
    size_t samples = 0;
    size_t firstSound = 0;      // index of the first non-silent sample (samples: none)
    size_t soundSamples = 0;    // non-silent samples from the first sound on
    size_t trailingSilence = 0; // silent samples at the end of the recording, after the first sound

    LatencyWindow window;
    std::vector<Disturbance> disturbances;

    std::vector<LatencyRun> runs;
    std::vector<SilentGap> gaps;
    std::vector<LatencyChange> changes;

    size_t outsideWindow = 0;             // non-silent samples whose latency is outside the window
    std::vector<LatencyRun> firstOutside; // the first few runs outside it
    size_t changesWithoutDisturbance = 0;
    size_t gapsWithoutDisturbance = 0;
    size_t maxChangesAtOneDisturbance = 0;
    size_t recoveries = 0; // disturbances that are stream recoveries

    // Over the non-silent samples from the first sound on (0 when there are none).
    uint16_t latencyMin = 0;
    uint16_t latencyMedian = 0;
    uint16_t latencyMax = 0;
    // The latency the loopback held longest, whatever its design: the one the most samples of
    // sound have (the smallest of equals); and the samples of sound at any other, the stale,
    // repeated or late blocks of a tool that keeps its own latency. Silence is not counted.
    uint16_t latencySteady = 0;
    size_t offSteady = 0;

    int64_t CodecFrameOf(size_t index) const { return firstCodecFrame + static_cast<int64_t>(index); }
    // A few lines for a failure message: the figures, the runs around each change and gap, and
    // the disturbances.
    std::string Describe(size_t limit = 12) const;
};

// Judges a ramp speaker recording against the window. Zeros count as silence unless they fit the
// latency of a neighbouring non-silent sample (the ramp's 0 comes once every 65536 frames). Each
// gap is put down to the nearest disturbance within DISTURBANCE_SLACK_FRAMES of it, a stream
// recovery within reach winning over a stall. Each change is put down to one of the disturbances
// within reach (recoveries first), one change each as far as they go, so that a stall which made
// both streams recover shares its changes between their two recoveries. Silence that lasts to the
// end of the recording is put down only to a disturbance near the end: the loopback never came
// back.
RecordingVerdict JudgeRecording(const WavRecording& recording, const std::vector<Disturbance>& disturbances,
                                const LatencyWindow& window = LatencyWindow());

// The board's stream event log (PCM field `events "PATH"`): one line per event,
// "<codec frame> <playback|capture> <event>".
struct StreamEvent
{
    int64_t frame = 0;
    std::string stream; // "playback" or "capture"
    std::string event;  // start, xrun, suspend, resume, resume-fail, prepare, stop, short, dead,
                        // clock-stop, clock-start, drop-block, repeat-block, dropout, dropout-end
};

struct StreamEventLog
{
    bool ok = false; // the file could be read
    std::vector<StreamEvent> events;
    std::vector<std::string> badLines; // lines that are not an event (a last line still being written is left out)

    size_t Count(const std::string& stream, const std::string& event) const;
};

StreamEventLog ReadStreamEvents(const std::string& path);

// True for the events after which a stream has to be recovered: xrun, suspend, short, dead, and
// a clock that stopped (the streams move apart without an error).
bool IsDisturbingEvent(const std::string& event);

// The disturbances of a run: the disturbing stream events (each a recovery), the capture's data
// faults (drop-block, repeat-block, dropout to its end; no recovery) and the stalls the test
// itself put the process through, in order of codec frame.
std::vector<Disturbance> DisturbancesOf(const std::vector<StreamEvent>& events,
                                        const std::vector<Disturbance>& stalls = {});

// Stalls timed on CLOCK_MONOTONIC's codec frames (StallProcess, process_stall, a launch) put on
// the recording's crystal, where its samples and its events count.
std::vector<Disturbance> StallsOnRecordingClock(const WavRecording& recording, std::vector<Disturbance> stalls);

// Two crystals: the microphone's ramp counts the capture crystal's frames (capturePpb against
// CLOCK_MONOTONIC), the recording the playback crystal's. These put the capture side on the
// recording's crystal, so that the judge reads true latencies in the recording's frames: each
// ramp sample becomes (frame of the playback crystal at the instant its capture frame was taken)
// mod 65536, and each capture event's frame that instant's playback frame.
WavRecording RampOnRecordingClock(const WavRecording& recording, int64_t capturePpb);
std::vector<StreamEvent> EventsOnRecordingClock(const WavRecording& recording, int64_t capturePpb,
                                                std::vector<StreamEvent> events);

// Two crystals: the changes and gaps no disturbance explains must each be the drift's frame (a
// change of a frame or two) or a whole-period slip (a block dropped, or a period of silence
// played). Returns the slips; `odd` gets a line for anything else.
size_t CountSlips(const RecordingVerdict& verdict, std::string& odd);

// One silent gap that a disturbance explains, against the disturbances near it (those that began
// before the sound came back): how long the streams were really down (its floor: from the first of
// them to the last start of a stream one of them stopped, or a stall's end), and when its sound
// could have come back at the earliest (dueBack). A restarted playback can sound at once, from the
// blocks its capture kept; a restarted capture's first frame reaches the speaker a latency after
// its start (the latency the sound came back at); a stall that stopped no stream leaves the
// streams' own buffers to play from at its end. A stall that outlasts the audio in flight loses
// that too: it lies between the speaker falling silent and the start, so it is in the gap but
// not in the floor, and only dueBack says whether the sound then came back as soon as it could.
struct GapFloor
{
    size_t gap = 0;      // index into the verdict's gaps
    size_t runAfter = 0; // index into its runs of the one the sound came back with (runs.size(): none)
    int64_t downBegin = 0;
    int64_t downEnd = 0;
    int64_t dueBack = 0;
    // How long after dueBack the sound came back (0 when no later).
    int64_t Late(const RecordingVerdict& verdict) const;
    // More than 3 periods of it.
    bool BackLate(const RecordingVerdict& verdict) const;
};
// The floor of each gap that a disturbance explains, in order of gap.
std::vector<GapFloor> GapFloors(const RecordingVerdict& verdict, const std::vector<StreamEvent>& events);

// What one kind of disturbance ("playback xrun", "capture short", "stall" of any length) cost
// over a run: how many there were, the audio lost to them (the silent gaps put down to them) and
// its floor (GapFloor), and the latest the sound of one such gap came back (GapFloor::Late).
struct RecoveryCost
{
    std::string kind;
    size_t count = 0;
    int64_t lostFrames = 0;
    int64_t floorFrames = 0;
    int64_t maxLateFrames = 0;
    int64_t maxLateAt = -1;  // the codec frame that gap began at (-1: none came back late)
    size_t gaps = 0;         // silent gaps put down to this kind
    size_t gapsBackLate = 0; // of those, the gaps whose sound came back more than 3 periods late
};
// Each kind's cost, in order of kind.
std::vector<RecoveryCost> RecoveryCosts(const RecordingVerdict& verdict, const std::vector<StreamEvent>& events);

// Codec frames as milliseconds.
double FramesToMs(double frames);

} // namespace judge

#endif // TOOLS_JUDGE_RECORDING_H
