/*
 * Runs the real program as a child process under ALSA configurations that offer it no usable
 * device, and judges it from outside by its output, its survival and the signal that ends it. Each
 * case writes its configuration into a temporary directory and points the child at it through the
 * environment. The checks follow in order: the error line, the silence after it, then the end on
 * SIGTERM.
 */
#include "support/ChildProcess.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

using testsupport::ChildProcess;

namespace
{
const std::string FAILURE_LINE = "Error starting sound driver.\r\n";

// A hard upper bound on every run: the program never ends by itself.
const std::vector<std::string> BOUNDED = {"timeout", "-s", "KILL", "30", LOOPCHECK_PROGRAM};

struct RunCase
{
    const char* name;
    const char* config; // ALSA configuration made of ALSA's own plugins; no control device "hw:0"
    std::vector<std::string> arguments;
};

void PrintTo(const RunCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProgramWithoutUsableDevice : public testing::TestWithParam<RunCase>
{
protected:
    void SetUp() override { m_dir = testsupport::MakeTempDir("program"); }

    void TearDown() override
    {
        // Ask politely first: timeout passes SIGTERM on, while the SIGKILL of the ChildProcess
        // destructor would reach only timeout itself.
        if (m_child && m_child->IsAlive())
        {
            (void)m_child->SignalAndWait(SIGTERM, 5000);
        }
        // The child goes first, since its configuration lies in the directory removed next.
        m_child.reset();
        testsupport::RemoveTree(m_dir);
    }

    ChildProcess& Start(const RunCase& c)
    {
        const std::string config = m_dir + "/asound.conf";
        testsupport::WriteTextFile(config, c.config);
        // BOUNDED ends with the program's path, so the arguments appended here go to the program
        // and not to timeout.
        std::vector<std::string> argv = BOUNDED;
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        m_child = std::make_unique<ChildProcess>(argv, std::vector<std::string> {"ALSA_CONFIG_PATH=" + config});
        return *m_child;
    }

    std::string m_dir;
    std::unique_ptr<ChildProcess> m_child;
};
} // namespace

TEST_P(ProgramWithoutUsableDevice, PrintsOneErrorLineStaysUpAndEndsOnSigterm)
{
    ChildProcess& program = Start(GetParam());

    EXPECT_EQ(FAILURE_LINE, program.ReadOutput(FAILURE_LINE.size(), 10000));
    // Nothing more within a second, and the program is still there.
    EXPECT_EQ(FAILURE_LINE, program.DrainOutput(1000));
    ASSERT_TRUE(program.IsAlive()) << "the program ended by itself";

    ASSERT_TRUE(program.SignalAndWait(SIGTERM, 5000));
    const int status = program.WaitStatus();
    // The direct child is timeout, and its wait status must show death by SIGTERM; an ordinary
    // exit, even with status 0, fails here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    // The expected text is still the one line, so nothing may be printed on the way out.
    EXPECT_EQ(FAILURE_LINE, program.DrainOutput(1000));
}

// The configurations differ in what is absent: a default PCM, the card it names, or the mixer
// beside a null PCM. The cases with arguments reuse two of them to show that arguments do not
// change the outcome.
INSTANTIATE_TEST_SUITE_P(Configs, ProgramWithoutUsableDevice,
                         testing::Values(RunCase {"no_default", "", {}},
                                         RunCase {"null_default_no_mixer", "pcm.!default { type null }\n", {}},
                                         RunCase {"missing_card", "pcm.!default { type hw card 31 device 0 }\n", {}},
                                         RunCase {"null_default_with_arguments",
                                                  "pcm.!default { type null }\n",
                                                  {"--help", "-v", "default", "hw:0"}},
                                         RunCase {"no_default_with_arguments", "", {"--device=null", "extra"}}));
