#ifndef TESTS_SUPPORT_CHILDPROCESS_H
#define TESTS_SUPPORT_CHILDPROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport
{

// A program started by a test, with its standard output read through a pipe. The destructor
// kills whatever is still running, so a failed assertion leaves no process behind.
class ChildProcess
{
public:
    // What goes through the pipe: standard output alone, or standard error as well.
    enum class Streams
    {
        STDOUT,
        STDOUT_AND_STDERR
    };

    // argv[0] is the program; env entries "NAME=value" are added to this process's environment.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                 Streams streams = Streams::STDOUT);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return m_pid; }

    // Reads standard output until it holds at least minBytes or timeoutMs passes; returns all read so far.
    const std::string& ReadOutput(size_t minBytes, int timeoutMs);
    // Reads whatever arrives within timeoutMs (to show that nothing more comes).
    const std::string& DrainOutput(int timeoutMs);
    const std::string& Output() const { return m_output; }
    // Sets the capacity of the pipe standard output goes through (F_SETPIPE_SZ, rounded up to a
    // page by the kernel); true when it took it.
    bool SetOutputPipeSize(int bytes);
    // Bytes the program has written that are still in the pipe, not read yet.
    size_t UnreadOutputBytes() const;
    // Closes this end of the pipe: the program's standard output has no reader any more (as
    // when `head -1` has read its line and left).
    void CloseOutput();

    bool IsAlive();
    // Sends a signal and waits up to timeoutMs for the process to end; true when it ended.
    bool SignalAndWait(int signalNumber, int timeoutMs);
    // The wait status once the process has ended (see waitpid).
    int WaitStatus() const { return m_status; }

private:
    bool ReapWithin(int timeoutMs);

    pid_t m_pid = -1;
    int m_stdout = -1;
    int m_status = 0;
    bool m_reaped = false;
    std::string m_output;
};

// Environment entries ("NAME=value") for a program that is not built here (alsa-utils) but loads
// this build's codec plugins: none in a plain build; in a sanitizer build, the sanitizer's
// runtime, preloaded (see tests/support/CMakeLists.txt).
std::vector<std::string> ForeignProgramEnvironment();

} // namespace testsupport

#endif // TESTS_SUPPORT_CHILDPROCESS_H
