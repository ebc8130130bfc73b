#ifndef TESTS_SUPPORT_REALTIMEPROBE_H
#define TESTS_SUPPORT_REALTIMEPROBE_H

#include <string>

namespace testsupport
{

// How well this machine keeps real-time periods right now: a SCHED_FIFO 80 thread sleeps to
// consecutive absolute 5 ms deadlines and the worst lateness is kept. On a virtual machine whose
// host stalls it for milliseconds, no 10 ms double-buffered stream can stay free of xruns, and an
// audio test that met an xrun on every attempt cannot tell the program's fault from the host's.
struct RealTimeProbe
{
    bool ran = false;
    int periods = 0;
    double worstLatenessMs = 0.0;

    // True when the worst lateness leaves a 5 ms period at least 1.5 ms to spare.
    bool KeepsPeriods() const { return ran && worstLatenessMs < 3.5; }
    std::string Describe() const;
};

RealTimeProbe ProbeRealTime(int periods = 800);

} // namespace testsupport

#endif // TESTS_SUPPORT_REALTIMEPROBE_H
