#ifndef OS_OSTASK_H
#define OS_OSTASK_H

#include <cstdint>
#include <pthread.h>

// Tasks: POSIX threads with an explicit stack size and first-in-first-out real-time scheduling.
class COSTask
{
public:
    static const uint32_t DEFAULT_MINIMUM_TASK_STACK_SIZE = 2048;

    typedef void* (*OSTaskFunction)(void*);
    typedef pthread_t OSTaskHandle; // 0 stands for no task

    COSTask() = default;
    ~COSTask() = default;

    // Starts entry(argument) on a new SCHED_FIFO thread of the given priority.
    // True when the thread was started; the handle is written by pthread_create only.
    static bool CreateTask(OSTaskFunction entry, uint32_t stackSize, void* argument, uint8_t priority,
                           OSTaskHandle* handle);
    static void DestroyTask(OSTaskHandle handle);
    // Waits for an ended or ending task and releases its thread; true when it was joined.
    static bool JoinTask(OSTaskHandle handle);
    // As JoinTask, but waits at most the given time; false, with the thread left as it was, when
    // it has not ended by then.
    static bool JoinTask(OSTaskHandle handle, uint32_t timeoutMilliseconds);
    // Sleeps the whole time even when a caught signal interrupts it.
    static void TaskSleep(uint32_t milliseconds);
    static void TaskYield();
    static uint32_t GetMinimumTaskStackSize();
    static uint32_t GetMinimumDefaultTaskStackSize();
    static uint32_t ValidateTaskStackSize(uint32_t requestedSize);
};

#endif // OS_OSTASK_H
