/*
 * Measures a loop from output to input: the driver records while it plays its 500 Hz tone, and the
 * recording shows whether the tone came back and how many frames late. RunPathCommand keeps a
 * fixed order: probe attached, capture running, a short silence, playback running, both stopped,
 * probe detached, driver cleaned up, and then the capture file read and judged. A start that fails
 * goes through TaskFailure for its reason and StopAndCannotRun for the release. The probe supplies
 * the start times and xrun counts, which the report combines with the onset found in the samples.
 */
#include "HW/HWSoundDriver.h"
#include "OS/OSTask.h"
#include "measure/CommandSupport.h"
#include "measure/Commands.h"
#include "measure/MeasureProbe.h"
#include "measure/MixerCheck.h"
#include "measure/RecordedTone.h"
#include "measure/Report.h"
#include "measure/ToneOnset.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
const char COMMAND[] = "path";
constexpr double DEFAULT_SECONDS = 3.0;
// Used both to look for the onset and as the frequency the analysis expects, so it has to agree
// with the tone type given to StartPlaybackTask and the waveform from Tone500Hz.
constexpr double TONE_HZ = 500.0;
// A tone below this at 500 Hz is not heard: a loop of any sense brings it back far louder.
constexpr double HEARD_DBFS = -50.0;
// How long a task may take through its set-up (the driver's own bound for the loopback).
constexpr uint32_t SET_UP_TIMEOUT_MS = 5000;
// Silence recorded before the tone starts, so that its first frame can be found.
constexpr uint32_t SILENCE_BEFORE_TONE_MS = 20;

// The default of 3 s, the -50 dBFS limit and the 20 ms of silence are written out by hand here, so
// a change to the constants above needs the same change in this text. It ends on the heading for
// the threshold options; the exit statuses are in HELP_TAIL.
const char* const HELP = R"(usage: loopcheck-measure path [OPTION]...
Plays the driver's 500 Hz tone through a loop from the output back to the
input (a cable from line-out to mic-in, or the speaker and the microphone in a
closed box) and records it. The driver records the microphone into
/home/capture.dat; 20 ms later it starts the tone, which plays for SECONDS
(default 3); then both stop and the recording is analysed.

  tone heard          the 500 Hz tone in the recording's second half at
                      -50 dBFS or louder; when it is not there, no loop is
                      fitted or the microphone is switched off
  round-trip latency  the frame of the recording that holds the tone's first
                      frame (found by correlation with the tone), less the
                      frames from the capture's start to the playback's. Each
                      start is the stream's trigger time (snd_pcm_status),
                      taken as the 48 kHz frame it falls in, counted from
                      CLOCK_MONOTONIC 0. A device dates its trigger within
                      microseconds of the start, so the latency is exact to a
                      frame or two (a frame is 20.8 us)
  xruns               the under- and overruns the tasks recovered from;
                      passes at 0
and the figures of the analysis of the recorded tone.

/home/capture.dat is left as the driver leaves it: the whole recording, raw
S16_LE mono at 48000 Hz, until the driver records again.

  -s, --seconds SECONDS       how long the tone plays (default 3)
  -j, --json FILE             write the figures as JSON too
  -p, --plot FILE.png         draw the spectrum and the waveform around the
                              first 4 glitches (needs gnuplot)
  -h, --help                  print this text and exit
The tone's thresholds, as analyse takes them:
)";

const char* const HELP_TAIL = R"(
Exit status: 0 when every check passes, 1 when one fails (no tone heard, or a
figure of the tone), 2 when the command cannot run (a bad command line; "default" or "hw:0" cannot be
set up; a mixer control the tasks set; the capture file; no permission for
SCHED_FIFO: run as root or with CAP_SYS_NICE).
)";

const CommandInfo INFO {COMMAND, DEFAULT_SECONDS, HELP, HELP_TAIL, true};

// The 48 kHz frame a CLOCK_MONOTONIC time falls in, counted from 0: floor(ns * 48000 / 1e9),
// without overflow (48000 / 1e9 = 3 / 62500).
int64_t FrameOfNs(int64_t ns)
{
    static_assert(CMeasureProbe::Rate() == 48000, "the conversion is the 48 kHz one");
    // 62500 ns hold exactly 3 frames, so whole blocks are converted first and the remainder apart:
    // 100000 ns give 1 * 3 + 37500 * 3 / 62500 = 3 + 1 = 4 frames (4.8 rounded down). Multiplying
    // by 48000 first would overflow 64 bits after some 53 hours of clock time.
    return ns / 62500 * 3 + ns % 62500 * 3 / 62500;
}

// A stream's start time: its trigger, else the start of the call that started it.
int64_t StartNs(const CMeasureProbe::Start& start)
{
    // A triggerNs of 0 marks a missing trigger. The fallback is taken before the call, so it dates
    // the start early by up to the length of that call.
    return start.triggerNs != 0 ? start.triggerNs : start.beforeNs;
}

// Why a task is not running after its start, for the user, naming the mixer controls at fault
// when the cause is one.
std::string TaskFailure(CHWSoundDriver& driver, const CMeasureProbe& probe, int stream)
{
    const char* task = stream == CMeasureProbe::PLAYBACK ? "playback" : "capture";
    switch (probe.TaskState(stream))
    {
    case CMeasureProbe::Task::NOT_CREATED:
        return std::string("cannot create the ") + task +
               " task at SCHED_FIFO priority 80: real-time scheduling needs root or CAP_SYS_NICE";
    case CMeasureProbe::Task::SETTING_UP:
        // The 5 s in the text is SET_UP_TIMEOUT_MS, which both callers wait for.
        return std::string("the ") + task + " task did not get through its set-up within 5 s";
    default:
        break;
    }
    // A state other than the two above is taken as a task that has ended, so its end cause holds
    // the reason.
    const uint8_t cause = probe.EndCause(stream);
    std::string why = std::string("the ") + task + " task stopped: " + driver.GetErrorCodeString(cause);
    if (cause == CHWSoundDriver::ERROR_CODE_UNABLE_TO_FIND_CONTROL_ELEMENT ||
        cause == CHWSoundDriver::ERROR_CODE_UNABLE_TO_SET_CONTROL_VALUE)
    {
        // The task has ended: the mixer handle is free to look at.
        for (const ControlCheck& check : CheckMixerControls(probe.Mixer(), CMeasureProbe::MixerDeviceName()))
        {
            // Controls that pass add nothing, so the message can end with the driver's error text
            // alone.
            if (!check.Passed())
            {
                why += ", mixer control \"" + check.name + "\" on " + CMeasureProbe::MixerDeviceName() + ": " +
                       check.problem;
            }
        }
    }
    return why;
}

bool ReadCapture(const std::string& path, std::vector<int16_t>& samples, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        error = "cannot read " + path + ": " + std::strerror(errno); // NOLINT(concurrency-mt-unsafe): one thread
        return false;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
    {
        error = "cannot read " + path;
        return false;
    }
    // The division drops an odd last byte: 7 bytes give 3 samples. The bytes are copied unchanged,
    // so S16_LE values come out right on a little-endian host. An empty file gives no samples and
    // still returns true; the caller tests for that.
    samples.resize(bytes.size() / sizeof(int16_t));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(int16_t));
    return true;
}

nlohmann::json StartJson(const CMeasureProbe::Start& start)
{
    // The frame goes through StartNs, as the offset in RunPathCommand does, so the JSON shows the
    // value the latency was computed from even when trigger_ns is 0.
    return {{"trigger_ns", start.triggerNs},
            {"call_began_ns", start.beforeNs},
            {"call_ended_ns", start.afterNs},
            {"frame", FrameOfNs(StartNs(start))},
            {"starts", start.starts}};
}

// Stops what runs and releases the driver, then says why the command cannot run.
int StopAndCannotRun(CHWSoundDriver& driver, CMeasureProbe& probe, const std::string& why)
{
    (void)driver.StopMicCapture();
    driver.StopSoundTask();
    (void)probe.WaitForTasksToLeave();
    // Probe and driver are let go after the wait, in the order a successful run uses. A wait that
    // times out changes nothing here, as the command already fails with `why`.
    probe.Detach();
    driver.Cleanup();
    return CannotRun(COMMAND, why);
}
} // namespace

int RunPathCommand(int argc, char** argv)
{
    CommandOptions options;
    int status = 0;
    // On false the exit status is already in `status`, and no task has been started that would
    // need stopping.
    if (!OpenCommand(argc, argv, INFO, options, status))
    {
        return status;
    }
    CHWSoundDriver& driver = g_hwSoundDriver;
    CMeasureProbe probe(driver);
    probe.Attach();

    // The capture first, so that the recording holds the tone's first frame.
    const bool captureStarted = driver.StartCaptureTask();
    // Tested ahead of captureStarted, so that a file that cannot be created is reported as such
    // and not as a task failure.
    if (!probe.CaptureFileOpen())
    {
        return StopAndCannotRun(driver, probe,
                                "the driver cannot create " + CMeasureProbe::CaptureFileName() + " for writing");
    }
    if (!captureStarted || probe.WaitForTask(CMeasureProbe::CAPTURE, SET_UP_TIMEOUT_MS) != CMeasureProbe::Task::RUNNING)
    {
        // The reason is built before StopAndCannotRun is entered, while the probe is still
        // attached and the driver not yet cleaned up: TaskFailure reads the task's state and may
        // use the mixer handle.
        return StopAndCannotRun(driver, probe, TaskFailure(driver, probe, CMeasureProbe::CAPTURE));
    }
    COSTask::TaskSleep(SILENCE_BEFORE_TONE_MS);
    const bool playbackStarted = driver.StartPlaybackTask(CHWSoundDriver::PLAYBACK_TYPE_500_HZ_TONE);
    if (!playbackStarted ||
        probe.WaitForTask(CMeasureProbe::PLAYBACK, SET_UP_TIMEOUT_MS) != CMeasureProbe::Task::RUNNING)
    {
        return StopAndCannotRun(driver, probe, TaskFailure(driver, probe, CMeasureProbe::PLAYBACK));
    }
    // Counted from when the playback task was seen running. 3.0 gives 3000 ms; a fraction of a
    // millisecond is dropped.
    COSTask::TaskSleep(static_cast<uint32_t>(options.seconds * 1000.0));

    (void)driver.StopMicCapture();
    driver.StopSoundTask();
    const bool left = probe.WaitForTasksToLeave();
    // Taken after the wait, so it includes the time the tasks took to leave.
    const int64_t stoppedNs = MonotonicNs();
    probe.Detach();
    driver.Cleanup();
    if (!left)
    {
        return CannotRun(COMMAND, "a task did not leave within 3 s of being told to stop: a call on its stream hangs");
    }

    std::vector<int16_t> capture;
    std::string error;
    if (!ReadCapture(CMeasureProbe::CaptureFileName(), capture, error))
    {
        return CannotRun(COMMAND, error);
    }
    // An empty recording means the command could not run, while a recording without the tone is a
    // failed check.
    if (capture.empty())
    {
        return CannotRun(COMMAND, "the driver recorded nothing into " + CMeasureProbe::CaptureFileName());
    }

    CReport report(COMMAND);
    const ToneOnset onset =
        FindToneOnset(capture, CMeasureProbe::Tone500Hz(), static_cast<size_t>(CMeasureProbe::Tone500HzLength()),
                      TONE_HZ, static_cast<double>(CMeasureProbe::Rate()), HEARD_DBFS);
    const std::string heardLimit = Printed("500 Hz at %.0f dBFS or louder", HEARD_DBFS);
    if (!onset.heard)
    {
        report.Check("path.tone_heard", "tone heard", onset.levelDbfs, "dBFS",
                     "no tone heard: no cable from line-out to mic-in, or the mic switched off?", heardLimit, false);
    }
    else
    {
        report.Check("path.tone_heard", "tone heard", onset.levelDbfs, "dBFS",
                     Printed("500 Hz at %.1f dBFS", onset.levelDbfs), heardLimit, true);
    }

    const CMeasureProbe::Start playbackStart = probe.FirstStart(CMeasureProbe::PLAYBACK);
    const CMeasureProbe::Start captureStart = probe.FirstStart(CMeasureProbe::CAPTURE);
    // How many frames after the capture the playback started. Both starts are rounded down to a
    // frame before the subtraction, so the result is less than a frame off the exact interval.
    const int64_t startOffset = FrameOfNs(StartNs(playbackStart)) - FrameOfNs(StartNs(captureStart));
    // The start source is "trigger" only when both streams have one; a single fallback makes it
    // "driver".
    nlohmann::json details = {
        {"capture_file", CMeasureProbe::CaptureFileName()},
        {"capture_frames", capture.size()},
        {"playback_start", StartJson(playbackStart)},
        {"capture_start", StartJson(captureStart)},
        {"start_offset_frames", startOffset},
        {"start_source", playbackStart.triggerNs != 0 && captureStart.triggerNs != 0 ? "trigger" : "driver"}};
    if (onset.heard)
    {
        if (onset.found && playbackStart.starts > 0 && captureStart.starts > 0)
        {
            // The onset counts from the recording's first frame, and the playback began
            // startOffset frames into it. With the capture started at 1000000 ns (frame 48) and
            // the playback at 26000000 ns (frame 1248), the offset is 1200; an onset at frame 1500
            // then gives 300 frames, or 6.25 ms.
            const int64_t latency = onset.firstFrame - startOffset;
            report.Inform("path.latency_frames", "round-trip latency", static_cast<double>(latency), "frames",
                          Printed("%.0f frames (%.3f ms)", static_cast<double>(latency),
                                  1000.0 * static_cast<double>(latency) / static_cast<double>(CMeasureProbe::Rate())));
            details["onset_frame"] = onset.firstFrame;
            details["onset_match"] = onset.match;
        }
        else
        {
            // The -1 marks a latency that was not measured. Inform adds no check, so this line
            // alone does not fail the command.
            report.Inform("path.latency_frames", "round-trip latency", -1.0, "frames",
                          "not measured: the recording does not begin in silence");
        }
    }
    for (const int stream : {CMeasureProbe::PLAYBACK, CMeasureProbe::CAPTURE})
    {
        const std::string key = stream == CMeasureProbe::PLAYBACK ? "playback" : "capture";
        const uint32_t xruns = probe.Xruns(stream);
        report.Check(key + ".xruns", key + " xruns", static_cast<double>(xruns), "", std::to_string(xruns), "0",
                     xruns == 0U);
    }
    report.Detail("path", details);
    report.Detail("run", {{"seconds", options.seconds}, {"stopped_ns", stoppedNs}});
    // Without a tone the failed "tone heard" check stands for the whole analysis, and the tone's
    // thresholds are not applied to noise.
    if (onset.heard)
    {
        // The whole file, so that every time it gives is a time in the capture file, as analyse gives it.
        options.tone.expectedHz = TONE_HZ;
        AnalyseRecordedTone(capture, options.tone, options.plotPath, report);
    }
    return FinishReport(report, options, COMMAND);
}
