// The codec as alsa-utils see it: playback lands in the speaker recording on the codec
// timeline, capture hears the microphone sources, in real time.

#include "PcmClient.h"
#include "ToolRun.h"

#include "stall/ProcessStall.h"
#include "support/Board.h"
#include "support/TestFiles.h"
#include "support/WavFiles.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

using namespace judge;
using namespace testsupport;
using namespace vboardtest;

namespace
{
constexpr int RATE = 48000;

std::vector<int16_t> NoiseWithoutZeros(size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> value(1, 30000);
    std::vector<int16_t> samples(count);
    for (auto& sample : samples)
    {
        sample = static_cast<int16_t>(generator() % 2 ? value(generator) : -value(generator));
    }
    return samples;
}

// An input for aplay or the microphone: 48 kHz mono, no codec frame (a plain WAV).
WavRecording MonoInput(std::vector<int16_t> samples)
{
    return {.sampleRate = RATE, .channels = 1, .samples = std::move(samples)};
}

// Where the block starts in the recording (its first sample is never zero), or -1.
ptrdiff_t FindBlock(const std::vector<int16_t>& haystack, const std::vector<int16_t>& block)
{
    for (size_t at = 0; at + block.size() <= haystack.size(); ++at)
    {
        if (haystack[at] == block[0] &&
            std::equal(block.begin(), block.end(), haystack.begin() + static_cast<ptrdiff_t>(at)))
        {
            return static_cast<ptrdiff_t>(at);
        }
    }
    return -1;
}

WavRecording Record(const BoardDir& board, const std::string& options, double seconds)
{
    const std::string out = board.Dir() + "/capture.wav";
    const ToolResult run =
        RunTool(board.ConfigPath(), {"arecord", "-q", "-D", "default", "-f", "S16_LE", "-r", "48000", "-c", "1", "-s",
                                     std::to_string(static_cast<int>(seconds * RATE)), out});
    EXPECT_EQ(run.exitCode, 0) << options;
    return ReadWav(out);
}
} // namespace

TEST(VcodecTools, AplayTakesRealTimeAndLandsInTheSinkSampleForSample)
{
    BoardDir board;
    const std::vector<int16_t> tone = NoiseWithoutZeros(RATE, 7);
    const std::string input = board.Dir() + "/input.wav";
    EXPECT_TRUE(WriteWav(input, MonoInput(tone))) << input;

    const int64_t before = vboard::CodecNow();
    const ToolResult run = RunTool(board.ConfigPath(), {"aplay", "-q", "-D", "default", input});
    const int64_t after = vboard::CodecNow();
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_GE(run.seconds, 0.95) << "one second of audio cannot play faster than real time";
    EXPECT_LT(run.seconds, 10.0);

    const WavRecording sink = ReadWav(board.SinkPath());
    ASSERT_TRUE(sink.ok);
    EXPECT_EQ(sink.sampleRate, RATE);
    EXPECT_EQ(sink.channels, 1);
    const ptrdiff_t at = FindBlock(sink.samples, tone);
    ASSERT_GE(at, 0) << "the file's samples are not in the sink unchanged";
    for (ptrdiff_t i = 0; i < static_cast<ptrdiff_t>(sink.samples.size()); ++i)
    {
        if (i < at || i >= at + RATE)
        {
            ASSERT_EQ(sink.samples[static_cast<size_t>(i)], 0) << "sound outside the played file at " << i;
        }
    }
    // The recording's position is codec time: the file played while aplay ran.
    ASSERT_GE(sink.firstCodecFrame, before);
    EXPECT_GE(sink.firstCodecFrame + at, before);
    EXPECT_LE(sink.firstCodecFrame + at + RATE, after);
}

TEST(VcodecTools, AplayReportsAForcedUnderrunAndPlaysOn)
{
    BoardDir board;
    board.Write(BoardOptions().Pcm("\tplayback_xrun_ms 300\n" + EventsField(board)));
    const std::string input = board.Dir() + "/input.wav";
    EXPECT_TRUE(WriteWav(input, MonoInput(NoiseWithoutZeros(RATE, 5)))) << input;

    // aplay reports xruns on its standard error (their lengths: AplayMeasuresAStallsUnderrun).
    const ToolResult run = RunTool(board.ConfigPath(), {"aplay", "-D", "default", input}, 30, {},
                                   testsupport::ChildProcess::Streams::STDOUT_AND_STDERR);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    size_t underruns = 0;
    for (size_t at = run.output.find("underrun!!! (at least "); at != std::string::npos;
         at = run.output.find("underrun!!! (at least ", at + 1))
    {
        ++underruns;
    }
    EXPECT_EQ(underruns, 1u) << run.output;
    EXPECT_EQ(EventNames(ReadEvents(EventsPath(board)), "playback"), "prepare start xrun prepare start stop");
}

namespace
{
// The lengths aplay gives its underruns ("underrun!!! (at least 23.456 ms long)"), in ms.
std::vector<double> UnderrunLengths(const std::string& output)
{
    static const std::regex LINE(R"(underrun!!! \(at least ([0-9.]+) ms long\))");
    std::vector<double> lengths;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), LINE); it != std::sregex_iterator(); ++it)
    {
        lengths.push_back(std::stod((*it)[1].str()));
    }
    return lengths;
}
} // namespace

// aplay measures an underrun from the trigger time to now on CLOCK_MONOTONIC: the codec must say
// its timestamps are monotonic, and give an xrun's trigger time as a kernel device does (the
// period interrupt that found the buffer empty), not the last start.
TEST(VcodecTools, AplayMeasuresAStallsUnderrun)
{
    BoardDir board;
    board.Write(BoardOptions().Pcm(EventsField(board)));
    const std::string input = board.Dir() + "/input.wav";
    EXPECT_TRUE(WriteWav(input, MonoInput(NoiseWithoutZeros(2 * RATE, 9)))) << input;
    constexpr int STALL_MS = 30;
    constexpr double BUFFER_MS = 480.0 * 1000 / RATE; // what aplay has queued when it stops
    std::vector<std::string> environment = testsupport::ForeignProgramEnvironment();
    environment.push_back("ALSA_CONFIG_PATH=" + board.ConfigPath());
    testsupport::ChildProcess child(
        {"timeout", "-s", "KILL", "30", "aplay", "-D", "default", "--period-size=240", "--buffer-size=480", input},
        environment, testsupport::ChildProcess::Streams::STDOUT_AND_STDERR);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const pid_t aplay = stall::FirstChildOf(child.Pid());
    ASSERT_GT(aplay, 0);
    const judge::Disturbance stall = stall::StallProcess(aplay, STALL_MS);
    const std::string output = child.DrainOutput(30000);
    const double stallMs = static_cast<double>(stall.end - stall.begin) * 1000 / RATE;

    // aplay reports every xrun once, in order: the n-th length is the n-th xrun of the log. A busy
    // machine may add xruns of its own (a 10 ms buffer); the stall's is the one the codec declared
    // when aplay ran again.
    const std::vector<double> lengths = UnderrunLengths(output);
    std::vector<int64_t> xruns;
    for (const StreamEvent& event : ReadEvents(EventsPath(board)))
    {
        if (event.stream == "playback" && event.event == "xrun")
        {
            xruns.push_back(event.frame);
        }
    }
    ASSERT_EQ(lengths.size(), xruns.size()) << output;
    size_t stalled = 0;
    for (size_t i = 0; i < xruns.size(); ++i)
    {
        EXPECT_LT(lengths[i], 1000.0) << "not measured from the xrun: " << output;
        if (xruns[i] < stall.begin || xruns[i] > stall.end + RATE / 20)
        {
            continue;
        }
        ++stalled;
        // The buffer runs dry at most one buffer after the stop; aplay reports on waking.
        EXPECT_GE(lengths[i], stallMs - BUFFER_MS - 3) << output;
        EXPECT_LE(lengths[i], stallMs + 5) << output;
    }
    EXPECT_EQ(stalled, 1u) << output;
}

TEST(VcodecTools, ArecordHearsTheRampOnTheCodecTimeline)
{
    BoardDir board(BoardOptions().Pcm("\tmic \"ramp\"\n"));
    SetMicSwitches(board, true);
    const int64_t before = vboard::CodecNow();
    const WavRecording capture = Record(board, "ramp", 0.5);
    const int64_t after = vboard::CodecNow();
    ASSERT_TRUE(capture.ok);
    ASSERT_EQ(capture.samples.size(), static_cast<size_t>(RATE / 2));
    for (size_t i = 1; i < capture.samples.size(); ++i)
    {
        ASSERT_EQ(static_cast<uint16_t>(capture.samples[i] - capture.samples[i - 1]), 1)
            << "dropped, repeated or torn samples at " << i;
    }
    // The first sample names its codec frame modulo 65536: it was taken while arecord ran.
    const int64_t first = before + ((static_cast<uint16_t>(capture.samples[0]) - before) & 0xffff);
    EXPECT_LE(first + RATE / 2, after);
}

TEST(VcodecTools, ArecordHearsTheSineBitExactly)
{
    BoardDir board(BoardOptions().Pcm("\tmic \"sine\"\n\tmic_freq 440\n\tmic_level -12\n"));
    SetMicSwitches(board, true);
    const WavRecording capture = Record(board, "sine", 0.5);
    ASSERT_TRUE(capture.ok);
    ASSERT_EQ(capture.samples.size(), static_cast<size_t>(RATE / 2));
    // 440 Hz repeats every 1200 frames: find the phase, then every sample must match the formula.
    const double amplitude = 32767.0 * std::pow(10.0, -12.0 / 20.0);
    auto expected = [&](int64_t frame) {
        const double cycles = static_cast<double>((440 * frame) % RATE) / RATE;
        return static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * cycles)));
    };
    int64_t phase = -1;
    for (int64_t candidate = 0; candidate < 1200 && phase < 0; ++candidate)
    {
        bool same = true;
        for (int64_t i = 0; i < 200 && same; ++i)
        {
            same = capture.samples[static_cast<size_t>(i)] == expected(candidate + i);
        }
        phase = same ? candidate : -1;
    }
    ASSERT_GE(phase, 0) << "the capture is not the 440 Hz sine at -12 dBFS";
    for (size_t i = 0; i < capture.samples.size(); ++i)
    {
        ASSERT_EQ(capture.samples[i], expected(phase + static_cast<int64_t>(i))) << "at sample " << i;
    }
}

TEST(VcodecTools, ArecordHearsSilenceWhileTheMicSwitchesAreOff)
{
    BoardDir board(BoardOptions().Pcm("\tmic \"ramp\"\n"));
    SetMicSwitches(board, false);
    const WavRecording capture = Record(board, "mic off", 0.2);
    ASSERT_TRUE(capture.ok);
    ASSERT_EQ(capture.samples.size(), static_cast<size_t>(RATE / 5));
    EXPECT_EQ(std::count(capture.samples.begin(), capture.samples.end(), 0), RATE / 5);
}

TEST(VcodecTools, SpeakerTestToneReachesTheSink)
{
    BoardDir board;
    const ToolResult run = RunTool(board.ConfigPath(), {"speaker-test", "-D", "default", "-c", "1", "-r", "48000", "-t",
                                                        "sine", "-f", "440", "-l", "1", "-b", "200000", "-p", "50000"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const WavRecording sink = ReadWav(board.SinkPath());
    ASSERT_TRUE(sink.ok);
    // The tone: count its rising zero crossings over the part of the recording that sounds.
    const auto first = std::find_if(sink.samples.begin(), sink.samples.end(), [](int16_t v) { return v != 0; });
    const auto last = std::find_if(sink.samples.rbegin(), sink.samples.rend(), [](int16_t v) { return v != 0; }).base();
    ASSERT_LT(first, last) << "the sink holds only silence";
    const ptrdiff_t length = last - first;
    ASSERT_GT(length, RATE / 2);
    int crossings = 0;
    int16_t peak = 0;
    for (auto it = first + 1; it != last; ++it)
    {
        crossings += (*(it - 1) < 0 && *it >= 0) ? 1 : 0;
        peak = std::max<int16_t>(peak, *it);
    }
    const double hz = crossings * static_cast<double>(RATE) / static_cast<double>(length);
    EXPECT_NEAR(hz, 440.0, 10.0);
    EXPECT_GT(peak, 1000);
}

namespace
{
std::set<std::string> AlsabatTempFiles()
{
    std::set<std::string> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored))
    {
        if (entry.path().filename().string().rfind("bat.wav.", 0) == 0)
        {
            files.insert(entry.path().string());
        }
    }
    return files;
}

// alsabat records into /tmp/bat.wav.XXXXXX and leaves it there.
class AlsabatRun
{
public:
    AlsabatRun()
        : m_before(AlsabatTempFiles())
    {
    }
    ~AlsabatRun()
    {
        for (const std::string& file : AlsabatTempFiles())
        {
            if (m_before.count(file) == 0)
            {
                std::error_code ignored;
                std::filesystem::remove(file, ignored);
            }
        }
    }

    ToolResult Run(const BoardDir& board)
    {
        // LC_ALL=C: alsabat 1.2.8 returns a stale errno (ENOENT from its locale lookup) otherwise.
        return RunTool(board.ConfigPath(), {"alsabat", "-D", "default", "-c", "1", "-r", "48000"}, 60, {"LC_ALL=C"});
    }

private:
    std::set<std::string> m_before;
};
} // namespace

TEST(VcodecTools, AlsabatHearsItsToneThroughTheAcousticPath)
{
    AlsabatRun alsabat;
    BoardDir board(BoardOptions().Pcm("\tmic \"silence\"\n\tacoustic_delay 480\n"));
    SetMicSwitches(board, true);
    const ToolResult run = alsabat.Run(board);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("PASS"), std::string::npos) << run.output;

    // Without the acoustic path the microphone hears nothing, and alsabat says so.
    board.Write(BoardOptions().Pcm("\tmic \"silence\"\n"));
    const ToolResult silent = alsabat.Run(board);
    EXPECT_NE(silent.exitCode, 0) << silent.output;
}

TEST(VcodecTools, ArecordHearsTheMicFileLooped)
{
    BoardDir board;
    const std::vector<int16_t> loop = NoiseWithoutZeros(1000, 11);
    const std::string micFile = board.Dir() + "/mic.wav";
    EXPECT_TRUE(WriteWav(micFile, MonoInput(loop))) << micFile;
    board.Write(BoardOptions().Pcm("\tmic \"wav\"\n\tmic_file \"" + micFile + "\"\n"));
    SetMicSwitches(board, true);
    const WavRecording capture = Record(board, "wav", 0.2);
    ASSERT_TRUE(capture.ok);
    ASSERT_EQ(capture.samples.size(), static_cast<size_t>(RATE / 5));
    // The file repeats: the capture is the loop from some phase on, sample for sample. A value of
    // the noise can occur twice in the loop, so the phase is the one place where the first samples
    // of the capture match the loop as a whole window.
    const size_t window = 16;
    std::vector<size_t> phases;
    for (size_t start = 0; start < loop.size(); ++start)
    {
        bool matches = true;
        for (size_t i = 0; i < window && matches; ++i)
        {
            matches = capture.samples[i] == loop[(start + i) % loop.size()];
        }
        if (matches)
        {
            phases.push_back(start);
        }
    }
    ASSERT_EQ(phases.size(), 1U) << "the capture's first " << window << " samples are not one place in the loop";
    const size_t phase = phases.front();
    for (size_t i = 0; i < capture.samples.size(); ++i)
    {
        ASSERT_EQ(capture.samples[i], loop[(phase + i) % loop.size()]) << "at sample " << i;
    }
}
