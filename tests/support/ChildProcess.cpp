/*
 * Starts a program with fork and exec and reads its output through a pipe, with a deadline on each
 * wait. What ReadOutput takes from the pipe piles up in m_output, so the text it returns covers
 * the whole life of the object. An m_stdout of -1 means the reading end is closed. m_reaped means
 * that IsAlive has collected the exit status with waitpid; the methods that wait or signal depend
 * on it, since the process id may then belong to another process.
 */
#include "support/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport
{
namespace
{
using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative timeout makes poll wait without limit. Fractions are cut off:
// 0.4 ms left counts as 0.
int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}
} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, Streams streams)
{
    // With O_CLOEXEC both ends close at exec, while the copies dup2 makes stay open; the program
    // keeps only its standard streams.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        throw std::runtime_error("pipe2");
    }
    // Writable copies, made before the fork: putenv keeps the pointer it is given, so the strings
    // must last until exec.
    std::vector<std::string> envCopy = env;
    std::vector<std::string> argvCopy = argv;
    m_pid = fork();
    if (m_pid < 0)
    {
        throw std::runtime_error("fork");
    }
    if (m_pid == 0)
    {
        (void)dup2(pipeFds[1], STDOUT_FILENO);
        if (streams == Streams::STDOUT_AND_STDERR)
        {
            (void)dup2(pipeFds[1], STDERR_FILENO);
        }
        for (std::string& entry : envCopy)
        {
            (void)putenv(entry.data());
        }
        std::vector<char*> args;
        for (std::string& arg : argvCopy)
        {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when exec fails. _exit leaves the parent's exit handlers and copied stdio
        // buffers alone; 127 is the shell's status for a command not found.
        _exit(127);
    }
    (void)close(pipeFds[1]);
    m_stdout = pipeFds[0];
}

ChildProcess::~ChildProcess()
{
    // SIGKILL cannot be caught or ignored, so the blocking waitpid does not depend on the
    // program's cooperation.
    if (!m_reaped && m_pid > 0)
    {
        (void)kill(m_pid, SIGKILL);
        (void)waitpid(m_pid, &m_status, 0);
    }
    if (m_stdout >= 0)
    {
        (void)close(m_stdout);
    }
}

const std::string& ChildProcess::ReadOutput(size_t minBytes, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The size is tested first, so text already read can satisfy the call without a poll. A chunk
    // may carry m_output past minBytes.
    while (m_stdout >= 0 && m_output.size() < minBytes)
    {
        pollfd pfd {m_stdout, POLLIN, 0};
        const int ready = poll(&pfd, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
        {
            continue;
        }
        if (ready <= 0)
        {
            break;
        }
        char chunk[4096];
        const ssize_t got = read(m_stdout, chunk, sizeof(chunk));
        // End of file or a read error closes the pipe, and later calls return at once with what
        // was collected.
        if (got <= 0)
        {
            (void)close(m_stdout);
            m_stdout = -1;
            break;
        }
        m_output.append(chunk, static_cast<size_t>(got));
    }
    return m_output;
}

const std::string& ChildProcess::DrainOutput(int timeoutMs)
{
    // No string reaches this size, so only the timeout, end of file or an error ends the reading.
    return ReadOutput(static_cast<size_t>(-1), timeoutMs);
}

bool ChildProcess::SetOutputPipeSize(int bytes)
{
    return m_stdout >= 0 && fcntl(m_stdout, F_SETPIPE_SZ, bytes) >= bytes;
}

size_t ChildProcess::UnreadOutputBytes() const
{
    int unread = 0;
    return m_stdout >= 0 && ioctl(m_stdout, FIONREAD, &unread) == 0 && unread > 0 ? static_cast<size_t>(unread) : 0;
}

void ChildProcess::CloseOutput()
{
    if (m_stdout >= 0)
    {
        (void)close(m_stdout);
        m_stdout = -1;
    }
}

bool ChildProcess::IsAlive()
{
    if (m_reaped)
    {
        return false;
    }
    const pid_t done = waitpid(m_pid, &m_status, WNOHANG);
    if (done == m_pid)
    {
        m_reaped = true;
    }
    return !m_reaped;
}

bool ChildProcess::ReapWithin(int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The process is checked before the clock, so even a timeout of 0 notices one that has already
    // ended.
    while (IsAlive())
    {
        if (RemainingMs(deadline) == 0)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool ChildProcess::SignalAndWait(int signalNumber, int timeoutMs)
{
    if (!m_reaped)
    {
        (void)kill(m_pid, signalNumber);
    }
    return ReapWithin(timeoutMs);
}

std::vector<std::string> ForeignProgramEnvironment()
{
    std::vector<std::string> env;
#ifdef LOOPCHECK_SANITIZER_RUNTIME
    env.push_back(std::string("LD_PRELOAD=") + LOOPCHECK_SANITIZER_RUNTIME);
#endif
#ifdef __SANITIZE_ADDRESS__
    // alsa-utils and libasound keep no frame pointers: the fast unwinder's allocation stacks end
    // at their first frame. Full stacks reach the program, where a leak suppression can name it.
    const char* const leakOptions = std::getenv("LSAN_OPTIONS");
    // putenv replaces the whole variable, so the options already set are carried over in front of
    // the new one.
    env.push_back(std::string("LSAN_OPTIONS=") + (leakOptions != nullptr ? leakOptions : "") +
                  ":fast_unwind_on_malloc=0");
#endif
    return env;
}

} // namespace testsupport
