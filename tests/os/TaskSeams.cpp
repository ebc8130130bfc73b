/*
 * Replaces sysconf, nanosleep and pthread_create for the task tests. A scope object switches its
 * seam on in the constructor and off in the destructor; the wrappers read that state from
 * variables shared by the whole file and forward to the C library while their seam is off. Only
 * one object of each type may be alive at a time, since a second would overwrite the first one's
 * state and switch the seam off for both when it goes.
 */
#include "os/TaskSeams.h"

#include <cerrno>
#include <unistd.h>
#include <utility>

extern "C" {
long __real_sysconf(int name);
int __real_nanosleep(const timespec* request, timespec* remaining);
int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*), void* argument);
}

namespace taskseams
{
namespace
{
// Only the test's own thread arms a seam, and only while it calls the code under test.
bool g_fakeMinimumActive = false;
long g_fakeMinimum = 0;

bool g_sleepScripted = false;
std::vector<SleepReply> g_sleepReplies;
size_t g_nextSleepReply = 0;
std::vector<timespec> g_sleepRequests;

bool g_createRecorded = false;
int g_createError = 0;
std::vector<CreateAttributes> g_createCalls;
} // namespace

FakeStackMinimum::FakeStackMinimum(long minimum)
{
    g_fakeMinimum = minimum;
    g_fakeMinimumActive = true;
}

FakeStackMinimum::~FakeStackMinimum()
{
    g_fakeMinimumActive = false;
}

ScriptedSleep::ScriptedSleep(std::vector<SleepReply> replies)
{
    g_sleepReplies = std::move(replies);
    g_nextSleepReply = 0;
    g_sleepRequests.clear();
    g_sleepScripted = true;
}

ScriptedSleep::~ScriptedSleep()
{
    g_sleepScripted = false;
}

const std::vector<timespec>& ScriptedSleep::Requests() const
{
    // A reference to the shared vector, not a copy: it grows with later scripted calls and is
    // cleared by the next ScriptedSleep.
    return g_sleepRequests;
}

RecordedCreate::RecordedCreate(int error)
{
    g_createError = error;
    g_createCalls.clear();
    g_createRecorded = true;
}

RecordedCreate::~RecordedCreate()
{
    g_createRecorded = false;
}

const std::vector<CreateAttributes>& RecordedCreate::Calls() const
{
    return g_createCalls;
}

} // namespace taskseams

using namespace taskseams;

extern "C" long __wrap_sysconf(int name)
{
    if (name == _SC_THREAD_STACK_MIN && g_fakeMinimumActive)
    {
        // 0 and -1 are passed on as they are, which lets a test stand in for a system without a
        // usable minimum.
        return g_fakeMinimum;
    }
    return __real_sysconf(name);
}

extern "C" int __wrap_nanosleep(const timespec* request, timespec* remaining)
{
    if (!g_sleepScripted)
    {
        return __real_nanosleep(request, remaining);
    }
    // Recorded before a reply is chosen, so calls beyond the end of the script are counted too.
    g_sleepRequests.push_back(*request);
    if (g_nextSleepReply >= g_sleepReplies.size())
    {
        return 0;
    }
    // The remaining time is handed out whatever the result, so a test can pair it with an error
    // other than EINTR.
    const SleepReply& reply = g_sleepReplies[g_nextSleepReply++];
    if (remaining != nullptr)
    {
        *remaining = reply.remaining;
    }
    errno = reply.error;
    return reply.result;
}

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*),
                                     void* argument)
{
    if (!g_createRecorded)
    {
        return __real_pthread_create(thread, attributes, entry, argument);
    }
    // The defaults stay in the record when the caller passes no attributes, which makes that case
    // visible.
    CreateAttributes seen;
    if (attributes != nullptr)
    {
        sched_param parameters {};
        (void)pthread_attr_getstacksize(attributes, &seen.stackSize);
        (void)pthread_attr_getschedpolicy(attributes, &seen.policy);
        if (pthread_attr_getschedparam(attributes, &parameters) == 0)
        {
            seen.priority = parameters.sched_priority;
        }
        (void)pthread_attr_getinheritsched(attributes, &seen.inherit);
        (void)pthread_attr_getdetachstate(attributes, &seen.detach);
    }
    g_createCalls.push_back(seen);
    // Refused only after recording. As with the real function, the error is the return value and
    // errno is left alone.
    if (g_createError != 0)
    {
        return g_createError;
    }
    return __real_pthread_create(thread, attributes, entry, argument);
}
