#ifndef TESTS_SUPPORT_CONSOLECAPTURE_H
#define TESTS_SUPPORT_CONSOLECAPTURE_H

#include <string>

namespace testsupport
{

// Sends this process's standard output (descriptor 1, and stdio's stdout) into a private file
// while it lives, so that a test can read what the driver's tasks printed.
class ConsoleCapture
{
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Everything printed since the capture began.
    std::string Text();
    // Waits until the captured text contains `needle` (count times), up to timeoutMs; true if it did.
    bool WaitFor(const std::string& needle, int timeoutMs, int count = 1);
    // Ends the capture early (the destructor does it otherwise).
    void Stop();

private:
    std::string m_dir;
    std::string m_path;
    int m_savedStdout = -1;
};

// Counts the non-overlapping occurrences of needle in text.
int CountOf(const std::string& text, const std::string& needle);

} // namespace testsupport

#endif // TESTS_SUPPORT_CONSOLECAPTURE_H
