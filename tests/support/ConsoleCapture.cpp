/*
 * Points descriptor 1 at a file in a temporary folder and keeps a duplicate of the old descriptor
 * to put back. stdio is flushed at each switch and before each read, so buffered text lands on the
 * right side. A non-negative m_savedStdout marks a running capture, which lets Stop be called
 * twice.
 */
#include "support/ConsoleCapture.h"

#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace testsupport
{

ConsoleCapture::ConsoleCapture()
    : m_dir(MakeTempDir("console")),
      m_path(m_dir + "/stdout.txt")
{
    (void)fflush(stdout);
    const int file = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    m_savedStdout = dup(STDOUT_FILENO);
    if (file < 0 || m_savedStdout < 0 || dup2(file, STDOUT_FILENO) < 0)
    {
        throw std::runtime_error("cannot capture stdout");
    }
    (void)close(file);
}

ConsoleCapture::~ConsoleCapture()
{
    Stop();
    RemoveTree(m_dir);
}

void ConsoleCapture::Stop()
{
    if (m_savedStdout >= 0)
    {
        (void)fflush(stdout);
        (void)dup2(m_savedStdout, STDOUT_FILENO);
        (void)close(m_savedStdout);
        m_savedStdout = -1;
    }
}

std::string ConsoleCapture::Text()
{
    (void)fflush(stdout);
    return ReadTextFile(m_path);
}

bool ConsoleCapture::WaitFor(const std::string& needle, int timeoutMs, int count)
{
    return WaitUntil([&] { return CountOf(Text(), needle) >= count; }, timeoutMs);
}

int CountOf(const std::string& text, const std::string& needle)
{
    int count = 0;
    // The search resumes behind each match, so "aa" is found once in "aaa". An empty needle counts
    // as 0; it would otherwise match without advancing.
    for (size_t at = text.find(needle); !needle.empty() && at != std::string::npos;
         at = text.find(needle, at + needle.size()))
    {
        ++count;
    }
    return count;
}

} // namespace testsupport
