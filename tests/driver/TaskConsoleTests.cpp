// The tasks' console on a standard output that is a pipe already full, as a reader that comes
// late or never leaves it: what the reader sees once it reads, and a Close that does not wait for
// a reader for ever.

#include "HW/HWTaskConsole.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
// A pipe of one page, filled before the console opens on it as standard output.
class FullPipeConsole : public testing::Test
{
protected:
    void SetUp() override
    {
        int ends[2] = {-1, -1};
        ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
        m_read = ends[0];
        m_write = ends[1];
        ASSERT_GT(fcntl(m_write, F_SETPIPE_SZ, 4096), 0);
        ASSERT_EQ(0, fcntl(m_write, F_SETFL, O_NONBLOCK));
        while (write(m_write, "0", 1) == 1)
        {
            m_filler += '0';
        }
        // Blocking again: the console shares this description and writes as a program would.
        ASSERT_EQ(0, fcntl(m_write, F_SETFL, 0));

        (void)std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        ASSERT_EQ(STDOUT_FILENO, dup2(m_write, STDOUT_FILENO));
        m_console.Open();
        (void)dup2(saved, STDOUT_FILENO);
        (void)close(saved);
        ASSERT_TRUE(m_console.IsOpen());
    }

    void TearDown() override
    {
        m_console.Close();
        for (int descriptor : {m_read, m_write})
        {
            if (descriptor >= 0)
            {
                (void)close(descriptor);
            }
        }
    }

    // Lines from a thread that is the playback task, as the driver's task prints them.
    void PrintFromTask(int first, int last)
    {
        std::thread task([&] {
            m_console.EnterTask(CHWTaskConsole::TASK_WRITER_PLAYBACK);
            for (int line = first; line <= last; ++line)
            {
                m_console.Print("Recovery attempt: %d\r\n", line);
            }
        });
        task.join();
    }

    static std::string Lines(int first, int last)
    {
        std::string text;
        for (int line = first; line <= last; ++line)
        {
            text += "Recovery attempt: " + std::to_string(line) + "\r\n";
        }
        return text;
    }

    // Reads what the pipe holds now, or waits up to waitMs for more; the pipe's end when the
    // console and the test have closed their write ends.
    void Read(int waitMs)
    {
        pollfd readable {m_read, POLLIN, 0};
        char bytes[4096];
        while (poll(&readable, 1, waitMs) > 0)
        {
            const ssize_t got = read(m_read, bytes, sizeof(bytes));
            if (got <= 0)
            {
                return;
            }
            m_seen.append(bytes, static_cast<size_t>(got));
        }
    }

    // What the reader saw after the filler.
    std::string SeenAfterFiller() const
    {
        return m_seen.compare(0, m_filler.size(), m_filler) == 0 ? m_seen.substr(m_filler.size())
                                                                 : "(the filler is not all there)";
    }

    int m_read = -1;
    int m_write = -1;
    std::string m_filler;
    std::string m_seen;
    CHWTaskConsole m_console;
};
} // namespace

// The task prints 100 lines into a pipe nobody reads: its queue keeps the first ones and the rest
// are dropped. Read late, the pipe gives them whole and in order, then one line with the count of
// the others; the task's next line after that goes out as usual.
TEST_F(FullPipeConsole, ReadLateShowsTheQueuedLinesThenHowManyWereDropped)
{
    constexpr int PRINTED = 100;
    constexpr int KEPT = static_cast<int>(CHWTaskConsole::QUEUE_LINES);
    PrintFromTask(1, PRINTED);
    const std::string dropped = "loopcheck: " + std::to_string(PRINTED - KEPT) + " console lines dropped\r\n";
    const std::string expected = Lines(1, KEPT) + dropped;

    (void)testsupport::WaitUntil(
        [&] {
            Read(0);
            return m_seen.size() >= m_filler.size() + expected.size();
        },
        10000);
    EXPECT_EQ(expected, SeenAfterFiller());

    PrintFromTask(PRINTED + 1, PRINTED + 1);
    m_console.Close();
    (void)close(m_write);
    m_write = -1;
    Read(10000);
    EXPECT_EQ(expected + Lines(PRINTED + 1, PRINTED + 1), SeenAfterFiller());
}

// Close with a line queued behind a full pipe nobody reads: it gives up on the line and returns,
// and the pipe holds what it held.
TEST_F(FullPipeConsole, CloseReturnsWhenNobodyReads)
{
    PrintFromTask(1, 1);
    std::future<void> closed = std::async(std::launch::async, [&] { m_console.Close(); });
    if (closed.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    {
        std::fprintf(stderr, "Close hangs on a full pipe\n");
        std::_Exit(1);
    }
    EXPECT_FALSE(m_console.IsOpen());
    (void)close(m_write);
    m_write = -1;
    Read(10000);
    EXPECT_EQ("", SeenAfterFiller());
}
