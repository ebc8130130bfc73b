// process_stall: stops a whole process for a while, as a loaded machine does.
//
//   process_stall PID MS
//   process_stall -PGID MS
//
// Sends SIGSTOP, sleeps MS milliseconds, sends SIGCONT, and prints the stall's span on the codec
// timeline: "BEGIN END stall of MS ms" (codec frames; ramp_judge --stalls reads these lines).
// A negative number stops a whole process group at once (a pipeline), as kill(2) takes it.

#include "stall/ProcessStall.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    char* end = nullptr;
    const long pid = argc == 3 ? std::strtol(argv[1], &end, 10) : 0;
    const bool pidOk = pid != 0 && pid != -1 && end != nullptr && *end == '\0';
    const long ms = argc == 3 ? std::strtol(argv[2], &end, 10) : 0;
    if (!pidOk || ms <= 0 || ms > 10000 || *end != '\0')
    {
        std::fprintf(stderr, "usage: process_stall PID|-PGID MS   (MS from 1 to 10000)\n");
        return 2;
    }
    if (kill(static_cast<pid_t>(pid), 0) != 0)
    {
        std::perror("process_stall");
        return 1;
    }
    const judge::Disturbance span = stall::StallProcess(static_cast<pid_t>(pid), static_cast<int>(ms));
    std::printf("%lld %lld %s\n", static_cast<long long>(span.begin), static_cast<long long>(span.end),
                span.label.c_str());
    return 0;
}
