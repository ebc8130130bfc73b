/*
 * Measures the loopback in a single run: it checks the mixer controls, lets the driver's two tasks
 * run for the requested time while the main thread collects their readings, stops them and turns
 * the readings into report lines. The probe's hook is attached before the tasks start and detached
 * after they have been told to stop and waited for, and the driver is cleaned up last. The Report
 * functions only add to the CReport, whose verdict FinishReport turns into the exit status. Tasks
 * that cannot start or stop end the command through CannotRun, except when a control already found
 * failing explains the failed start.
 */
#include "HW/HWSoundDriver.h"
#include "OS/OSTask.h"
#include "measure/CommandSupport.h"
#include "measure/Commands.h"
#include "measure/MeasureProbe.h"
#include "measure/MixerCheck.h"
#include "measure/Report.h"
#include "measure/StreamFigures.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
const char COMMAND[] = "device";
constexpr double DEFAULT_SECONDS = 5.0;
// How often the main thread empties the tasks' rings (each holds 20 s).
constexpr uint32_t COLLECT_INTERVAL_MS = 20;

const char* const HELP = R"(usage: loopcheck-measure device [OPTION]...
Runs the driver's loopback for SECONDS (default 5) and measures it: both
streams of "default" (48000 Hz, mono, S16_LE, periods of 240 frames), linked,
each moved by its SCHED_FIFO 80 task. No cable is needed. At each wake-up the
tasks record their stream's position (snd_pcm_htimestamp).

  rate          each stream's true rate against CLOCK_MONOTONIC: the least-
                squares slope of frames against time over all readings of the
                run, as ChromeOS's alsa_conformance_test fits it. The +- is
                the half width of the slope's 99 % confidence interval from
                the residuals taken in ten blocks of the run (readings late
                together for a while, as when the host is slow to wake the
                tasks, widen it), plus one frame over the run (frame counts
                are whole frames: a slow drift of where the readings fall
                inside their frames does not show in the residuals). Passes
                within 0.01 % of 48000 Hz (--rate-tolerance)
  pointer step  the smallest step of each stream's pointer, the greatest
                common divisor of its moves between readings (1 for a pointer
                that moves by frames, 240 for one that moves a period at a
                time), and its largest move between two readings
  wake-up late  how late each task woke for the position it waited for,
                against the period grid of the fitted rate through the
                earliest reading: median, 99th percentile and maximum, in us
  xruns         the under- and overruns the tasks recovered from; passes at 0
  mixer         "PCM", "PGA", "Left PGA Mixer Mic3R" and "Right PGA Mixer
                Mic3R" on "hw:0": present, their range, and whether a value
                set reads back through a second mixer (the value is put back
                afterwards); passes when present and reading back
  latency       the loopback's latency as the driver holds it; passes at 960
                frames with the streams linked (when the device will not link
                them, the driver keeps it between 720 and 960: information)

  -s, --seconds SECONDS  how long to measure (default 5)
      --rate-tolerance PERCENT
                         the rate's threshold in percent (0.01)
  -j, --json FILE        write the figures as JSON too
  -h, --help             print this text and exit

Exit status: 0 when every check passes, 1 when one fails, 2 when the command
cannot run (a bad command line; "default" or "hw:0" cannot be set up; no
permission for SCHED_FIFO: run as root or with CAP_SYS_NICE).
)";

// With no tone to play, ParseCommandOptions takes --rate-tolerance and refuses --plot and the tone
// options.
const CommandInfo INFO {COMMAND, DEFAULT_SECONDS, HELP, "", false};

// Gives each control a check of its own, so one bad control fails the report without hiding the
// others, and then puts the raw values of all of them into one "mixer" array. A missing control
// appears in both places.
void ReportMixer(CReport& report, const std::vector<ControlCheck>& checks)
{
    nlohmann::json details = nlohmann::json::array();
    for (const ControlCheck& check : checks)
    {
        std::string shown;
        if (!check.present)
        {
            shown = "missing";
        }
        else
        {
            // A volume with the range 0 to 127 that reads back shows as "volume 0..127, reads
            // back"; a failing one shows its problem in place of the last part.
            shown = check.volume ? "volume " + std::to_string(check.min) + ".." + std::to_string(check.max) : "switch";
            shown += check.Passed() ? ", reads back" : ", " + check.problem;
        }
        // The check needs a number as its figure, so a pass is recorded as 1 and a failure as 0,
        // without a unit.
        report.Check("mixer." + check.key, "mixer " + check.name, check.Passed() ? 1.0 : 0.0, "", shown,
                     "present, reads back", check.Passed());
        details.push_back({{"name", check.name},
                           {"present", check.present},
                           {"kind", check.volume ? "volume" : "switch"},
                           {"min", check.min},
                           {"max", check.max},
                           {"value", check.original},
                           {"tried", check.tried},
                           {"read_back", check.readBack},
                           {"reads_back", check.readsBack},
                           {"problem", check.problem}});
    }
    report.Detail("mixer", details);
}

// Has AnalyseStream reduce one stream's readings to figures and reports them under "playback" or
// "capture". Only the rate and the xruns decide a verdict; pointer steps and wake-up lateness are
// information. It reads the counters as they stand at the call, so it belongs after the tasks have
// stopped.
void ReportStream(CReport& report, const CMeasureProbe& probe, int stream, double tolerancePercent)
{
    const std::string limit = Printed("within %g %% of 48000 Hz", tolerancePercent);
    const bool playback = stream == CMeasureProbe::PLAYBACK;
    const std::string key = playback ? "playback" : "capture";
    const StreamFigures figures = AnalyseStream(
        probe.Readings(stream), playback ? StreamKind::PLAYBACK : StreamKind::CAPTURE, CMeasureProbe::PeriodFrames(),
        CMeasureProbe::BufferFrames(), static_cast<double>(CMeasureProbe::Rate()));
    if (figures.rateKnown)
    {
        // One percent is 10000 ppm, so the default tolerance of 0.01 % allows 100 ppm either way,
        // or 4.8 Hz around 48000 Hz. The bound after +- is shown but does not widen or narrow the
        // limit.
        report.Check(key + ".rate_hz", key + " rate", figures.rateHz, "Hz",
                     Printed("%.3f Hz (%+.1f ppm +- %.1f)", figures.rateHz, figures.ppm, figures.boundPpm), limit,
                     std::fabs(figures.ppm) <= tolerancePercent * 1e4);
    }
    else
    {
        // An unknown rate is a failed check, not an omitted one: otherwise a run with too few
        // readings could pass.
        report.Check(key + ".rate_hz", key + " rate", 0.0, "Hz",
                     "not measured: " + std::to_string(figures.readings) + " readings", limit, false);
    }
    report.Inform(key + ".pointer_step_min_frames", key + " pointer step min", static_cast<double>(figures.stepMin),
                  "frames", std::to_string(figures.stepMin) + " frames");
    report.Inform(key + ".pointer_step_max_frames", key + " pointer step max", static_cast<double>(figures.stepMax),
                  "frames", std::to_string(figures.stepMax) + " frames");
    // Without a known lateness these three lines are left out altogether, so a reader of the
    // report must not count on their keys.
    if (figures.latenessKnown)
    {
        report.Inform(key + ".wakeup_late_median_us", key + " wake-up late median", figures.lateMedianUs, "us",
                      Printed("%.0f us", figures.lateMedianUs));
        report.Inform(key + ".wakeup_late_p99_us", key + " wake-up late p99", figures.lateP99Us, "us",
                      Printed("%.0f us", figures.lateP99Us));
        report.Inform(key + ".wakeup_late_max_us", key + " wake-up late max", figures.lateMaxUs, "us",
                      Printed("%.0f us", figures.lateMaxUs));
    }
    const uint32_t xruns = probe.Xruns(stream);
    report.Check(key + ".xruns", key + " xruns", static_cast<double>(xruns), "", std::to_string(xruns), "0",
                 xruns == 0U);
    // Written whether or not the rate is known. The counts of readings, runs, drops and recoveries
    // help to judge the figures above and take no part in the verdict.
    report.Detail(key, {{"rate_hz", figures.rateHz},
                        {"rate_ppm", figures.ppm},
                        {"rate_bound_ppm", figures.boundPpm},
                        {"readings", figures.readings},
                        {"readings_fitted", figures.fitted},
                        {"runs", figures.runs},
                        {"readings_dropped", probe.Dropped(stream)},
                        {"recoveries", probe.Recoveries(stream)}});
}

// Walks the playback readings once, keeping the last placed one and counting how often the
// placement changed. Linked streams are held to the design latency exactly; unlinked ones get an
// information line and cannot fail here.
void ReportLatency(CReport& report, const CMeasureProbe& probe)
{
    // The loopback as the playback task held it at its last reading while placed.
    const std::vector<SHWStreamReading>& readings = probe.Readings(CMeasureProbe::PLAYBACK);
    const SHWStreamReading* last = nullptr;
    uint32_t changes = 0;
    for (const SHWStreamReading& reading : readings)
    {
        // A negative offset marks a reading without a placed loopback. Skipping it means a gap is
        // no change: 960, -1, 960 counts 0 changes and ends at 960.
        if (reading.loopbackOffset < 0)
        {
            continue;
        }
        // Compared with the previous placed reading, on the offset and on the link: 960 linked,
        // 960 unlinked, 720 unlinked counts 2.
        if (last != nullptr && (last->loopbackOffset != reading.loopbackOffset || last->linked != reading.linked))
        {
            ++changes;
        }
        // Points into the probe's own vector, so nothing may call Collect while this function
        // still uses it.
        last = &reading;
    }
    const int64_t design = CMeasureProbe::LoopbackLatencyFrames();
    const std::string threshold = std::to_string(design) + " frames, linked";
    // No reading was placed, so there is no offset to show: the check fails and the "loopback"
    // detail is not written.
    if (last == nullptr)
    {
        report.Check("loopback.latency_frames", "loopback latency", 0.0, "frames", "never placed", threshold, false);
        return;
    }
    // At 48000 Hz an offset of 960 frames is 20 ms.
    const double ms = 1000.0 * last->loopbackOffset / static_cast<double>(CMeasureProbe::Rate());
    if (last->linked)
    {
        report.Check("loopback.latency_frames", "loopback latency", last->loopbackOffset, "frames",
                     Printed("%d frames (%.3f ms), linked", last->loopbackOffset, ms), threshold,
                     last->loopbackOffset == design);
    }
    else
    {
        // Unlinked, the offset is only part of the latency: the streams' origins give the rest.
        report.Inform("loopback.latency_frames", "loopback latency", last->loopbackOffset, "frames",
                      Printed("offset %d frames, not linked: held between %lld and %lld frames", last->loopbackOffset,
                              static_cast<long long>(CMeasureProbe::LoopbackMinLatencyFrames()),
                              static_cast<long long>(design)));
    }
    report.Detail("loopback",
                  {{"offset_frames", last->loopbackOffset}, {"linked", last->linked}, {"offset_changes", changes}});
}

// Why the tasks did not start, for the user; `controlCause`: a task stopped on a mixer control.
std::string StartFailure(CHWSoundDriver& driver, const CMeasureProbe& probe, bool& controlCause)
{
    controlCause = false;
    std::string why;
    // Playback is looked at first, so when both tasks ended with an error its cause is the one
    // given. A task that was not created, or is still setting up, is reported at once, even if the
    // other's cause was already noted.
    for (const int stream : {CMeasureProbe::PLAYBACK, CMeasureProbe::CAPTURE})
    {
        const char* task = stream == CMeasureProbe::PLAYBACK ? "playback" : "capture";
        const CMeasureProbe::Task state = probe.TaskState(stream);
        if (state == CMeasureProbe::Task::NOT_CREATED)
        {
            return std::string("cannot create the ") + task +
                   " task at SCHED_FIFO priority 80: real-time scheduling needs root or CAP_SYS_NICE";
        }
        if (state == CMeasureProbe::Task::SETTING_UP)
        {
            return std::string("the ") + task + " task did not get through its set-up within 5 s";
        }
        const uint8_t cause = probe.EndCause(stream);
        // A task that ended without an error code explains nothing and is passed over; if neither
        // task gives a reason, the general text at the end is used.
        if (state == CMeasureProbe::Task::ENDED && cause != CHWSoundDriver::ERROR_CODE_NO_ERROR && why.empty())
        {
            // Only these two codes blame a control. The caller needs the distinction to choose
            // between a failed check and a command that cannot run.
            controlCause = cause == CHWSoundDriver::ERROR_CODE_UNABLE_TO_FIND_CONTROL_ELEMENT ||
                           cause == CHWSoundDriver::ERROR_CODE_UNABLE_TO_SET_CONTROL_VALUE;
            why = std::string("the ") + task + " task stopped: " + driver.GetErrorCodeString(cause);
        }
    }
    return why.empty() ? "the loopback did not start" : why;
}
} // namespace

int RunDeviceCommand(int argc, char** argv)
{
    CommandOptions options;
    int status = 0;
    // There is nothing to clean up on this way out: --help and bad options end before the driver
    // is initialised, and OpenCommand has cleaned up after a failed start.
    if (!OpenCommand(argc, argv, INFO, options, status))
    {
        return status;
    }
    CHWSoundDriver& driver = g_hwSoundDriver;
    CMeasureProbe probe(driver);
    CReport report(COMMAND);

    // Before the tasks: they set these controls in their set-up, and then nothing else uses the
    // mixer handle.
    const std::vector<ControlCheck> controls = CheckMixerControls(probe.Mixer(), CMeasureProbe::MixerDeviceName());
    ReportMixer(report, controls);
    // Kept for a failed start below, where it tells whether the mixer check had already found a
    // control at fault.
    bool controlsPassed = true;
    for (const ControlCheck& check : controls)
    {
        controlsPassed = controlsPassed && check.Passed();
    }

    // Attached before the start so that the tasks find the hook from their first wake-up on.
    probe.Attach();
    if (!driver.StartLoopbackTest())
    {
        bool controlCause = false;
        // Asked before StopSoundTask, because the task states describe what happened since the
        // last stop.
        const std::string why = StartFailure(driver, probe, controlCause);
        driver.StopSoundTask();
        driver.Cleanup();
        probe.Detach();
        // Both conditions must hold to go on to a report: the task stopped on a control, and the
        // check had found one failing. In every other case the reason is printed and the command
        // exits 2, without the mixer lines.
        if (!(controlCause && !controlsPassed))
        {
            return CannotRun(COMMAND, why);
        }
        // A control the mixer check found failing keeps the tasks from starting: that is the
        // board's fault, and the streams are not measured.
        report.Check("streams", "streams", 0.0, "", "not measured: " + why, "measured", false);
        return FinishReport(report, options, COMMAND);
    }

    const int64_t startedNs = MonotonicNs();
    // The clock starts once the tasks are started, so their set-up does not shorten the
    // measurement. With the default 5 s the end lies 5000000000 ns later.
    const int64_t endNs = startedNs + static_cast<int64_t>(options.seconds * 1e9);
    // The time is tested before each sleep, so the run overshoots its end by about one collecting
    // interval at most when the thread is woken promptly.
    while (MonotonicNs() < endNs)
    {
        COSTask::TaskSleep(COLLECT_INTERVAL_MS);
        // At 240 frames per period and 48000 Hz a task wakes every 5 ms, so each turn finds about
        // four readings per stream.
        probe.Collect();
    }
    (void)driver.StopLoopbackTest();
    driver.StopSoundTask();
    // Waited for before the last Collect, so that the readings of the tasks' final wake-ups are
    // included, and before Detach and Cleanup take away what the tasks use. The result is kept and
    // acted on only after both.
    const bool left = probe.WaitForTasksToLeave();
    const int64_t stoppedNs = MonotonicNs();
    probe.Collect();
    probe.Detach();
    driver.Cleanup();
    // A task that hangs costs the whole report, including the mixer lines gathered earlier: only
    // the reason is printed.
    if (!left)
    {
        return CannotRun(COMMAND, "a task did not leave within 3 s of being told to stop: a call on its stream hangs");
    }

    // The probe is detached by now but still owns its readings and the hook's counters, so the
    // figures can be taken from it after the driver's clean-up.
    ReportStream(report, probe, CMeasureProbe::PLAYBACK, options.rateTolerancePercent);
    ReportStream(report, probe, CMeasureProbe::CAPTURE, options.rateTolerancePercent);
    ReportLatency(report, probe);
    report.Detail("run", {{"seconds", options.seconds}, {"started_ns", startedNs}, {"stopped_ns", stoppedNs}});
    return FinishReport(report, options, COMMAND);
}
