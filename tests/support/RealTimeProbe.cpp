/*
 * Measures wake-up lateness on a separate real-time thread. ProbeRealTime hands the thread a
 * ProbeRun on its own stack, blocks until the thread ends, about 4 seconds for 800 periods, and
 * then converts the worst lateness to milliseconds. If the thread cannot be set up or started, the
 * default result comes back with ran false.
 */
#include "support/RealTimeProbe.h"

#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <sched.h>

namespace testsupport
{
namespace
{
constexpr long PERIOD_NS = 5000000;

struct ProbeRun
{
    int periods;
    long worstNs;
};

void* ProbeThread(void* argument)
{
    auto* run = static_cast<ProbeRun*>(argument);
    timespec deadline {};
    (void)clock_gettime(CLOCK_MONOTONIC, &deadline);
    for (int i = 0; i < run->periods; ++i)
    {
        // Each deadline follows from the last deadline, not from the wake-up, so a 12 ms stall
        // shows as 12, then 7, then 2 ms late.
        deadline.tv_nsec += PERIOD_NS;
        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
        // A signal can end the sleep early; the deadline is absolute, so sleeping again does not
        // lengthen the period.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0)
        {
        }
        timespec now {};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        const long late = (now.tv_sec - deadline.tv_sec) * 1000000000L + (now.tv_nsec - deadline.tv_nsec);
        if (late > run->worstNs)
        {
            run->worstNs = late;
        }
    }
    return nullptr;
}
} // namespace

std::string RealTimeProbe::Describe() const
{
    if (!ran)
    {
        return "the real-time probe could not run";
    }
    char text[160];
    (void)std::snprintf(text, sizeof(text), "a SCHED_FIFO 80 thread woke up to %.2f ms late over %d periods of 5 ms",
                        worstLatenessMs, periods);
    return text;
}

RealTimeProbe ProbeRealTime(int periods)
{
    RealTimeProbe probe;
    ProbeRun run {periods, 0};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
    {
        return probe;
    }
    sched_param parameters {};
    parameters.sched_priority = 80;
    pthread_t thread {};
    // Without PTHREAD_EXPLICIT_SCHED the thread would inherit the caller's scheduling and ignore
    // the policy and priority set here.
    const bool started = pthread_attr_setschedpolicy(&attributes, SCHED_FIFO) == 0 &&
                         pthread_attr_setschedparam(&attributes, &parameters) == 0 &&
                         pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED) == 0 &&
                         pthread_create(&thread, &attributes, ProbeThread, &run) == 0;
    (void)pthread_attr_destroy(&attributes);
    // The join must come before run is read or goes out of scope, since the thread writes to it.
    if (started && pthread_join(thread, nullptr) == 0)
    {
        probe.ran = true;
        probe.periods = periods;
        probe.worstLatenessMs = static_cast<double>(run.worstNs) / 1e6;
    }
    return probe;
}

} // namespace testsupport
