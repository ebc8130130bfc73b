/*
 * Exercises COSTask against real threads and against the link seams. Where a result is visible
 * from inside a task, the task writes down what it observes and the test reads it after the join.
 * Where it is not, FakeStackMinimum, RecordedCreate and ScriptedSleep replace or capture the
 * library call for as long as the object lives, so they are constructed before the COSTask call
 * they affect. Tasks are created with SCHED_FIFO, so the tests that start real threads need
 * permission for realtime scheduling.
 */
#include "OS/OSTask.h"

#include "os/TaskSeams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

using namespace taskseams;

namespace
{
constexpr uint32_t KiB = 1024U;

// What a task sees of itself from the inside.
struct TaskView
{
    std::atomic<bool> ran {false};
    // The fields start at values the expectations reject, so a failed query shows as a test
    // failure.
    int policy = -1;
    int priority = -1;
    size_t stackSize = 0;
    pthread_t self {};
};

void* ObserveSelf(void* argument)
{
    auto* view = static_cast<TaskView*>(argument);
    sched_param parameters {};
    if (pthread_getschedparam(pthread_self(), &view->policy, &parameters) == 0)
    {
        view->priority = parameters.sched_priority;
    }
    pthread_attr_t attributes;
    // Asks for the attributes of the running thread, which can differ from those requested at
    // creation. A successful call fills an object that has to be destroyed again.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0)
    {
        (void)pthread_attr_getstacksize(&attributes, &view->stackSize);
        (void)pthread_attr_destroy(&attributes);
    }
    view->self = pthread_self();
    // Stored last, so a reader that sees true also sees the fields written above.
    view->ran = true;
    return nullptr;
}

void* SetFlag(void* argument)
{
    static_cast<std::atomic<bool>*>(argument)->store(true);
    return nullptr;
}

// Waits in pause() until cancelled; the guard's destructor runs during the cancellation unwind.
struct CancelProbe
{
    std::promise<void> started;
    std::promise<void> unwound;
};

void* PauseUntilCancelled(void* argument)
{
    auto* probe = static_cast<CancelProbe*>(argument);
    struct Guard
    {
        CancelProbe* probe;
        ~Guard() { probe->unwound.set_value(); }
    } guard {probe};
    // The guard exists before this signal, so a cancellation that follows it unwinds through the
    // guard's destructor.
    probe->started.set_value();
    // A handled signal makes pause() return, and the loop then goes back to waiting. pause() is
    // also the cancellation point at which the task ends.
    for (;;)
    {
        (void)pause();
    }
}
} // namespace

// ---------------------------------------------------------------------------------------------
// CreateTask / JoinTask / DestroyTask

class CreateTaskPriority : public testing::TestWithParam<uint8_t>
{
};

TEST_P(CreateTaskPriority, RunsJoinableFifoThreadWithRequestedStack)
{
    TaskView view;
    COSTask::OSTaskHandle handle = 0;
    ASSERT_TRUE(COSTask::CreateTask(ObserveSelf, 256U * KiB, &view, GetParam(), &handle));
    // The join orders the task's writes to the view before the reads below.
    ASSERT_TRUE(COSTask::JoinTask(handle));

    ASSERT_TRUE(view.ran);
    EXPECT_TRUE(pthread_equal(view.self, handle));
    EXPECT_EQ(SCHED_FIFO, view.policy);
    EXPECT_EQ(GetParam(), view.priority);
    // The C library may hand out a larger cached stack, never a smaller one.
    EXPECT_GE(view.stackSize, 256U * KiB);
}

// 1 and 99 are the ends of Linux's SCHED_FIFO range.
INSTANTIATE_TEST_SUITE_P(Priorities, CreateTaskPriority, testing::Values<uint8_t>(1, 80, 99));

TEST(CreateTask, PriorityOutsideFifoRangeStartsNothing)
{
    // 0 and 100 lie just outside the range 1 to 99, and 255 is the largest value the parameter can
    // carry.
    for (const uint8_t priority : {0, 100, 255})
    {
        std::atomic<bool> ran {false};
        COSTask::OSTaskHandle handle = 0;
        const bool created = COSTask::CreateTask(SetFlag, 64U * KiB, &ran, priority, &handle);
        // Should a task start after all, it is joined before the flag it writes to goes out of
        // scope.
        if (created)
        {
            (void)COSTask::JoinTask(handle);
        }
        EXPECT_FALSE(created) << "priority " << int(priority);
        EXPECT_FALSE(ran) << "priority " << int(priority);
    }
}

TEST(CreateTask, SmallStackRunsOnTheSystemMinimum)
{
    // With the minimum faked at 512 KiB, the request for 2048 bytes below has to end up at 512 KiB
    // or more.
    const FakeStackMinimum minimum(512 * 1024);
    TaskView view;
    COSTask::OSTaskHandle handle = 0;
    ASSERT_TRUE(COSTask::CreateTask(ObserveSelf, 2048, &view, 1, &handle));
    ASSERT_TRUE(COSTask::JoinTask(handle));
    EXPECT_GE(view.stackSize, 512U * KiB);
}

TEST(CreateTask, FailedThreadCreationIsReportedWithTheAttributesItWasGiven)
{
    // The seam refuses after recording, so no thread starts and SetFlag never sees the null
    // argument.
    const RecordedCreate refused(EAGAIN);
    COSTask::OSTaskHandle handle = 0;
    EXPECT_FALSE(COSTask::CreateTask(SetFlag, 128U * KiB, nullptr, 80, &handle));

    // A single recorded call also shows that the refused creation was not tried again with other
    // attributes.
    ASSERT_EQ(1U, refused.Calls().size());
    const CreateAttributes& seen = refused.Calls()[0];
    EXPECT_EQ(128U * KiB, seen.stackSize);
    EXPECT_EQ(SCHED_FIFO, seen.policy);
    EXPECT_EQ(80, seen.priority);
    // Without explicit scheduling the new thread would inherit its creator's policy and priority,
    // and the two values checked above would have no effect.
    EXPECT_EQ(PTHREAD_EXPLICIT_SCHED, seen.inherit);
    EXPECT_EQ(PTHREAD_CREATE_JOINABLE, seen.detach);
}

// What the faked sysconf answers, what the test asks for, and the size that must then reach
// pthread_create, all in bytes.
struct StackCase
{
    long systemMinimum;
    uint32_t requested;
    size_t expected;
};

void PrintTo(const StackCase& c, std::ostream* out)
{
    *out << "minimum " << c.systemMinimum << " request " << c.requested;
}

class CreateTaskStack : public testing::TestWithParam<StackCase>
{
};

// The thread is refused after the attributes are read, so even gigabyte stacks cost nothing.
TEST_P(CreateTaskStack, RequestIsRaisedToTheSystemMinimumOnly)
{
    const StackCase& c = GetParam();
    const FakeStackMinimum minimum(c.systemMinimum);
    const RecordedCreate refused(EAGAIN);
    COSTask::OSTaskHandle handle = 0;
    (void)COSTask::CreateTask(SetFlag, c.requested, nullptr, 1, &handle);
    ASSERT_EQ(1U, refused.Calls().size());
    EXPECT_EQ(c.expected, refused.Calls()[0].stackSize);
}

// In the first case 64 KiB is below the faked 1 MiB and is raised to it; in the second 1 MiB is
// above 64 KiB and is kept. A minimum of -1 converted to an unsigned size would exceed every
// request, and the last two cases rule out such a comparison.
INSTANTIATE_TEST_SUITE_P(Cases, CreateTaskStack,
                         testing::Values(StackCase {1024 * 1024, 64U * KiB, 1024U * KiB},
                                         StackCase {64 * 1024, 1024U * KiB, 1024U * KiB},
                                         // 256 KiB: glibc refuses stacks below 128 KiB on AArch64.
                                         StackCase {256 * 1024, 256U * KiB, 256U * KiB},
                                         // Above 2 GiB the request must still compare as a positive size.
                                         StackCase {1024 * 1024, 0xC0000000U, 0xC0000000U},
                                         StackCase {1024 * 1024, 0xFFFFFFFFU, 0xFFFFFFFFU},
                                         // No usable minimum: the request stands.
                                         StackCase {0, 256U * KiB, 256U * KiB}, StackCase {-1, 256U * KiB, 256U * KiB},
                                         StackCase {-1, 0xFFFF0000U, 0xFFFF0000U}));

TEST(DestroyTask, CancelsAWaitingTaskWhichThenJoins)
{
    // Freed only once the task has been joined: on a failure a still-running task keeps using it.
    auto* probe = new CancelProbe;
    std::future<void> started = probe->started.get_future();
    std::future<void> unwound = probe->unwound.get_future();
    COSTask::OSTaskHandle handle = 0;
    ASSERT_TRUE(COSTask::CreateTask(PauseUntilCancelled, 64U * KiB, probe, 1, &handle));
    ASSERT_EQ(std::future_status::ready, started.wait_for(std::chrono::seconds(10)));

    COSTask::DestroyTask(handle);
    // Bounded, so that a task left running shows as a failure rather than a hung join.
    ASSERT_EQ(std::future_status::ready, unwound.wait_for(std::chrono::seconds(10))) << "the task was not cancelled";
    // This join must still succeed, so DestroyTask may neither join nor detach the task it
    // cancels.
    ASSERT_TRUE(COSTask::JoinTask(handle));
    delete probe;
}

TEST(TaskHandle, ZeroStandsForNoTask)
{
    // Must return without handing 0 to the thread library as if it named a thread.
    COSTask::DestroyTask(0);
    EXPECT_FALSE(COSTask::JoinTask(0));
    EXPECT_FALSE(COSTask::JoinTask(0, 10));
}

// A task that does not end in time leaves the bounded join with false, still joinable; once it
// has ended the same join takes it.
TEST(JoinTask, BoundedJoinGivesUpOnATaskThatDoesNotEnd)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    COSTask::OSTaskHandle handle = 0;
    ASSERT_TRUE(COSTask::CreateTask(
        [](void* argument) -> void* {
            // The argument points at the test's local future, so the task has to be joined before
            // the test returns.
            static_cast<std::shared_future<void>*>(argument)->wait();
            return nullptr;
        },
        64U * KiB, &released, 1, &handle));

    const auto began = std::chrono::steady_clock::now();
    // An EXPECT rather than an ASSERT, so that the task is released and joined below even when
    // this check fails.
    EXPECT_FALSE(COSTask::JoinTask(handle, 200));
    // A join that returned false at once would pass the line above; this one demands that the full
    // 200 ms were spent waiting.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));

    release.set_value();
    EXPECT_TRUE(COSTask::JoinTask(handle, 10000));
}

// ---------------------------------------------------------------------------------------------
// TaskSleep

struct SplitCase
{
    uint32_t milliseconds;
    time_t seconds;
    long nanoseconds;
};

void PrintTo(const SplitCase& c, std::ostream* out)
{
    *out << c.milliseconds << " ms";
}

class TaskSleepSplit : public testing::TestWithParam<SplitCase>
{
};

TEST_P(TaskSleepSplit, AsksForTheWholeTimeInOneRequest)
{
    const SplitCase& c = GetParam();
    // Without scripted replies each request is recorded and answered with 0 at once, so even the
    // longest case, more than 49 days, takes no time.
    const ScriptedSleep sleep;
    COSTask::TaskSleep(c.milliseconds);
    ASSERT_EQ(1U, sleep.Requests().size());
    EXPECT_EQ(c.seconds, sleep.Requests()[0].tv_sec);
    EXPECT_EQ(c.nanoseconds, sleep.Requests()[0].tv_nsec);
}

// 65536 ms is 65 s and 536 ms, hence 536000000 ns. The largest 32-bit value, 4294967295 ms, is
// 4294967 s and 295 ms. Multiplying either whole duration by 1000000 in 32 bits would overflow, so
// the seconds have to be split off first or the arithmetic done in a wider type.
INSTANTIATE_TEST_SUITE_P(Durations, TaskSleepSplit,
                         testing::Values(SplitCase {1, 0, 1000000L}, SplitCase {999, 0, 999000000L},
                                         SplitCase {1000, 1, 0}, SplitCase {1001, 1, 1000000L},
                                         SplitCase {65536, 65, 536000000L},
                                         SplitCase {0xFFFFFFFFU, 4294967, 295000000L}));

TEST(TaskSleep, ZeroAsksForNoTime)
{
    const ScriptedSleep sleep;
    COSTask::TaskSleep(0);
    // Both making no call and asking for a zero time are accepted.
    ASSERT_LE(sleep.Requests().size(), 1U);
    for (const timespec& request : sleep.Requests())
    {
        EXPECT_EQ(0, request.tv_sec);
        EXPECT_EQ(0, request.tv_nsec);
    }
}

TEST(TaskSleep, InterruptedSleepGoesOnWithTheRemainingTime)
{
    // 3500 ms is first asked for as 3 s and 500000000 ns. The two EINTR replies leave 2.3 s and
    // then 7 ns, which must come back unchanged as the second and third request. The third finds
    // the script used up and gets 0, which ends the sleep.
    const ScriptedSleep sleep({SleepReply {-1, EINTR, {2, 300000000L}}, SleepReply {-1, EINTR, {0, 7L}}});
    COSTask::TaskSleep(3500);
    ASSERT_EQ(3U, sleep.Requests().size());
    EXPECT_EQ(3, sleep.Requests()[0].tv_sec);
    EXPECT_EQ(500000000L, sleep.Requests()[0].tv_nsec);
    EXPECT_EQ(2, sleep.Requests()[1].tv_sec);
    EXPECT_EQ(300000000L, sleep.Requests()[1].tv_nsec);
    EXPECT_EQ(0, sleep.Requests()[2].tv_sec);
    EXPECT_EQ(7L, sleep.Requests()[2].tv_nsec);
}

TEST(TaskSleep, OtherFailuresEndTheSleep)
{
    // The first reply carries 1 s of remaining time and a second reply is ready, so code that went
    // on after any error would record a further request.
    const ScriptedSleep sleep({SleepReply {-1, EINVAL, {1, 0}}, SleepReply {-1, EINVAL, {1, 0}}});
    COSTask::TaskSleep(2000);
    EXPECT_EQ(1U, sleep.Requests().size());
}

namespace
{
std::atomic<int> g_alarms {0};

void CountAlarm(int /*signalNumber*/)
{
    // Runs inside a signal handler, where a lock-free atomic may be used but a lock may not.
    g_alarms.fetch_add(1);
}
} // namespace

TEST(TaskSleep, CaughtSignalsDoNotShortenARealSleep)
{
    struct sigaction action
    {
    };
    action.sa_handler = CountAlarm;
    (void)sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: every alarm interrupts nanosleep with EINTR
    struct sigaction previous
    {
    };
    ASSERT_EQ(0, sigaction(SIGALRM, &action, &previous));
    g_alarms = 0;

    itimerval every20ms {};
    // Both times are needed: it_value alone would give a single alarm, and it_interval alone would
    // leave the timer unarmed.
    every20ms.it_interval.tv_usec = 20000;
    every20ms.it_value.tv_usec = 20000;
    // Started only now that the handler is installed, because SIGALRM's default action would end
    // the whole test program.
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &every20ms, nullptr));

    const auto start = std::chrono::steady_clock::now();
    COSTask::TaskSleep(200);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // A zero it_value stops the timer. That happens before the old handler is restored, so the
    // timer raises no further alarms under it.
    const itimerval off {};
    (void)setitimer(ITIMER_REAL, &off, nullptr);
    (void)sigaction(SIGALRM, &previous, nullptr);

    // At 20 ms apart about ten alarms fall into 200 ms. One is enough, but with none the elapsed
    // time would say nothing about interruption.
    EXPECT_GE(g_alarms.load(), 1) << "no signal arrived during the sleep";
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
}

// ---------------------------------------------------------------------------------------------
// Stack size limits

struct LimitCase
{
    // What the faked sysconf answers. The next two fields are what the two minimum functions must
    // return for it, and the last is what validation must make of the requested size.
    long systemMinimum;
    uint32_t minimum;
    uint32_t defaultMinimum;
    uint32_t requested;
    uint32_t validated;
};

void PrintTo(const LimitCase& c, std::ostream* out)
{
    *out << "minimum " << c.systemMinimum << " request " << c.requested;
}

class StackLimits : public testing::TestWithParam<LimitCase>
{
};

TEST_P(StackLimits, FollowTheSystemMinimum)
{
    const LimitCase& c = GetParam();
    const FakeStackMinimum minimum(c.systemMinimum);
    EXPECT_EQ(c.minimum, COSTask::GetMinimumTaskStackSize());
    EXPECT_EQ(c.defaultMinimum, COSTask::GetMinimumDefaultTaskStackSize());
    EXPECT_EQ(c.validated, COSTask::ValidateTaskStackSize(c.requested));
}

// Around the limit, 16384 stays as it is and 16385 is not rounded. With a system minimum of 0 the
// plain minimum is 0 and validation raises nothing, while the default minimum becomes 2048; in
// these cases the two minimum functions differ only there.
INSTANTIATE_TEST_SUITE_P(Cases, StackLimits,
                         testing::Values(LimitCase {16384, 16384, 16384, 100, 16384},
                                         LimitCase {16384, 16384, 16384, 16384, 16384},
                                         LimitCase {16384, 16384, 16384, 16385, 16385},
                                         LimitCase {16384, 16384, 16384, 0xFFFFFFFFU, 0xFFFFFFFFU},
                                         LimitCase {131072, 131072, 131072, 2048, 131072},
                                         // Only a minimum of 0 falls back to the default; a small one stands.
                                         LimitCase {1024, 1024, 1024, 100, 1024}, LimitCase {0, 0, 2048, 0, 0},
                                         LimitCase {0, 0, 2048, 100, 100},
                                         // Unknown minimum (-1): every answer is the largest 32-bit value.
                                         LimitCase {-1, 0xFFFFFFFFU, 0xFFFFFFFFU, 100, 0xFFFFFFFFU},
                                         LimitCase {-1, 0xFFFFFFFFU, 0xFFFFFFFFU, 0, 0xFFFFFFFFU}));

TEST(StackLimits, MinimumIsCutTo32Bits)
{
    // 0x100004000 is 4 GiB plus 0x4000; the conversion to 32 bits drops the upper part and leaves
    // 0x4000.
    const FakeStackMinimum minimum(0x100004000L);
    EXPECT_EQ(0x4000U, COSTask::GetMinimumTaskStackSize());
}

TEST(StackLimits, RealSystemMinimumIsReported)
{
    // No FakeStackMinimum is alive here, so the wrapper forwards the query to the C library.
    const long system = sysconf(_SC_THREAD_STACK_MIN);
    ASSERT_GT(system, 0);
    EXPECT_EQ(static_cast<uint32_t>(system), COSTask::GetMinimumTaskStackSize());
    EXPECT_EQ(static_cast<uint32_t>(system), COSTask::GetMinimumDefaultTaskStackSize());
}
