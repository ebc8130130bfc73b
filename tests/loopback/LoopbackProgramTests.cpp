#include "loopback/RampRuns.h"
#include "support/BoardConfig.h"
#include "support/ChildProcess.h"
#include "support/ConsoleCapture.h"
#include "support/RealTimeProbe.h"
#include "support/TestFiles.h"

#include "codec_state.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using testsupport::BoardDir;
using testsupport::BoardOptions;
using testsupport::ChildProcess;
using testsupport::WavRecording;

namespace
{
const std::string ACTIVE_LINE = "Loopback test active\r\n";
const std::string REFUSED_LINE = "Error starting loopback test\r\n";
const char* const RAMP_MIC = "mic \"ramp\"\n";

constexpr size_t RATE = 48000;
// The recording must show one latency for this long.
constexpr size_t STEADY_FRAMES = 20 * RATE;
constexpr int MAX_ATTEMPTS = 3;

// loopcheck never ends by itself: every run has a hard upper bound. `wrapper` goes between
// timeout and the program (it must exec the program, so that a signal to timeout reaches it).
std::unique_ptr<ChildProcess> StartProgram(const BoardDir& board, const std::vector<std::string>& wrapper = {})
{
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "90"};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.emplace_back(LOOPCHECK_PROGRAM);
    return std::make_unique<ChildProcess>(argv, std::vector<std::string> {"ALSA_CONFIG_PATH=" + board.ConfigPath()});
}

size_t FirstSound(const WavRecording& recording)
{
    return testsupport::FirstSound(recording.samples);
}

// Waits until the speaker recording holds `frames` samples. The whole file is parsed on each
// look, so it is looked at only a few times a second.
WavRecording WaitForRecording(const BoardDir& board, size_t frames, int timeoutMs)
{
    WavRecording recording;
    auto nextLook = std::chrono::steady_clock::now();
    const bool arrived = testsupport::WaitUntil(
        [&] {
            if (std::chrono::steady_clock::now() < nextLook)
            {
                return false;
            }
            nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
            recording = testsupport::ReadWav(board.SinkPath());
            return recording.ok && recording.samples.size() >= frames;
        },
        timeoutMs);
    recording.ok = recording.ok && arrived;
    return recording;
}

void ExpectEndedBySigterm(ChildProcess& program)
{
    ASSERT_TRUE(program.SignalAndWait(SIGTERM, 5000)) << "still running after SIGTERM";
    const int status = program.WaitStatus();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
}

// Lines the driver prints while it recovers a stream: expected after an xrun, never otherwise.
bool IsRecoveryLine(const std::string& line)
{
    for (const char* prefix : {"Poll Error. E = ", "Recovery attempt: ", "Recovered? ", "snd_pcm_writei error "})
    {
        if (line.rfind(prefix, 0) == 0)
        {
            return true;
        }
    }
    return false;
}

// The program's stdout line by line, each line stamped with the codec frame at which it arrived,
// so that a recovery can be placed on the speaker recording's timeline.
class StampedConsole
{
public:
    explicit StampedConsole(ChildProcess& program) : m_program(program) {}

    void Poll()
    {
        const std::string& output = m_program.DrainOutput(0);
        const int64_t now = vboard::CodecNow();
        for (size_t end = output.find('\n', m_seen); end != std::string::npos; end = output.find('\n', m_seen))
        {
            m_lines.push_back({output.substr(m_seen, end - m_seen), now});
            m_seen = end + 1;
        }
    }

    // A recovery was printed between these codec frames.
    bool RecoveryBetween(int64_t from, int64_t to) const
    {
        for (const auto& line : m_lines)
        {
            if (line.text.rfind("Poll Error", 0) == 0 && line.frame >= from && line.frame < to)
            {
                return true;
            }
        }
        return false;
    }

    // Anything besides the verdict and recovery lines, or any line inside [from, to).
    std::string Unexpected(int64_t from, int64_t to) const
    {
        std::string found;
        for (size_t i = 0; i < m_lines.size(); ++i)
        {
            const auto& line = m_lines[i];
            const bool expected = (i == 0) ? line.text + "\n" == ACTIVE_LINE : IsRecoveryLine(line.text);
            if (!expected || (i > 0 && line.frame >= from && line.frame < to))
            {
                found += "\"" + line.text + "\" at codec frame " + std::to_string(line.frame) + "\n";
            }
        }
        return found;
    }

private:
    struct Line
    {
        std::string text;
        int64_t frame;
    };
    ChildProcess& m_program;
    size_t m_seen = 0;
    std::vector<Line> m_lines;
};

// The driver's block: one period.
constexpr size_t BLOCK = 240;
// Runs shorter than this are what a glitch is made of (a torn or repeated block, silence).
constexpr size_t LONG_RUN = 10 * BLOCK;

// What one run of the program on a ramp microphone showed.
struct LoopbackRun
{
    enum Outcome
    {
        CLEAN,  // a window of STEADY_FRAMES at one latency, with no recovery printed in it
        XRUN,   // no such window: every break came with a recovery (printed, or the latency moved)
        GLITCH, // a block lost, repeated or torn with no recovery behind it
        BROKEN  // the program or the recording failed outright (already reported)
    } outcome = BROKEN;
    uint16_t latency = 0;
    std::string detail;
};

// Looks at the recording so far; PENDING (as BROKEN) while it has neither a clean window nor an
// unexplained glitch.
LoopbackRun Judge(const WavRecording& recording, const StampedConsole& console)
{
    LoopbackRun run;
    const std::vector<loopbacktest::RampRun> runs = loopbacktest::RampRuns(recording, FirstSound(recording));
    const std::vector<loopbacktest::RampRun> longRuns = loopbacktest::LongRuns(runs, LONG_RUN);
    const int64_t first = recording.firstCodecFrame;
    run.detail = loopbacktest::DescribeBreaks(runs);
    for (size_t i = 1; i < longRuns.size(); ++i)
    {
        const loopbacktest::RampRun& before = longRuns[i - 1];
        const loopbacktest::RampRun& after = longRuns[i];
        // From the start the reader trails the writer by about two periods, so any stall that
        // breaks the hand-over also over- or under-runs a stream. A recovery (an underrun printed,
        // or a capture restarted at a new phase: a latency change by a fraction of a block)
        // re-anchors the reader at a phase that depends on the restart, and from there a stall
        // may cost a block without any xrun: judge only until then. A block lost or repeated in
        // the hand-over leaves the latency as it was, or moves it by whole blocks.
        const int shift = static_cast<int>(after.latency) - static_cast<int>(before.latency);
        if (shift % static_cast<int>(BLOCK) != 0 ||
            console.RecoveryBetween(INT64_MIN, first + static_cast<int64_t>(after.begin + RATE / 2)))
        {
            break;
        }
        run.outcome = LoopbackRun::GLITCH;
        run.detail = "samples " + std::to_string(before.end) + ".." + std::to_string(after.begin) +
                     " between runs of latency " + std::to_string(before.latency) + " and " +
                     std::to_string(after.latency) + "\n" + run.detail;
        return run;
    }
    for (const loopbacktest::RampRun& window : longRuns)
    {
        // A recovery line for a break just before the window may arrive a little into it.
        const int64_t from = first + static_cast<int64_t>(window.begin + RATE / 10);
        const int64_t to = first + static_cast<int64_t>(window.end);
        if (window.Length() >= STEADY_FRAMES && !console.RecoveryBetween(from, to))
        {
            run.outcome = LoopbackRun::CLEAN;
            run.latency = window.latency;
            run.detail = console.Unexpected(from, to);
            return run;
        }
    }
    return run;
}

LoopbackRun RunLoopbackOnce()
{
    BoardDir board(BoardOptions {RAMP_MIC, "", "plug"});
    std::unique_ptr<ChildProcess> program = StartProgram(board);
    StampedConsole console(*program);

    const std::string firstLine = program->ReadOutput(ACTIVE_LINE.size(), 10000);
    if (firstLine.substr(0, ACTIVE_LINE.size()) != ACTIVE_LINE)
    {
        ADD_FAILURE() << "stdout: \"" << firstLine << "\"";
        return LoopbackRun {};
    }

    // Let the program play a window's worth and a few seconds more, looking only at the size of
    // the recording meanwhile: parsing it again and again would load this small machine while the
    // real-time tasks run. Then judge the recording, and again every few seconds of sound until
    // a clean window or a glitch shows (at most about 45 s).
    LoopbackRun run;
    size_t heard = 0;
    int64_t firstFrame = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    for (size_t recordFrames = STEADY_FRAMES + 4 * RATE;
         run.outcome == LoopbackRun::BROKEN && std::chrono::steady_clock::now() < deadline;
         recordFrames += 5 * RATE)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        (void)testsupport::WaitUntil(
            [&] {
                console.Poll();
                struct stat info {};
                return stat(board.SinkPath().c_str(), &info) == 0 &&
                       static_cast<size_t>(info.st_size) >= recordFrames * sizeof(int16_t);
            },
            static_cast<int>(left.count()));
        const WavRecording recording = testsupport::ReadWav(board.SinkPath());
        if (recording.ok)
        {
            heard = recording.samples.size();
            firstFrame = recording.firstCodecFrame;
            run = Judge(recording, console);
        }
    }
    const bool decided = run.outcome != LoopbackRun::BROKEN;
    console.Poll();
    ExpectEndedBySigterm(*program);
    if (run.outcome == LoopbackRun::GLITCH)
    {
        run.detail += "\nstdout (the recording starts at codec frame " + std::to_string(firstFrame) + "):\n" +
                      console.Unexpected(INT64_MIN, INT64_MAX);
    }

    // The recording is read again once the program is gone: it must have survived the signal.
    const WavRecording after = testsupport::ReadWav(board.SinkPath());
    if (!after.ok || after.samples.size() < heard || after.sampleRate != 48000 || after.channels != 1)
    {
        ADD_FAILURE() << "speaker recording unreadable after SIGTERM";
        return LoopbackRun {};
    }
    if (!decided)
    {
        if (!console.RecoveryBetween(0, INT64_MAX) && loopbacktest::RampRuns(after, FirstSound(after)).size() == 1)
        {
            ADD_FAILURE() << "no window of " << STEADY_FRAMES << " frames within 45 s, and no xrun";
            return LoopbackRun {};
        }
        run.outcome = LoopbackRun::XRUN;
        run.detail = std::to_string(testsupport::CountOf(program->Output(), "Poll Error")) + " underruns printed; " +
                     Judge(after, console).detail;
    }
    return run;
}
} // namespace

// The speaker plays the microphone delayed by one latency, with no block dropped, repeated or
// torn. A run this machine's scheduler broke (an xrun the program recovered from) is repeated.
TEST(LoopbackProgram, SpeakerPlaysTheMicrophoneAtOneConstantLatency)
{
    for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt)
    {
        const LoopbackRun run = RunLoopbackOnce();
        if (run.outcome == LoopbackRun::BROKEN)
        {
            return;
        }
        ASSERT_NE(LoopbackRun::GLITCH, run.outcome) << "a glitch with no stream recovery behind it:\n" << run.detail;
        if (run.outcome == LoopbackRun::CLEAN)
        {
            // Only the verdict, and recovery lines from outside the window.
            EXPECT_EQ("", run.detail) << "unexpected stdout";
            std::printf("loopback latency: %u frames (%.3f ms), attempt %d\n", static_cast<unsigned>(run.latency),
                        run.latency * 1000.0 / RATE, attempt);
            RecordProperty("latency_frames", static_cast<int>(run.latency));
            return;
        }
        std::printf("attempt %d: xruns left no clean window, repeated:\n%s\n", attempt, run.detail.c_str());
    }
    // Every attempt met an xrun and none a glitch of its own: judge the machine before the program.
    const testsupport::RealTimeProbe probe = testsupport::ProbeRealTime();
    if (!probe.KeepsPeriods())
    {
        GTEST_SKIP() << "every attempt met an xrun, and this machine cannot keep 5 ms real-time periods now: "
                     << probe.Describe();
    }
    FAIL() << "no run of " << MAX_ATTEMPTS << " had " << STEADY_FRAMES << " frames free of xruns, although "
           << probe.Describe();
}

namespace
{
struct MicOffCase
{
    const char* name;
    const char* ctl;             // the fault that ends the capture task in its set-up
    vboard::ControlKey triedKey; // the control whose write failed (CONTROL_KEY_COUNT: none)
};

void PrintTo(const MicOffCase& c, std::ostream* out)
{
    *out << c.name;
}

class LoopbackMicOff : public testing::TestWithParam<MicOffCase>
{
};
} // namespace

// Both tasks were created, so the program reports the loopback active; but the capture task
// ended before it switched the microphone on, and the speaker stays silent.
TEST_P(LoopbackMicOff, SpeakerIsSilentWhileTheProgramReportsActive)
{
    BoardDir board(BoardOptions {RAMP_MIC, GetParam().ctl, "plug"});
    std::unique_ptr<ChildProcess> program = StartProgram(board);

    ASSERT_EQ(ACTIVE_LINE, program->ReadOutput(ACTIVE_LINE.size(), 10000));
    const WavRecording recording = WaitForRecording(board, 2 * RATE, 15000);
    ExpectEndedBySigterm(*program);
    ASSERT_TRUE(recording.ok) << "the speaker recording did not reach two seconds";
    EXPECT_EQ(recording.samples.size(), FirstSound(recording)) << "sound at sample " << FirstSound(recording);
    EXPECT_EQ(ACTIVE_LINE, program->Output());

    vboard::CodecState* state = nullptr;
    ASSERT_EQ(0, vboard::CodecState::Open(board.StatePath().c_str(), &state));
    EXPECT_EQ(0, state->Get(vboard::CONTROL_LEFT_PGA_MIC3R_SWITCH, 0));
    EXPECT_EQ(0, state->Get(vboard::CONTROL_RIGHT_PGA_MIC3R_SWITCH, 0));
    // The silence was played: the playback task got through its own set-up.
    EXPECT_EQ(127, state->Get(vboard::CONTROL_PCM_PLAYBACK_VOLUME, 0));
    if (GetParam().triedKey != vboard::CONTROL_KEY_COUNT)
    {
        EXPECT_GE(state->WriteCount(GetParam().triedKey), 1U) << "the capture task never reached the failing control";
    }
    vboard::CodecState::Close(state);
}

INSTANTIATE_TEST_SUITE_P(
    SetUpFaults, LoopbackMicOff,
    testing::Values(MicOffCase {"capture_volume_write_fails", "write_fail \"PGA\"\n",
                                vboard::CONTROL_PGA_CAPTURE_VOLUME},
                    MicOffCase {"left_switch_write_fails", "write_fail \"Left PGA Mixer Mic3R\"\n",
                                vboard::CONTROL_LEFT_PGA_MIC3R_SWITCH},
                    MicOffCase {"left_switch_missing", "missing \"Left PGA Mixer Mic3R\"\n",
                                vboard::CONTROL_KEY_COUNT}),
    [](const testing::TestParamInfo<MicOffCase>& param) { return std::string(param.param.name); });

// Without CAP_SYS_NICE (gone from the bounding and inheritable sets, so root loses it at exec)
// and with RLIMIT_RTPRIO 0, pthread_create refuses SCHED_FIFO: no task starts. The program says
// so once and stays up until it is signalled.
TEST(LoopbackProgram, RealTimeRefusedPrintsOneLineAndStaysUp)
{
    BoardDir board(BoardOptions {RAMP_MIC, "", "plug"});
    std::unique_ptr<ChildProcess> program = StartProgram(
        board, {"prlimit", "--rtprio=0", "setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice", "--"});

    EXPECT_EQ(REFUSED_LINE, program->ReadOutput(REFUSED_LINE.size(), 10000));
    EXPECT_EQ(REFUSED_LINE, program->DrainOutput(1000));
    ASSERT_TRUE(program->IsAlive()) << "the program ended by itself";
    ExpectEndedBySigterm(*program);
    EXPECT_EQ(REFUSED_LINE, program->DrainOutput(500));
}
