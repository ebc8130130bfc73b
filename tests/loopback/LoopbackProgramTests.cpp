#include "judge/Recording.h"
#include "stall/ProcessStall.h"
#include "support/Board.h"
#include "support/ChildProcess.h"
#include "support/CodecStateHandle.h"
#include "support/WaitUntil.h"
#include "support/WavFiles.h"

#include "codec_state.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using judge::Disturbance;
using judge::RecordingVerdict;
using judge::StreamEventLog;
using judge::WavRecording;
using testsupport::BoardDir;
using testsupport::BoardOptions;
using testsupport::ChildProcess;

namespace
{
std::string ToUpper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

const std::string ACTIVE_LINE = "Loopback test active\r\n";
const std::string REFUSED_LINE = "Error starting loopback test\r\n";

constexpr size_t RATE = 48000;

// loopcheck never ends by itself: every run has a hard upper bound. `wrapper` goes between
// timeout and the program (it must exec the program, so that a signal to timeout reaches it).
std::unique_ptr<ChildProcess> StartProgram(const BoardDir& board, const std::vector<std::string>& wrapper = {})
{
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "90"};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.emplace_back(LOOPCHECK_PROGRAM);
    return std::make_unique<ChildProcess>(argv, std::vector<std::string> {"ALSA_CONFIG_PATH=" + board.ConfigPath()});
}

void ExpectEndedBySigterm(ChildProcess& program)
{
    ASSERT_TRUE(program.SignalAndWait(SIGTERM, 5000)) << "still running after SIGTERM";
    const int status = program.WaitStatus();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
}

// The lines the driver prints while it recovers a stream, each whole: its text, then a number in
// its format or one of the error texts a failed write reports, then the line's end.
enum class Tail
{
    NONE,
    HEX4,
    DECIMAL,
    ERROR_TEXT
};
struct RecoveryLine
{
    const char* text;
    Tail tail;
};
const RecoveryLine RECOVERY_LINES[] = {
    {"Poll Error. E = ", Tail::HEX4},
    {"Recovery attempt: ", Tail::DECIMAL},
    {"Recovered? ", Tail::DECIMAL},
    {"snd_pcm_writei error ", Tail::ERROR_TEXT},
    {"snd_pcm_writei not all frames ", Tail::DECIMAL},
    {"Cannot recover from underrun", Tail::NONE},
    {"Cannot recover from suspend.", Tail::NONE},
};

bool TailFits(const std::string& tail, Tail kind)
{
    const auto allOf = [&](int (*isOne)(int)) {
        return std::all_of(tail.begin(), tail.end(), [&](char c) { return isOne(static_cast<unsigned char>(c)) != 0; });
    };
    switch (kind)
    {
    case Tail::NONE:
        return tail.empty();
    case Tail::HEX4:
        return tail.size() == 4 && allOf(isxdigit) && tail == ToUpper(tail);
    case Tail::DECIMAL:
        return !tail.empty() && allOf(isdigit);
    case Tail::ERROR_TEXT:
        for (const int error : {EPIPE, ESTRPIPE, ENODEV, EIO, EBADFD, EAGAIN})
        {
            if (tail == std::strerror(error)) // NOLINT(concurrency-mt-unsafe): the test's one thread
            {
                return true;
            }
        }
        return false;
    }
    return false;
}

bool IsRecoveryLine(const std::string& line)
{
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0)
    {
        return false;
    }
    const std::string body = line.substr(0, line.size() - 2);
    for (const RecoveryLine& recovery : RECOVERY_LINES)
    {
        const size_t length = std::strlen(recovery.text);
        if (body.compare(0, length, recovery.text) == 0 && TailFits(body.substr(length), recovery.tail))
        {
            return true;
        }
    }
    return false;
}

// The line the console prints where a full queue dropped lines: "loopcheck: 12 console lines
// dropped".
bool IsDroppedCountLine(const std::string& line)
{
    static const std::regex COUNT_LINE("loopcheck: [0-9]+ console lines? dropped\r\n");
    return std::regex_match(line, COUNT_LINE);
}

// The console's lines that are neither the verdict, first, nor a recovery line or a dropped-lines
// count after it (each line ending in a carriage return and a line feed); "" when there are none.
std::string UnexpectedConsole(const std::string& output)
{
    std::string found;
    size_t at = 0;
    size_t number = 0;
    bool verdictSeen = false;
    for (size_t end = output.find('\n'); end != std::string::npos; at = end + 1, end = output.find('\n', at))
    {
        const std::string line = output.substr(at, end + 1 - at);
        // The tasks run before main prints its verdict: a fault at the first transfer is
        // reported ahead of it. The verdict comes once, the rest are recovery lines.
        const bool verdict = !verdictSeen && line == ACTIVE_LINE;
        verdictSeen = verdictSeen || verdict;
        const bool expected = verdict || IsRecoveryLine(line) || IsDroppedCountLine(line);
        ++number;
        if (!expected)
        {
            std::string shown = line.substr(0, line.size() - 1);
            if (!shown.empty() && shown.back() == '\r')
            {
                shown.pop_back();
                shown += "\\r";
            }
            found += "line " + std::to_string(number) + ": \"" + shown + "\"\n";
        }
    }
    if (at < output.size())
    {
        found += "unfinished line: \"" + output.substr(at) + "\"\n";
    }
    if (!verdictSeen)
    {
        found += "no \"Loopback test active\" line\n";
    }
    return found;
}

// One row: the faults the codec injects, and the stalls of the whole process the test adds.
struct DisturbanceCase
{
    const char* name;
    const char* pcm;                   // fault fields of the codec
    int stallMs;                       // each whole-process stall lasts this long,
    std::vector<int> stallsAtMs;       // this long after the program reported the loopback active
    std::vector<std::string> injected; // events the faults must show in the log ("playback xrun")
};

void PrintTo(const DisturbanceCase& c, std::ostream* out)
{
    *out << c.name;
}

class LoopbackUnderDisturbance : public testing::TestWithParam<DisturbanceCase>
{
};

// Every row plays this long after the program reported the loopback active.
constexpr int64_t RUN_MS = 8500;
// Of which at least this much must be sound: the loopback started and was not cut short.
constexpr size_t MIN_SOUND_FRAMES = 7 * RATE;

void PlayUntil(ChildProcess& program, int64_t codecFrame)
{
    (void)testsupport::WaitUntil(
        [&] {
            (void)program.DrainOutput(0);
            return vboard::CodecNow() >= codecFrame;
        },
        static_cast<int>(RUN_MS + 5000));
}

size_t CountOfEvent(const StreamEventLog& log, const std::string& streamAndEvent)
{
    const size_t space = streamAndEvent.find(' ');
    return log.Count(streamAndEvent.substr(0, space), streamAndEvent.substr(space + 1));
}
} // namespace

// The speaker plays the microphone inside the design window, [720, 960] frames late, through the
// whole run and every disturbance of it: a stale block (a whole turn of the ring late) or a torn
// one never plays. Silence and a new latency come only with a disturbance, the latency changes at
// most once per stream recovery, and the console shows only the verdict and recovery lines.
// Stalls this machine adds by itself are in the codec's event log as further xruns; the run is
// judged with them and never repeated.
TEST_P(LoopbackUnderDisturbance, SpeakerStaysInTheLatencyWindow)
{
    const DisturbanceCase& row = GetParam();
    BoardDir board;
    const std::string eventsPath = board.Dir() + "/events.log";
    board.Write(BoardOptions().RampMic().Events(eventsPath).Pcm(row.pcm));
    std::unique_ptr<ChildProcess> program = StartProgram(board);

    // Recovery lines printed before the verdict are the console check's business at the end.
    (void)testsupport::WaitUntil(
        [&] { return program->DrainOutput(0).find(ACTIVE_LINE) != std::string::npos || !program->IsAlive(); }, 10000);
    ASSERT_NE(std::string::npos, program->Output().find(ACTIVE_LINE)) << "stdout: \"" << program->Output() << "\"";
    const int64_t active = vboard::CodecNow();
    pid_t loopcheck = -1;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            loopcheck = stall::FirstChildOf(program->Pid());
            return loopcheck > 0;
        },
        5000))
        << "no loopcheck process under timeout";

    std::vector<Disturbance> stalls;
    for (const int atMs : row.stallsAtMs)
    {
        PlayUntil(*program, active + atMs * judge::CODEC_FRAMES_PER_MS);
        stalls.push_back(stall::StallProcess(loopcheck, row.stallMs));
    }
    PlayUntil(*program, active + RUN_MS * judge::CODEC_FRAMES_PER_MS);
    ExpectEndedBySigterm(*program);
    const std::string console = program->DrainOutput(1000);

    const WavRecording recording = judge::ReadWav(board.SinkPath());
    ASSERT_TRUE(recording.ok && recording.sampleRate == 48000 && recording.channels == 1)
        << "the speaker recording is unreadable";
    const StreamEventLog log = judge::ReadStreamEvents(eventsPath);
    ASSERT_TRUE(log.ok) << "the codec kept no stream event log at " << eventsPath;
    EXPECT_TRUE(log.badLines.empty()) << "unreadable event line: \"" << log.badLines.front() << "\"";
    EXPECT_GE(log.Count("playback", "start"), 1U) << "the event log shows no playback start";
    EXPECT_GE(log.Count("capture", "start"), 1U) << "the event log shows no capture start";
    for (const std::string& injected : row.injected)
    {
        EXPECT_GE(CountOfEvent(log, injected), 1U) << "the injected fault never came: no " << injected << " event";
    }

    const RecordingVerdict verdict = judge::JudgeRecording(
        recording, judge::DisturbancesOf(log.events, judge::StallsOnRecordingClock(recording, stalls)));
    const std::string account = verdict.Describe();
    ASSERT_LT(verdict.firstSound, verdict.samples) << "the speaker stayed silent";
    EXPECT_GE(verdict.samples - verdict.firstSound, MIN_SOUND_FRAMES) << account;
    EXPECT_EQ(0U, verdict.outsideWindow) << "samples outside the latency window:\n" << account;
    EXPECT_EQ(0U, verdict.gapsWithoutDisturbance) << "silence that no disturbance explains:\n" << account;
    EXPECT_EQ(0U, verdict.changesWithoutDisturbance) << "the latency changed with no disturbance near:\n" << account;
    EXPECT_LE(verdict.changes.size(), verdict.recoveries) << "more latency changes than stream recoveries:\n"
                                                          << account;
    EXPECT_LE(verdict.maxChangesAtOneDisturbance, 1U) << "the latency changed more than once at one disturbance:\n"
                                                      << account;
    // Every recovery brings the loop back to the design latency, to the frame, on a board that
    // allows it.
    if (board.LatencyExact())
    {
        EXPECT_EQ(judge::LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMin) << account;
        EXPECT_EQ(judge::LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMax) << account;
    }
    EXPECT_EQ("", UnexpectedConsole(console)) << "stdout:\n" << console;

    std::printf("%s: latency %u/%u/%u frames (min/median/max), %zu changes, %zu silent gaps, %zu stream "
                "recoveries, %zu stalls\n",
                row.name, static_cast<unsigned>(verdict.latencyMin), static_cast<unsigned>(verdict.latencyMedian),
                static_cast<unsigned>(verdict.latencyMax), verdict.changes.size(), verdict.gaps.size(),
                verdict.recoveries, stalls.size());
    RecordProperty("latency_median_frames", static_cast<int>(verdict.latencyMedian));
}

// Faults come about two seconds into the run (a short transfer at the first one), stalls spread
// over it; every row ends with more than two seconds free of planned disturbances.
const DisturbanceCase DISTURBANCE_CASES[] = {
    {"stalls_of_10_ms", "", 10, {1500, 2700, 3900, 5100, 6300}, {}},
    {"stalls_of_30_ms", "", 30, {1500, 2700, 3900, 5100, 6300}, {}},
    {"stalls_of_60_ms", "", 60, {1500, 3000, 4500, 6000}, {}},
    {"playback_underrun", "playback_xrun_ms 2000\n", 0, {}, {"playback xrun"}},
    {"capture_overrun", "capture_xrun_ms 2000\n", 0, {}, {"capture xrun"}},
    {"playback_suspend_resumed", "playback_suspend_ms 2000\nresume \"ok\"\n", 0, {}, {"playback suspend"}},
    {"playback_suspend_resume_fails", "playback_suspend_ms 2000\nresume \"fail\"\n", 0, {}, {"playback suspend"}},
    {"capture_suspend_resumed", "capture_suspend_ms 2000\nresume \"ok\"\n", 0, {}, {"capture suspend"}},
    {"capture_suspend_resume_fails", "capture_suspend_ms 2000\nresume \"fail\"\n", 0, {}, {"capture suspend"}},
    {"short_write", "playback_short 100\n", 0, {}, {"playback short"}},
    {"short_read", "capture_short 100\n", 0, {}, {"capture short"}},
    {"all_in_one_run",
     "playback_short 100\nplayback_xrun_ms 1500\ncapture_suspend_ms 3000\nresume \"fail\"\ncapture_xrun_ms 4500\n"
     "playback_suspend_ms 5200\n",
     30,
     {2200, 3700, 6000},
     {"playback short", "playback xrun", "capture suspend", "capture xrun", "playback suspend"}},
};

INSTANTIATE_TEST_SUITE_P(Disturbances, LoopbackUnderDisturbance, testing::ValuesIn(DISTURBANCE_CASES),
                         [](const testing::TestParamInfo<DisturbanceCase>& param) {
                             return std::string(param.param.name);
                         });

// CLOCK_MONOTONIC far ahead, as on a board that has been up for a day, a year or a century (a
// time namespace moves it for loopcheck and its board alone): nothing in the loopback's
// arithmetic runs out, and the speaker carries the microphone at the design latency as after a
// fresh boot.
struct FarAheadCase
{
    const char* name;
    int64_t seconds;
};

void PrintTo(const FarAheadCase& c, std::ostream* out)
{
    *out << c.name;
}

class LoopbackFarAhead : public testing::TestWithParam<FarAheadCase>
{
};

TEST_P(LoopbackFarAhead, HoldsTheDesignLatency)
{
    BoardDir board;
    const std::string eventsPath = board.Dir() + "/events.log";
    board.Write(BoardOptions().RampMic().Events(eventsPath));
    std::unique_ptr<ChildProcess> program = StartProgram(board, {"unshare", "--fork", "--kill-child=SIGTERM", "--time",
                                                                 "--monotonic", std::to_string(GetParam().seconds)});
    (void)testsupport::WaitUntil(
        [&] { return program->DrainOutput(0).find(ACTIVE_LINE) != std::string::npos || !program->IsAlive(); }, 10000);
    ASSERT_NE(std::string::npos, program->Output().find(ACTIVE_LINE)) << "stdout: \"" << program->Output() << "\"";

    testsupport::SpeakerWait wait;
    wait.frames = 3 * RATE;
    wait.readEveryMs = 200;
    wait.timeoutMs = 20000;
    const WavRecording recording = testsupport::WaitForSpeaker(board.SinkPath(), wait);
    EXPECT_TRUE(program->SignalAndWait(SIGTERM, 5000)) << "still running after SIGTERM";
    ASSERT_TRUE(recording.ok) << "no three seconds of sound on the speaker";

    const StreamEventLog log = judge::ReadStreamEvents(eventsPath);
    const RecordingVerdict verdict = judge::JudgeRecording(recording, judge::DisturbancesOf(log.events, {}));
    EXPECT_EQ(0U, verdict.outsideWindow) << verdict.Describe();
    EXPECT_EQ(0U, verdict.gapsWithoutDisturbance) << verdict.Describe();
    EXPECT_EQ(judge::LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMin) << verdict.Describe();
    EXPECT_EQ(judge::LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMax) << verdict.Describe();
}

INSTANTIATE_TEST_SUITE_P(Uptimes, LoopbackFarAhead,
                         testing::Values(FarAheadCase {"one_day", 86400}, FarAheadCase {"one_year", 31536000},
                                         FarAheadCase {"a_hundred_years", 3153600000}),
                         [](const testing::TestParamInfo<FarAheadCase>& param) {
                             return std::string(param.param.name);
                         });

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

// Both tasks are created, but the capture task ends in its set-up before it switches the
// microphone on: the loopback does not run, and the program says so rather than "active". The
// speaker stays silent.
TEST_P(LoopbackMicOff, ProgramReportsTheLoopbackNotStartedAndTheSpeakerStaysSilent)
{
    BoardDir board(BoardOptions().RampMic().Ctl(GetParam().ctl));
    std::unique_ptr<ChildProcess> program = StartProgram(board);

    ASSERT_EQ(REFUSED_LINE, program->ReadOutput(REFUSED_LINE.size(), 10000));
    // Two seconds of recording, silence and all, read a few times a second.
    const WavRecording recording = testsupport::WaitForSpeaker(
        board.SinkPath(), {.frames = 2 * RATE, .fromFirstSound = false, .readEveryMs = 250, .timeoutMs = 15000});
    ExpectEndedBySigterm(*program);
    ASSERT_TRUE(recording.ok) << "the speaker recording did not reach two seconds";
    EXPECT_EQ(recording.samples.size(), judge::FirstSound(recording.samples))
        << "sound at sample " << judge::FirstSound(recording.samples);
    EXPECT_EQ(REFUSED_LINE, program->Output());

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

INSTANTIATE_TEST_SUITE_P(SetUpFaults, LoopbackMicOff,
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
    BoardDir board(BoardOptions().RampMic());
    std::unique_ptr<ChildProcess> program = StartProgram(
        board, {"prlimit", "--rtprio=0", "setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice", "--"});

    EXPECT_EQ(REFUSED_LINE, program->ReadOutput(REFUSED_LINE.size(), 10000));
    EXPECT_EQ(REFUSED_LINE, program->DrainOutput(1000));
    ASSERT_TRUE(program->IsAlive()) << "the program ended by itself";
    ExpectEndedBySigterm(*program);
    EXPECT_EQ(REFUSED_LINE, program->DrainOutput(500));
}

namespace
{
// Random faults on both streams, a playback fault every 120 ms on average: each prints two to four
// recovery lines, and a pipe of one page is full within seconds. The seed keeps the draws the
// same from run to run.
const char* const FREQUENT_FAULTS = "fault_every_ms 60\nfault_seed 20261216\n";
constexpr int PIPE_PAGE = 4096;
// The longest recovery line ("snd_pcm_writei error Streams pipe error\r\n"): a pipe with less room
// than this left is full for the tasks' messages.
constexpr size_t LONGEST_LINE = 41;
// How long the loopback plays on once the pipe is full, and how many times the playback stream
// must have been started again in that time.
constexpr int64_t AFTER_FULL_MS = 6000;
constexpr size_t MIN_PLAYBACK_RESTARTS_AFTER_FULL = 10;
} // namespace

// loopcheck's standard output is a pipe of one page that nobody reads. The fault messages fill it,
// and from then on the playback task finds no room for them: it must drop them rather than wait
// for a reader, and go on recovering its stream. The loopback keeps the microphone at 960 frames
// through every fault long after the pipe is full, the program lives, and the pipe holds whole
// lines only.
TEST(LoopbackProgram, AStdoutNobodyReadsNeverHoldsUpTheTasks)
{
    BoardDir board;
    const std::string eventsPath = board.Dir() + "/events.log";
    board.Write(BoardOptions().RampMic().Events(eventsPath).Pcm(FREQUENT_FAULTS));
    std::unique_ptr<ChildProcess> program = StartProgram(board);
    ASSERT_TRUE(program->SetOutputPipeSize(PIPE_PAGE));

    const bool full = testsupport::WaitUntil(
        [&] { return program->UnreadOutputBytes() + LONGEST_LINE > PIPE_PAGE || !program->IsAlive(); }, 60000);
    ASSERT_TRUE(full) << "the pipe did not fill: " << program->UnreadOutputBytes() << " bytes";
    ASSERT_TRUE(program->IsAlive()) << "loopcheck ended, wait status " << program->WaitStatus();
    const int64_t fullAt = vboard::CodecNow();
    (void)testsupport::WaitUntil(
        [&] { return vboard::CodecNow() >= fullAt + AFTER_FULL_MS * judge::CODEC_FRAMES_PER_MS; },
        static_cast<int>(AFTER_FULL_MS + 5000));
    ASSERT_TRUE(program->IsAlive()) << "loopcheck ended, wait status " << program->WaitStatus();
    ExpectEndedBySigterm(*program);

    // The playback stream went on being recovered after the pipe was full (the log counts the
    // playback crystal's frames, as the recording does).
    const StreamEventLog log = judge::ReadStreamEvents(eventsPath);
    ASSERT_TRUE(log.ok) << "the codec kept no stream event log at " << eventsPath;
    const WavRecording recording = judge::ReadWav(board.SinkPath());
    ASSERT_TRUE(recording.ok) << "the speaker recording is unreadable";
    const int64_t fullOnCodec = judge::OnRecordingClock(recording, fullAt);
    size_t restartsAfterFull = 0;
    for (const judge::StreamEvent& event : log.events)
    {
        restartsAfterFull +=
            (event.stream == "playback" && event.event == "start" && event.frame > fullOnCodec) ? 1 : 0;
    }
    EXPECT_GE(restartsAfterFull, MIN_PLAYBACK_RESTARTS_AFTER_FULL)
        << "the playback stream was hardly started again once the pipe was full";

    // Through every fault, before and after: the microphone at 960 frames (where the board allows
    // it to the frame), silence only at a disturbance, never a stale or torn block.
    const RecordingVerdict verdict = judge::JudgeRecording(recording, judge::DisturbancesOf(log.events));
    const std::string account = verdict.Describe();
    ASSERT_LT(verdict.firstSound, verdict.samples) << "the speaker stayed silent";
    EXPECT_EQ(0U, verdict.outsideWindow) << account;
    EXPECT_EQ(0U, verdict.gapsWithoutDisturbance) << account;
    EXPECT_EQ(0U, verdict.changesWithoutDisturbance) << account;
    if (board.LatencyExact())
    {
        EXPECT_EQ(judge::LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMin) << account;
        EXPECT_EQ(judge::LOOPBACK_LATENCY_AIM_FRAMES, verdict.latencyMax) << account;
    }

    // Read only now: the verdict and whole recovery lines, nothing torn, nothing cut off.
    const std::string console = program->DrainOutput(1000);
    EXPECT_GE(console.size() + LONGEST_LINE, static_cast<size_t>(PIPE_PAGE));
    EXPECT_EQ("", UnexpectedConsole(console)) << "stdout:\n" << console;
}

namespace
{
// How loopcheck's standard output is set up, and by whom it is read.
enum class ConsoleSetUp
{
    // A pipe of another user's: loopcheck runs as user 65534 (with CAP_SYS_NICE), the pipe is
    // root's, and opening it anew through /proc/self/fd/1 is refused (EACCES). Read at once.
    PIPE_OF_ANOTHER_USER,
    // A pipe of one page that a filler has already filled when loopcheck starts; nobody reads it
    // until both faults are recovered.
    FULL_PIPE_READ_LATE,
    // Descriptor 1 closed at start.
    STDOUT_CLOSED,
    // The reader reads the verdict and leaves, as `loopcheck | head -1` does.
    READER_LEAVES,
};

struct ConsoleCase
{
    const char* name;
    ConsoleSetUp setUp;
};

void PrintTo(const ConsoleCase& c, std::ostream* out)
{
    *out << c.name;
}

class LoopbackConsole : public testing::TestWithParam<ConsoleCase>
{
};

// Two playback faults, each reported by the playback task; the loopback prepares a suspended
// stream afresh.
const char* const CONSOLE_FAULTS = "playback_xrun_ms 1000\nplayback_suspend_ms 2000\n";
constexpr int PIPE_PAGE_BYTES = 4096;
// The filler of FULL_PIPE_READ_LATE: one page of '0' ahead of loopcheck's own output.
const std::string FILLER(PIPE_PAGE_BYTES, '0');
const std::vector<std::string> RUN_AS_OTHER_USER = {
    "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+sys_nice", "--ambient-caps=+sys_nice",
    "--"};
const std::vector<std::string> FILL_ONE_PAGE_FIRST = {
    "sh", "-c", "printf '%0" + std::to_string(PIPE_PAGE_BYTES) + "d' 0 && exec \"$0\""};
const std::vector<std::string> STDOUT_CLOSED_AT_START = {"sh", "-c", "exec \"$0\" >&-"};

// The report of each playback xrun and suspend, as the loopback prints it: at the poll (the
// suspended stream is prepared afresh, so it is state 2 again) or at the write.
const std::vector<std::string> XRUN_REPORTS = {"Poll Error. E = 0008\r\nRecovery attempt: 4\r\nRecovered? 2\r\n",
                                               "snd_pcm_writei error Broken pipe\r\n"};
const std::vector<std::string> SUSPEND_REPORTS = {"Poll Error. E = 0008\r\nRecovery attempt: 7\r\nRecovered? 2\r\n",
                                                  "snd_pcm_writei error Streams pipe error\r\n"};

// The playback xruns and suspends of the log up to codec frame `until`, each as its reports.
std::vector<const std::vector<std::string>*> ExpectedReports(const StreamEventLog& log, int64_t until)
{
    std::vector<const std::vector<std::string>*> reports;
    for (const judge::StreamEvent& event : log.events)
    {
        if (event.stream == "playback" && event.frame <= until && (event.event == "xrun" || event.event == "suspend"))
        {
            reports.push_back(event.event == "xrun" ? &XRUN_REPORTS : &SUSPEND_REPORTS);
        }
    }
    return reports;
}

// "" when the task lines of the console (the verdict taken out) begin with one report of each
// expected fault, in order, and go on with whole recovery lines only (faults the machine added
// later); else what is wrong.
std::string MissingReports(std::string console, const std::vector<const std::vector<std::string>*>& reports)
{
    const size_t verdict = console.find(ACTIVE_LINE);
    if (verdict == std::string::npos)
    {
        return "no \"Loopback test active\" line";
    }
    console.erase(verdict, ACTIVE_LINE.size());
    size_t at = 0;
    for (size_t r = 0; r < reports.size(); ++r)
    {
        const auto form = std::find_if(reports[r]->begin(), reports[r]->end(), [&](const std::string& text) {
            return console.compare(at, text.size(), text) == 0;
        });
        if (form == reports[r]->end())
        {
            return "no report of logged fault " + std::to_string(r + 1) + " of " + std::to_string(reports.size()) +
                   " at task output offset " + std::to_string(at);
        }
        at += form->size();
    }
    const std::string rest = UnexpectedConsole(ACTIVE_LINE + console.substr(at));
    return rest.empty() ? "" : "after the reports: " + rest;
}
} // namespace

// What a user sees of the tasks' lines however stdout is set up: every report of a logged fault,
// whole and in order, when stdout is a pipe the process may not open anew or one whose reader
// comes late; a register file that stays intact when the program starts without descriptor 1;
// and a program that lives on when its reader leaves, until it is ended by SIGTERM.
TEST_P(LoopbackConsole, WhatTheUserSees)
{
    const ConsoleCase& row = GetParam();
    BoardDir board;
    const std::string eventsPath = board.Dir() + "/events.log";
    board.Write(BoardOptions().RampMic().Events(eventsPath).Pcm(CONSOLE_FAULTS));
    std::vector<std::string> wrapper;
    switch (row.setUp)
    {
    case ConsoleSetUp::PIPE_OF_ANOTHER_USER:
        // The board's folder and configuration become the other user's; the pipe stays root's.
        ASSERT_EQ(0, chown(board.Dir().c_str(), 65534, 65534));
        ASSERT_EQ(0, chown(board.ConfigPath().c_str(), 65534, 65534));
        wrapper = RUN_AS_OTHER_USER;
        break;
    case ConsoleSetUp::FULL_PIPE_READ_LATE:
        wrapper = FILL_ONE_PAGE_FIRST;
        break;
    case ConsoleSetUp::STDOUT_CLOSED:
        wrapper = STDOUT_CLOSED_AT_START;
        break;
    case ConsoleSetUp::READER_LEAVES:
        break;
    }
    std::unique_ptr<ChildProcess> program = StartProgram(board, wrapper);
    if (row.setUp == ConsoleSetUp::FULL_PIPE_READ_LATE)
    {
        // Before or after the filler's page went in: either way the pipe is one full page.
        ASSERT_TRUE(program->SetOutputPipeSize(PIPE_PAGE_BYTES));
    }
    if (row.setUp == ConsoleSetUp::READER_LEAVES)
    {
        (void)testsupport::WaitUntil(
            [&] { return program->DrainOutput(0).find(ACTIVE_LINE) != std::string::npos || !program->IsAlive(); },
            10000);
        ASSERT_NE(std::string::npos, program->Output().find(ACTIVE_LINE)) << "stdout: \"" << program->Output() << "\"";
        program->CloseOutput();
    }

    // Both faults came and the playback stream runs again after the suspend: the task has formed
    // every report by then. Nothing is read meanwhile but for PIPE_OF_ANOTHER_USER.
    int64_t recoveredAt = 0;
    const bool recovered = testsupport::WaitUntil(
        [&] {
            if (row.setUp == ConsoleSetUp::PIPE_OF_ANOTHER_USER)
            {
                (void)program->DrainOutput(0);
            }
            const StreamEventLog log = judge::ReadStreamEvents(eventsPath);
            bool suspended = false;
            for (const judge::StreamEvent& event : log.events)
            {
                suspended = suspended || (event.stream == "playback" && event.event == "suspend");
                if (suspended && event.stream == "playback" && event.event == "start")
                {
                    // On the playback crystal, whose frames the log counts.
                    recoveredAt = judge::CodecFrameNow(judge::ReadWav(board.SinkPath()));
                    return true;
                }
            }
            return !program->IsAlive();
        },
        20000);
    ASSERT_TRUE(program->IsAlive()) << "loopcheck ended, wait status " << program->WaitStatus();
    ASSERT_TRUE(recovered) << "the playback stream was not suspended and started again";

    const auto expected = ExpectedReports(judge::ReadStreamEvents(eventsPath), recoveredAt);
    const std::string filler = row.setUp == ConsoleSetUp::FULL_PIPE_READ_LATE ? FILLER : "";
    if (row.setUp == ConsoleSetUp::PIPE_OF_ANOTHER_USER || row.setUp == ConsoleSetUp::FULL_PIPE_READ_LATE)
    {
        // Read now: the reports come as the pipe takes them.
        (void)testsupport::WaitUntil(
            [&] {
                const std::string& console = program->DrainOutput(0);
                return console.compare(0, filler.size(), filler) == 0 &&
                       MissingReports(console.substr(filler.size()), expected).empty();
            },
            10000);
    }
    ASSERT_TRUE(program->IsAlive()) << "loopcheck ended, wait status " << program->WaitStatus();
    ExpectEndedBySigterm(*program);

    if (row.setUp == ConsoleSetUp::PIPE_OF_ANOTHER_USER || row.setUp == ConsoleSetUp::FULL_PIPE_READ_LATE)
    {
        const std::string console = program->DrainOutput(1000);
        ASSERT_EQ(filler, console.substr(0, filler.size())) << "the pipe lost the filler";
        EXPECT_EQ("", MissingReports(console.substr(filler.size()), expected)) << "stdout:\n" << console;
        EXPECT_GE(expected.size(), 2U) << "the log shows fewer than the two faults";
    }
    if (row.setUp == ConsoleSetUp::STDOUT_CLOSED)
    {
        // The register file is the codec's still, with the values the tasks set.
        testsupport::CodecStateHandle state;
        ASSERT_EQ(0, testsupport::OpenCodecState(board.StatePath(), state));
        EXPECT_EQ(127, state->Get(vboard::CONTROL_PCM_PLAYBACK_VOLUME, 0));
        EXPECT_EQ(90, state->Get(vboard::CONTROL_PGA_CAPTURE_VOLUME, 0));
        EXPECT_EQ(1, state->Get(vboard::CONTROL_LEFT_PGA_MIC3R_SWITCH, 0));
        EXPECT_EQ(1, state->Get(vboard::CONTROL_RIGHT_PGA_MIC3R_SWITCH, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(StdoutSetUps, LoopbackConsole,
                         testing::Values(ConsoleCase {"pipe_of_another_user", ConsoleSetUp::PIPE_OF_ANOTHER_USER},
                                         ConsoleCase {"full_pipe_read_late", ConsoleSetUp::FULL_PIPE_READ_LATE},
                                         ConsoleCase {"stdout_closed_at_start", ConsoleSetUp::STDOUT_CLOSED},
                                         ConsoleCase {"reader_leaves", ConsoleSetUp::READER_LEAVES}),
                         [](const testing::TestParamInfo<ConsoleCase>& param) {
                             return std::string(param.param.name);
                         });
