/*
 * Freezes a process by signal for a set time and reports the span in codec frames, and looks up a
 * process's first child through /proc.
 */
#include "stall/ProcessStall.h"

#include "vboard/pcm/codec_clock.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fstream>
#include <string>

namespace stall
{

judge::Disturbance StallProcess(pid_t pid, int ms)
{
    judge::Disturbance stall;
    stall.label = "stall of " + std::to_string(ms) + " ms";
    stall.begin = vboard::CodecNow();
    (void)kill(pid, SIGSTOP);
    timespec until {};
    (void)clock_gettime(CLOCK_MONOTONIC, &until);
    // Carries whole seconds: 1500 ms on top of 700000000 ns gives 1200000000, so two seconds and
    // 200000000 ns.
    const long ns = until.tv_nsec + static_cast<long>(ms % 1000) * 1000000L;
    until.tv_sec += ms / 1000 + ns / 1000000000L;
    until.tv_nsec = ns % 1000000000L;
    // The deadline is absolute, so resuming after a signal does not lengthen the stall.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR)
    {
    }
    (void)kill(pid, SIGCONT);
    stall.end = vboard::CodecNow();
    return stall;
}

pid_t FirstChildOf(pid_t parent)
{
    const std::string path = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    std::ifstream in(path);
    long child = -1;
    return (in >> child) ? static_cast<pid_t>(child) : -1;
}

} // namespace stall
