/*
 * Runs Initialize and Cleanup on driver objects local to each test, under ALSA configurations
 * written to a temporary directory, and compares return codes and open descriptor counts. The
 * configurations stop Initialize at different depths: at the playback device, or after both
 * streams are open, at the mixer. A test selects its configuration first, takes a baseline count,
 * and only then constructs a driver, so that whatever the driver opens shows up as a difference
 * from that baseline.
 */
#include "HW/HWSoundDriver.h"

#include "driver/DriverTestAccess.h"
#include "support/Board.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using Access = CHWSoundDriverTestAccess;

namespace
{
// ALSA configurations made of ALSA's own plugins only; none has a control device "hw:0".
const char* const NO_DEFAULT_CONFIG = "";
const char* const NULL_DEFAULT_CONFIG = "pcm.!default { type null }\n";
const char* const MISSING_CARD_CONFIG = "pcm.!default { type hw card 31 device 0 }\n";

// Counts the entries of /proc/self/fd, which include ".", ".." and the descriptor that opendir
// itself holds. With only 0, 1 and 2 open the result is 6, so the number is useful only when
// compared with another count taken the same way. Returns -1 when the directory cannot be opened.
int OpenDescriptorCount()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
    {
        return -1;
    }
    while (readdir(dir) != nullptr)
    {
        ++count;
    }
    (void)closedir(dir);
    return count;
}

class DriverLifecycle : public testing::Test
{
protected:
    void SetUp() override
    {
        // Descriptor 0 must be open, so that closing it by mistake changes the count.
        if (fcntl(STDIN_FILENO, F_GETFD) < 0)
        {
            // open returns the lowest free descriptor, so with 0 closed it has to return 0.
            ASSERT_EQ(STDIN_FILENO, open("/dev/null", O_RDONLY));
        }
        m_dir = testsupport::MakeTempDir("driver");
    }

    void TearDown() override { testsupport::RemoveTree(m_dir); }

    // Must run before Initialize, which opens the devices that this text defines.
    void UseConfig(const std::string& text)
    {
        const std::string path = m_dir + "/asound.conf";
        testsupport::WriteTextFile(path, text);
        testsupport::UseAlsaConfig(path);
    }

    std::string m_dir;
};

struct ConfigCase
{
    const char* name;
    const char* config;
    uint8_t expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// place of its raw bytes.
void PrintTo(const ConfigCase& c, std::ostream* out)
{
    *out << c.name;
}

class DriverInitializeFailure : public DriverLifecycle, public testing::WithParamInterface<ConfigCase>
{
};
} // namespace

TEST_P(DriverInitializeFailure, RetriesAndCleanupsLeaveNoDescriptorBehind)
{
    UseConfig(GetParam().config);
    const int start = OpenDescriptorCount();
    CHWSoundDriver driver;

    EXPECT_EQ(GetParam().expected, driver.Initialize());
    // Retries are compared with this count and not with the baseline, because a failed Initialize
    // may keep streams open until Cleanup, as it does when only the mixer is missing. A retry that
    // opened new streams without releasing the old ones would raise the count each time round.
    const int afterFirst = OpenDescriptorCount();
    for (int retry = 0; retry < 3; ++retry)
    {
        EXPECT_EQ(GetParam().expected, driver.Initialize());
        EXPECT_EQ(afterFirst, OpenDescriptorCount()) << "retry " << retry;
    }

    driver.Cleanup();
    EXPECT_EQ(start, OpenDescriptorCount());
    // A second Cleanup must find nothing left to close; closing a descriptor number again could
    // hit one that belongs to somebody else, and the count would then fall below the baseline.
    driver.Cleanup();
    EXPECT_EQ(start, OpenDescriptorCount());
    EXPECT_EQ(nullptr, Access::PlaybackStream(driver));
    EXPECT_EQ(nullptr, Access::CaptureStream(driver));
    EXPECT_EQ(nullptr, Access::Mixer(driver));
}

INSTANTIATE_TEST_SUITE_P(Configs, DriverInitializeFailure,
                         testing::Values(ConfigCase {"no_default", NO_DEFAULT_CONFIG,
                                                     CHWSoundDriver::ERROR_CODE_UNABLE_TO_OPEN_PLAYBACK_DEVICE},
                                         ConfigCase {"missing_card", MISSING_CARD_CONFIG,
                                                     CHWSoundDriver::ERROR_CODE_UNABLE_TO_OPEN_PLAYBACK_DEVICE},
                                         ConfigCase {"null_default", NULL_DEFAULT_CONFIG,
                                                     CHWSoundDriver::ERROR_CODE_UNABLE_TO_ATTACH_MIXER}));

// Looks at the streams that a failed Initialize leaves open. The null plugin accepts the stream
// set-up but offers no mixer control device, so the failure comes late enough for both handles to
// be examined.
TEST_F(DriverLifecycle, NullDefaultOpensAndSetsUpBothStreamsThenFailsAtTheMixer)
{
    UseConfig(NULL_DEFAULT_CONFIG);
    CHWSoundDriver driver;
    // 24 is the code whose text is "Unable to attach mixer"; any earlier code would mean that a
    // stream was not set up.
    ASSERT_EQ(24, driver.Initialize());

    const struct
    {
        snd_pcm_t* handle;
        snd_pcm_stream_t stream;
    } streams[] = {{Access::PlaybackStream(driver), SND_PCM_STREAM_PLAYBACK},
                   {Access::CaptureStream(driver), SND_PCM_STREAM_CAPTURE}};
    for (const auto& s : streams)
    {
        ASSERT_NE(nullptr, s.handle);
        EXPECT_EQ(s.stream, snd_pcm_stream(s.handle));
        // Setting the hardware parameters leaves a stream prepared; a different state here would
        // mean that it had been started or had lost its set-up.
        EXPECT_EQ(SND_PCM_STATE_PREPARED, snd_pcm_state(s.handle));

        snd_pcm_hw_params_t* params = nullptr;
        snd_pcm_hw_params_alloca(&params);
        ASSERT_EQ(0, snd_pcm_hw_params_current(s.handle, params));
        snd_pcm_access_t access {};
        snd_pcm_format_t format {};
        unsigned int rate = 0;
        unsigned int channels = 0;
        snd_pcm_uframes_t period = 0;
        snd_pcm_uframes_t buffer = 0;
        int dir = 0;
        EXPECT_EQ(0, snd_pcm_hw_params_get_access(params, &access));
        EXPECT_EQ(SND_PCM_ACCESS_RW_INTERLEAVED, access);
        EXPECT_EQ(0, snd_pcm_hw_params_get_format(params, &format));
        EXPECT_EQ(SND_PCM_FORMAT_S16_LE, format);
        EXPECT_EQ(0, snd_pcm_hw_params_get_rate(params, &rate, &dir));
        EXPECT_EQ(48000U, rate);
        EXPECT_EQ(0, snd_pcm_hw_params_get_channels(params, &channels));
        EXPECT_EQ(1U, channels);
        EXPECT_EQ(0, snd_pcm_hw_params_get_period_size(params, &period, &dir));
        // 240 frames at 48000 per second are 5 ms; the buffer of 480 frames checked below holds
        // two such periods, 10 ms.
        EXPECT_EQ(240U, period);
        EXPECT_EQ(0, snd_pcm_hw_params_get_buffer_size(params, &buffer));
        EXPECT_EQ(480U, buffer);
    }
    driver.Cleanup();
}

TEST_F(DriverLifecycle, CleanupWithoutInitializeClosesNothing)
{
    UseConfig(NULL_DEFAULT_CONFIG);
    const int start = OpenDescriptorCount();
    {
        // The inner scope ends the driver's life before the count is taken, so a descriptor closed
        // by the destructor would be noticed too.
        CHWSoundDriver driver;
        driver.Cleanup();
        driver.Cleanup();
    }
    EXPECT_EQ(start, OpenDescriptorCount());
    EXPECT_GE(fcntl(STDIN_FILENO, F_GETFD), 0) << "standard input was closed";
}
