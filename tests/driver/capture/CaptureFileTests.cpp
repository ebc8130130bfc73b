#include "driver/DriverOnBoard.h"
#include "driver/DriverTestAccess.h"
#include "driver/capture/CaptureChecks.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include "codec_state.h"
#include "vboard/pcm/codec_clock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using Access = CHWSoundDriverTestAccess;
using namespace capturetest;
using testsupport::WaitUntil;

namespace
{

// Bytes of the capture file from the start, cut to whole records.
std::vector<uint16_t> WholeRecords(std::vector<uint16_t> samples)
{
    samples.resize(samples.size() / PERIOD * PERIOD);
    return samples;
}

class CaptureFile : public DriverOnBoard
{
protected:
    void SetUp() override
    {
        // Every test starts with no capture file in the private /home.
        (void)unlink(CAPTURE_FILE);
        (void)rmdir(CAPTURE_FILE);
    }

    bool WaitForRecords(size_t records, int timeoutMs = 5000)
    {
        return WaitUntil([&] { return FileSize(CAPTURE_FILE) >= static_cast<off_t>(records * RECORD_BYTES); },
                         timeoutMs);
    }

    // Waits until the codec clock has moved on by `periods` periods: the capture stream has
    // delivered that many blocks to the task in the meantime.
    static void WaitForPeriods(size_t periods)
    {
        const int64_t until = vboard::CodecNow() + static_cast<int64_t>(periods * PERIOD);
        (void)WaitUntil([&] { return vboard::CodecNow() >= until; }, 10000);
    }

    void ExpectRampRecords(const std::vector<uint16_t>& samples) const
    {
        EXPECT_EQ(0U, samples.size() % PERIOD) << "the file is not on the 480-byte record grid";
        const RecordCheck check = CheckRampRecords(samples);
        EXPECT_EQ(0U, check.tornRecords) << check.firstTorn;
        // A block is lost where the capture stream broke (an overrun when the machine held the
        // task off for longer than the buffer, a suspend, a start after the first), one stretch
        // each, or where the file was busy: a handful at most besides the breaks the codec logged.
        const judge::StreamEventLog log = StreamEvents();
        const size_t starts = log.Count("capture", "start");
        const size_t breaks =
            log.Count("capture", "xrun") + log.Count("capture", "suspend") + (starts > 0 ? starts - 1 : 0);
        EXPECT_LE(check.gaps * 10, check.records + breaks * 10)
            << check.gaps << " gaps in " << check.records << " records, " << breaks << " breaks of the stream";
    }
};
} // namespace

TEST_F(CaptureFile, RecordsTheMicInWholeRecordsKeepsItOnASecondStartAndClosesOnStop)
{
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic()));
    ASSERT_TRUE(Driver().StartCaptureTask());
    struct stat info
    {
    };
    ASSERT_EQ(0, stat(CAPTURE_FILE, &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0600U, info.st_mode & 07777U);
    ASSERT_TRUE(WaitForRecords(40)) << "nothing recorded";

    // A second start while the file is open: nothing opened, nothing emptied.
    const std::vector<uint16_t> before = WholeRecords(ReadSamples(CAPTURE_FILE));
    EXPECT_FALSE(Driver().StartCaptureTask());
    ASSERT_TRUE(WaitForRecords(before.size() / PERIOD + 40)) << "the file stopped growing after a second start";

    EXPECT_TRUE(Driver().StopMicCapture());
    const off_t stoppedAt = FileSize(CAPTURE_FILE);
    WaitForPeriods(20);
    EXPECT_EQ(stoppedAt, FileSize(CAPTURE_FILE)) << "the file grows after StopMicCapture";
    EXPECT_FALSE(Driver().StopMicCapture()) << "a second stop found a file to close";
    EXPECT_TRUE(Access::CaptureActive(Driver()));

    const std::vector<uint16_t> all = ReadSamples(CAPTURE_FILE);
    ASSERT_GE(all.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), all.begin())) << "the start of the file was rewritten";
    ExpectRampRecords(all);
}

TEST_F(CaptureFile, RecordsWithStandardInputClosed)
{
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic()));
    // Descriptor 0 free: the capture file is the next descriptor opened.
    const int savedStdin = dup(STDIN_FILENO);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(0, close(STDIN_FILENO));
    const bool started = Driver().StartCaptureTask();
    const int32_t descriptor = Access::CaptureFileDescriptor(Driver());
    const bool recorded = WaitForRecords(20);
    const bool stopped = Driver().StopMicCapture();
    ASSERT_EQ(STDIN_FILENO, dup2(savedStdin, STDIN_FILENO));
    (void)close(savedStdin);

    EXPECT_TRUE(started);
    EXPECT_GT(descriptor, 0);
    EXPECT_TRUE(recorded) << "nothing recorded with standard input closed";
    EXPECT_TRUE(stopped);
    ExpectRampRecords(ReadSamples(CAPTURE_FILE));
}

TEST_F(CaptureFile, ARecordTheFileRefusesInPartIsCutOff)
{
    // No speaker recording: the file size limit is the process's and would cut the sink too.
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic().Pcm("sink \"\"\n")));
    ASSERT_FALSE(testsupport::FileExists(Board().SinkPath()));

    // The limit lies 100 bytes into the eleventh record: the kernel takes 100 bytes of it, then
    // refuses the rest with EFBIG (SIGXFSZ ignored).
    const size_t records = 10;
    rlimit saved {};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    rlimit limited = saved;
    limited.rlim_cur = records * RECORD_BYTES + 100;
    const sighandler_t savedHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));

    const bool started = Driver().StartCaptureTask();
    const bool recorded = WaitForRecords(records);
    // Several blocks meet the limit in the meantime.
    WaitForPeriods(10);
    const bool stopped = Driver().StopMicCapture();
    (void)setrlimit(RLIMIT_FSIZE, &saved);
    (void)signal(SIGXFSZ, savedHandler);

    EXPECT_TRUE(started);
    EXPECT_TRUE(recorded);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(static_cast<off_t>(records * RECORD_BYTES), FileSize(CAPTURE_FILE));
    ExpectRampRecords(ReadSamples(CAPTURE_FILE));
}

namespace
{
struct UncreatableCase
{
    const char* name;
    // Makes /home/capture.dat impossible to create; true on success.
    bool (*block)();
    void (*unblock)();
};

void PrintTo(const UncreatableCase& c, std::ostream* out)
{
    *out << c.name;
}

class UncreatableCaptureFile : public CaptureFile, public testing::WithParamInterface<UncreatableCase>
{
protected:
    void TearDown() override
    {
        GetParam().unblock();
        CaptureFile::TearDown();
    }
};

// Gives up (or takes back) this thread's CAP_DAC_OVERRIDE, root's right to write where the
// permission bits say no. The kernel keeps capabilities per thread: the rest of the process keeps it.
bool SetDacOverride(bool on)
{
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (syscall(SYS_capget, &header, data) != 0)
    {
        return false;
    }
    const uint32_t bit = CAP_TO_MASK(CAP_DAC_OVERRIDE);
    uint32_t& effective = data[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective;
    effective = on ? (effective | bit) : (effective & ~bit);
    return syscall(SYS_capset, &header, data) == 0;
}

const UncreatableCase UNCREATABLE_CASES[] = {
    {"read_only_home", [] { return mount("tmpfs", "/home", "tmpfs", MS_RDONLY, "mode=0755") == 0; },
     [] { (void)umount2("/home", MNT_DETACH); }},
    {"directory_in_the_way", [] { return mkdir(CAPTURE_FILE, 0755) == 0; }, [] { (void)rmdir(CAPTURE_FILE); }},
    // /home without write permission, for a user who is not root.
    {"home_not_writable", [] { return chmod("/home", 0555) == 0 && SetDacOverride(false); },
     [] {
         (void)SetDacOverride(true);
         (void)chmod("/home", 0755);
     }},
};
} // namespace

TEST_P(UncreatableCaptureFile, StartReturnsFalseWithTheTaskRunning)
{
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic()));
    ASSERT_TRUE(GetParam().block());
    const std::set<pid_t> before = ThreadIds();

    EXPECT_FALSE(Driver().StartCaptureTask());
    EXPECT_TRUE(Access::CaptureActive(Driver()));
    EXPECT_LE(Access::CaptureFileDescriptor(Driver()), 0);

    // The task got through its set-up (mic switched on) and goes on running: it drops the blocks.
    vboard::CodecState* state = nullptr;
    ASSERT_EQ(0, vboard::CodecState::Open(Board().StatePath().c_str(), &state));
    EXPECT_TRUE(WaitUntil([&] { return state->MicEnabled(); }, 5000)) << "the capture task did not set up";
    vboard::CodecState::Close(state);
    WaitForPeriods(10);
    std::set<pid_t> added;
    for (pid_t id : ThreadIds())
    {
        if (before.count(id) == 0)
        {
            added.insert(id);
        }
    }
    EXPECT_EQ(1U, added.size()) << "the capture task is not running";

    EXPECT_FALSE(Driver().StopMicCapture());
    struct stat info
    {
    };
    EXPECT_FALSE(stat(CAPTURE_FILE, &info) == 0 && S_ISREG(info.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Cases, UncreatableCaptureFile, testing::ValuesIn(UNCREATABLE_CASES),
                         [](const testing::TestParamInfo<UncreatableCase>& param) { return param.param.name; });

namespace
{
// CPU time one thread of this process has used so far, in clock ticks; -1 once it is gone.
long ThreadCpuTicks(pid_t thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
    {
        return -1;
    }
    // After the name: state (field 3) ... utime (14) and stime (15).
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skipped;
    for (int number = 3; number < 14; ++number)
    {
        fields >> skipped;
    }
    long utime = 0;
    long stime = 0;
    return (fields >> utime >> stime) ? utime + stime : -1;
}
} // namespace

// The capture task with no sink (the recording stopped) meets a suspend the hardware does not come
// back from, and libasound's resume answers success all the same. The task must see the stream
// still suspended and prepare it, once, rather than resume it again and again at priority 80;
// the stream runs again, and the next recording hears the microphone.
TEST_F(CaptureFile, SuspendThatDoesNotResumeIsPreparedOnceWhileNothingIsRecorded)
{
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic().Pcm("capture_suspend_ms 300\nresume \"fail\"\n")));
    ASSERT_TRUE(Driver().StartCaptureTask());
    ASSERT_TRUE(Driver().StopMicCapture());

    judge::StreamEventLog log;
    const bool restarted = WaitUntil(
        [&] {
            log = StreamEvents();
            int64_t suspendedAt = -1;
            for (const judge::StreamEvent& event : log.events)
            {
                if (event.stream != "capture")
                {
                    continue;
                }
                suspendedAt = event.event == "suspend" ? event.frame : suspendedAt;
                if (suspendedAt >= 0 && event.event == "start" && event.frame >= suspendedAt)
                {
                    return true;
                }
            }
            return false;
        },
        10000);
    ASSERT_TRUE(restarted) << "the capture stream was not started again after the suspend; "
                           << log.Count("capture", "resume-fail") << " failed resumes";
    EXPECT_EQ(1U, log.Count("capture", "resume-fail"));
    EXPECT_EQ(1U, log.Count("capture", "suspend"));

    ASSERT_TRUE(Driver().StartCaptureTask());
    ASSERT_TRUE(WaitForRecords(40)) << "nothing recorded after the suspend";
    ExpectRampRecords(ReadSamples(CAPTURE_FILE));
    EXPECT_EQ("", Console().Text());
}

// The microphone goes away under the recording, as an unplugged codec does: the capture task ends
// for a stream it cannot recover, quietly and without spinning at real-time priority, and the
// file keeps the whole records captured before.
TEST_F(CaptureFile, DeviceGoneEndsTheTaskUnableToRecoverWithoutSpinning)
{
    ASSERT_EQ(0, StartBoard(testsupport::BoardOptions().RampMic().Pcm("capture_dead_ms 300\n")));
    const std::set<pid_t> before = ThreadIds();
    ASSERT_TRUE(Driver().StartCaptureTask());
    pid_t task = 0;
    for (pid_t id : ThreadIds())
    {
        task = before.count(id) == 0 ? id : task;
    }
    ASSERT_NE(0, task) << "no capture task";

    // Its CPU time is read until the thread is gone: a task that ended has left the process.
    long ticks = 0;
    const bool ended = WaitUntil(
        [&] {
            const long now = ThreadCpuTicks(task);
            ticks = now >= 0 ? now : ticks;
            return now < 0;
        },
        10000);
    ASSERT_TRUE(ended) << "the capture task is still there after the device went; end cause "
                       << static_cast<int>(Access::CaptureEndCause(Driver()));
    EXPECT_EQ(CHWSoundDriver::ERROR_CODE_UNABLE_TO_RECOVER, Access::CaptureEndCause(Driver()));
    EXPECT_EQ(1U, StreamEvents().Count("capture", "dead"));
    // A third of a second of blocking reads costs a few ms; a task spinning on the dead stream
    // at priority 80 would burn its core.
    EXPECT_LT(ticks * 1000 / sysconf(_SC_CLK_TCK), 100) << ticks << " ticks of CPU time";
    EXPECT_EQ("", Console().Text());

    // The records before the unplug are all there, whole, and the file is still closed as usual.
    EXPECT_TRUE(Driver().StopMicCapture());
    const std::vector<uint16_t> samples = ReadSamples(CAPTURE_FILE);
    EXPECT_GE(samples.size(), 20 * PERIOD) << "hardly anything recorded before the unplug";
    ExpectRampRecords(samples);
}
