#ifndef TESTS_OS_TASKSEAMS_H
#define TESTS_OS_TASKSEAMS_H

#include <pthread.h>

#include <cstddef>
#include <ctime>
#include <vector>

// Link seams of the task tests (the binary is linked with --wrap=sysconf, --wrap=nanosleep and
// --wrap=pthread_create). Outside the lifetime of these objects every call goes to the C library.
namespace taskseams
{

// sysconf(_SC_THREAD_STACK_MIN) answers `minimum`; other names are answered by the C library.
class FakeStackMinimum
{
public:
    explicit FakeStackMinimum(long minimum);
    ~FakeStackMinimum();
    FakeStackMinimum(const FakeStackMinimum&) = delete;
    FakeStackMinimum& operator=(const FakeStackMinimum&) = delete;
};

struct SleepReply
{
    int result = 0;
    int error = 0;
    timespec remaining {};
};

// nanosleep records every request and returns at once with the scripted replies in turn (then 0).
class ScriptedSleep
{
public:
    explicit ScriptedSleep(std::vector<SleepReply> replies = {});
    ~ScriptedSleep();
    ScriptedSleep(const ScriptedSleep&) = delete;
    ScriptedSleep& operator=(const ScriptedSleep&) = delete;

    const std::vector<timespec>& Requests() const;
};

struct CreateAttributes
{
    size_t stackSize = 0;
    int policy = -1;
    int priority = -1;
    int inherit = -1;
    int detach = -1;
};

// pthread_create records the attributes it is given; it fails with `error` without starting a
// thread, or starts the thread when `error` is 0.
class RecordedCreate
{
public:
    explicit RecordedCreate(int error);
    ~RecordedCreate();
    RecordedCreate(const RecordedCreate&) = delete;
    RecordedCreate& operator=(const RecordedCreate&) = delete;

    const std::vector<CreateAttributes>& Calls() const;
};

} // namespace taskseams

#endif // TESTS_OS_TASKSEAMS_H
