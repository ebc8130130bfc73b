#include "OS/OSTask.h"

#include "OS/OSDefines.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sched.h>
#include <unistd.h>

namespace
{
const int64_t NS_PER_SECOND = 1000000000;

int64_t MonotonicNanoseconds()
{
    timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * NS_PER_SECOND + static_cast<int64_t>(now.tv_nsec);
}

// Asked afresh on every use: the C library's run-time form of PTHREAD_STACK_MIN.
int64_t SystemMinimumStackSize()
{
    return static_cast<int64_t>(sysconf(_SC_THREAD_STACK_MIN));
}
} // namespace

bool COSTask::CreateTask(OSTaskFunction entry, uint32_t stackSize, void* argument, uint8_t priority,
                         OSTaskHandle* handle)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != OS_SUCCESS)
    {
        return false;
    }

    // Compared as signed 64-bit numbers: a minimum of 0 or less leaves the request unchanged.
    const int64_t systemMinimum = SystemMinimumStackSize();
    size_t chosenSize = stackSize;
    if (static_cast<int64_t>(stackSize) < systemMinimum)
    {
        chosenSize = static_cast<uint32_t>(systemMinimum);
    }

    sched_param parameters {};
    parameters.sched_priority = priority;

    bool created = pthread_attr_setstacksize(&attributes, chosenSize) == OS_SUCCESS &&
                   pthread_attr_setschedpolicy(&attributes, SCHED_FIFO) == OS_SUCCESS &&
                   pthread_attr_setschedparam(&attributes, &parameters) == OS_SUCCESS &&
                   pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED) == OS_SUCCESS &&
                   pthread_create(handle, &attributes, entry, argument) == OS_SUCCESS;

    (void)pthread_attr_destroy(&attributes);
    return created;
}

void COSTask::DestroyTask(OSTaskHandle handle)
{
    if (handle != 0)
    {
        (void)pthread_cancel(handle);
    }
}

bool COSTask::JoinTask(OSTaskHandle handle)
{
    return handle != 0 && pthread_join(handle, static_cast<void**>(NULL_PTR)) == OS_SUCCESS;
}

bool COSTask::JoinTask(OSTaskHandle handle, uint32_t timeoutMilliseconds)
{
    if (handle == 0)
    {
        return false;
    }
    // The bound is kept on CLOCK_MONOTONIC: a wall-clock step (NTP, a virtual machine's time
    // sync) must not end the wait early. pthread_timedjoin_np takes a CLOCK_REALTIME deadline, so
    // each wait is given what is left of the bound, and one that times out early by the wall clock
    // is waited again for the rest. (pthread_clockjoin_np would take the monotonic deadline itself,
    // but ThreadSanitizer does not see it as a join.)
    static const int64_t NS_PER_MS = 1000000;
    const int64_t deadline = MonotonicNanoseconds() + static_cast<int64_t>(timeoutMilliseconds) * NS_PER_MS;
    // At least one wait: a bound of 0 still takes a task that has already ended.
    int result = 0;
    int64_t left = deadline - MonotonicNanoseconds();
    do
    {
        timespec wallDeadline {};
        if (clock_gettime(CLOCK_REALTIME, &wallDeadline) != OS_SUCCESS)
        {
            return false;
        }
        const int64_t nanoseconds = static_cast<int64_t>(wallDeadline.tv_nsec) + std::max<int64_t>(left, 0);
        wallDeadline.tv_sec += static_cast<time_t>(nanoseconds / NS_PER_SECOND);
        wallDeadline.tv_nsec = static_cast<long>(nanoseconds % NS_PER_SECOND);
        result = pthread_timedjoin_np(handle, static_cast<void**>(NULL_PTR), &wallDeadline);
        left = deadline - MonotonicNanoseconds();
    } while ((result == ETIMEDOUT || result == EINTR) && left > 0);
    return result == OS_SUCCESS;
}

void COSTask::TaskSleep(uint32_t milliseconds)
{
    timespec request {};
    request.tv_sec = static_cast<time_t>(milliseconds / 1000U);
    request.tv_nsec = static_cast<long>(milliseconds % 1000U) * 1000000L;

    timespec remaining {};
    int result = nanosleep(&request, &remaining);
    while (result == ERROR_VALUE && errno == EINTR)
    {
        // A caught signal does not shorten the sleep: go on with what was left.
        request = remaining;
        remaining = timespec {};
        result = nanosleep(&request, &remaining);
    }
}

void COSTask::TaskYield()
{
    (void)sched_yield();
}

uint32_t COSTask::GetMinimumTaskStackSize()
{
    return static_cast<uint32_t>(SystemMinimumStackSize());
}

uint32_t COSTask::GetMinimumDefaultTaskStackSize()
{
    const uint32_t minimum = GetMinimumTaskStackSize();
    return (minimum == 0U) ? DEFAULT_MINIMUM_TASK_STACK_SIZE : minimum;
}

uint32_t COSTask::ValidateTaskStackSize(uint32_t requestedSize)
{
    const uint32_t minimum = GetMinimumTaskStackSize();
    return (requestedSize > minimum) ? requestedSize : minimum;
}
