// loopcheck-measure device, the real binary on virtual boards: the figures against the board's
// own model (its crystal, its pointer's step), and the faults a board engineer must see.

#include "measure/MeasureRun.h"

#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

using measuretest::MeasureRun;
using measuretest::RunMeasure;
using testsupport::BoardDir;
using testsupport::BoardOptions;

namespace
{
const char* const STREAMS[] = {"playback", "capture"};

struct CodecCase
{
    const char* codec;
    int64_t ppm;         // the board's clock_ppm (its default for the model)
    int64_t pointerStep; // position_step: a period, or a frame
};

void PrintTo(const CodecCase& c, std::ostream* out)
{
    *out << c.codec;
}

class DeviceOnCodec : public testing::TestWithParam<CodecCase>
{
};

// xruns may come from the host, which stalls real-time threads now and then for longer than the
// 10 ms buffer: those the board logged before the tasks left must be the ones reported, and only
// they may fail the run.
void ExpectXrunsAsLogged(const MeasureRun& run, const std::string& eventLog, int64_t ppm, size_t& logged)
{
    logged = 0;
    const int64_t stoppedNs = run.json.at("details").at("run").at("stopped_ns").get<int64_t>();
    for (const char* stream : STREAMS)
    {
        const size_t expected = measuretest::XrunsUntil(eventLog, stream, stoppedNs, ppm);
        EXPECT_EQ(static_cast<double>(expected), run.Value(std::string(stream) + ".xruns")) << stream << "\n"
                                                                                            << run.output;
        logged += expected;
    }
}
} // namespace

TEST_P(DeviceOnCodec, MeasuresTheBoardsCrystalPointerMixerAndLatency)
{
    const CodecCase& c = GetParam();
    const std::string scratch = testsupport::MakeTempDir("measure-device");
    const std::string eventLog = scratch + "/events";
    BoardDir board(BoardOptions().Codec(c.codec).Events(eventLog));

    const MeasureRun run = RunMeasure(board, {"device", "-s", "2"});
    ASSERT_TRUE(run.json.is_object()) << run.output;

    size_t xruns = 0;
    ExpectXrunsAsLogged(run, eventLog, c.ppm, xruns);
    EXPECT_EQ(xruns == 0 ? 0 : 1, run.exitStatus) << run.output;
    for (const std::string& key : run.FailedKeys())
    {
        EXPECT_NE(std::string::npos, key.find(".xruns")) << key << " failed\n" << run.output;
    }

    const nlohmann::json& details = run.json.at("details");
    for (const char* stream : STREAMS)
    {
        // The crystal's true rate within the bound the program gives it.
        const double ppm = details.at(stream).at("rate_ppm").get<double>();
        const double bound = details.at(stream).at("rate_bound_ppm").get<double>();
        EXPECT_LE(std::fabs(ppm - static_cast<double>(c.ppm)), bound) << stream << " at " << ppm << " +- " << bound;
        EXPECT_LT(bound, 100.0) << stream << ": the run cannot tell the threshold";
        EXPECT_EQ(static_cast<double>(c.pointerStep), run.Value(std::string(stream) + ".pointer_step_min_frames"))
            << stream;
    }
    for (const char* control : {"mixer.pcm", "mixer.pga", "mixer.left_pga_mixer_mic3r", "mixer.right_pga_mixer_mic3r"})
    {
        EXPECT_EQ("pass", run.Result(control)) << control << "\n" << run.output;
    }
    EXPECT_EQ(960, details.at("loopback").at("offset_frames"));
    EXPECT_EQ(true, details.at("loopback").at("linked"));
    EXPECT_EQ("pass", run.Result("loopback.latency_frames"));
    testsupport::RemoveTree(scratch);
}

INSTANTIATE_TEST_SUITE_P(Codecs, DeviceOnCodec, testing::Values(CodecCase {"real", 30, 240}, CodecCase {"ideal", 0, 1}),
                         [](const testing::TestParamInfo<CodecCase>& param) { return std::string(param.param.codec); });

namespace
{
struct FaultCase
{
    const char* name;
    const char* pcm;
    const char* ctl;
    std::vector<std::string> failed; // the figures that must fail, in the report's order
    const char* verdict;             // the verdict line's start
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class DeviceWithFault : public testing::TestWithParam<FaultCase>
{
};
} // namespace

// A board at fault exits 1 and names what failed; the rest of the report stands.
TEST_P(DeviceWithFault, FailsNamingTheFault)
{
    const FaultCase& c = GetParam();
    const std::string scratch = testsupport::MakeTempDir("measure-fault");
    const std::string eventLog = scratch + "/events";
    BoardDir board(BoardOptions().Codec("ideal").Events(eventLog).Pcm(c.pcm).Ctl(c.ctl));

    const MeasureRun run = RunMeasure(board, {"device", "-s", "2"});
    EXPECT_EQ(1, run.exitStatus) << run.output;
    ASSERT_TRUE(run.json.is_object()) << run.output;
    EXPECT_EQ(c.failed, run.FailedKeys()) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(c.verdict)) << run.output;
    if (run.Figure("playback.xruns") != nullptr)
    {
        size_t xruns = 0;
        ExpectXrunsAsLogged(run, eventLog, 0, xruns);
        EXPECT_GE(xruns, 2U) << "the injected xrun stops both linked streams";
    }
    testsupport::RemoveTree(scratch);
}

INSTANTIATE_TEST_SUITE_P(Faults, DeviceWithFault,
                         testing::Values(FaultCase {"missing_control",
                                                    "",
                                                    "missing \"PGA\"\n",
                                                    {"mixer.pga", "streams"},
                                                    "loopcheck-measure device: FAIL: mixer PGA, streams\n"},
                                         FaultCase {"xrun",
                                                    "playback_xrun_ms 600\n",
                                                    "",
                                                    {"playback.xruns", "capture.xruns"},
                                                    "loopcheck-measure device: FAIL: playback xruns, capture xruns\n"}),
                         [](const testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

namespace
{
struct CannotRunCase
{
    const char* name;
    std::vector<std::string> arguments;
    const char* pcmConfig;            // an asound.conf of ALSA's own plugins, else the board
    std::vector<std::string> wrapper; // in front of the program
    const char* message;              // what standard error must say
};

void PrintTo(const CannotRunCase& c, std::ostream* out)
{
    *out << c.name;
}

class CommandCannotRun : public testing::TestWithParam<CannotRunCase>
{
};
} // namespace

// Exit 2 with a line naming what failed, before anything is measured.
TEST_P(CommandCannotRun, ExitsTwoNamingWhatFailed)
{
    const CannotRunCase& c = GetParam();
    BoardDir board(BoardOptions().Codec("ideal"));
    if (c.pcmConfig[0] != '\0')
    {
        testsupport::WriteTextFile(board.ConfigPath(), c.pcmConfig);
    }
    const MeasureRun run = RunMeasure(board, c.arguments, false, c.wrapper);
    EXPECT_EQ(2, run.exitStatus) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(c.message)) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandCannotRun,
    testing::Values(
        CannotRunCase {"unknown_option", {"device", "--cable"}, "", {}, "device: unknown option '--cable'"},
        // The tone's thresholds are path's and analyse's: device plays no tone.
        CannotRunCase {
            "tone_threshold", {"device", "--max-thdn", "-50"}, "", {}, "device: unknown option '--max-thdn'"},
        CannotRunCase {"bad_rate_tolerance",
                       {"device", "--rate-tolerance", "fast"},
                       "",
                       {},
                       "device: option '--rate-tolerance' needs a number from 0 to 100, not 'fast'"},
        CannotRunCase {"bad_tone_threshold",
                       {"path", "--max-glitches", "-1"},
                       "",
                       {},
                       "path: option '--max-glitches' needs a whole number of 0 or more, not '-1'"},
        CannotRunCase {
            "bad_seconds", {"path", "-s", "soon"}, "", {}, "path: option '--seconds' needs a time in seconds"},
        CannotRunCase {"no_default_device",
                       {"device", "-s", "1"},
                       "ctl.hw { type hw card 99 }\n",
                       {},
                       "device: cannot set up PCM \"default\" and mixer \"hw:0\": Unable to open playback device"},
        // Without CAP_SYS_NICE (gone from the bounding and inheritable sets, so root loses it at
        // exec) and with RLIMIT_RTPRIO 0, no SCHED_FIFO task can be created.
        CannotRunCase {"no_real_time",
                       {"device", "-s", "1"},
                       "",
                       {"prlimit", "--rtprio=0", "setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice", "--"},
                       "needs root or CAP_SYS_NICE"}),
    [](const testing::TestParamInfo<CannotRunCase>& param) { return std::string(param.param.name); });
