#ifndef HW_HWTASKCONSOLE_H
#define HW_HWTASKCONSOLE_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

// The real-time tasks' way to standard output. Print formats the line into the calling task's own
// queue and returns: it never blocks, allocates or takes a lock. A printer thread of normal
// priority writes the lines out, each queue's in the order printed. A line that finds its queue
// full is dropped, and where lines went missing the printer writes
// "loopcheck: N console lines dropped\r\n".
class CHWTaskConsole
{
public:
    // The longest line, ending included; far below PIPE_BUF, so that a pipe takes a line whole.
    static const uint32_t LINE_MAX_BYTES = 128;
    // Lines a queue holds while stdout takes none: the reports of about ten faults.
    static const uint32_t QUEUE_LINES = 32;

    // The tasks that print; each has a queue of its own.
    enum TaskWriter : uint8_t
    {
        TASK_WRITER_PLAYBACK = 0,
        TASK_WRITER_CAPTURE,
        TASK_WRITER_COUNT
    };

    CHWTaskConsole() { (void)sem_init(&m_wake, 0, 0); }
    ~CHWTaskConsole();
    CHWTaskConsole(const CHWTaskConsole&) = delete;
    CHWTaskConsole& operator=(const CHWTaskConsole&) = delete;

    // Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file opened
    // later takes one of them (and main's stdout or stdin with it). False when one stays closed.
    static bool OpenClosedStandardDescriptors();

    // Starts the printer on standard output as it is now; without one the console stays closed
    // and drops every line. Called while no task runs.
    void Open();
    // Stops the printer once it has written what is queued, or after half a second at most (a
    // pipe nobody reads): what it has not written by then is lost. Called while no task runs.
    void Close();
    bool IsOpen() const { return m_descriptor >= 0; }

    // At a task's entry: binds the calling thread to the task's queue.
    void EnterTask(uint8_t writer);

    // One line (a printf format, the line ending included; cut to LINE_MAX_BYTES keeping its
    // ending). Threads that are not tasks share a third queue; one that finds it in use drops.
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void PrintV(const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));

private:
    // One producer's lines, as spa_ringbuffer keeps them: the producer alone moves head and the
    // printer alone tail; both run free and wrap, a line's slot is its index modulo QUEUE_LINES.
    struct Queue
    {
        char lines[QUEUE_LINES][LINE_MAX_BYTES];
        uint32_t lengths[QUEUE_LINES];
        uint32_t droppedBefore[QUEUE_LINES]; // `dropped` as the line went in
        std::atomic<uint32_t> head;
        std::atomic<uint32_t> tail;
        std::atomic<uint32_t> dropped; // lines dropped in all
        uint32_t reported;             // of those, how many the printer has reported
    };

    void Push(Queue& queue, const char* format, va_list arguments) __attribute__((format(printf, 3, 0)));
    void RunPrinter();
    void Drain(Queue& queue);
    void ReportDropped(Queue& queue, uint32_t dropped);
    void Write(const char* bytes, uint32_t length) const;

    int32_t m_descriptor = -1; // the printer's duplicate of descriptor 1; -1 while closed
    pthread_t m_printer {};
    sem_t m_wake {}; // posted by Push (sem_post takes no lock and never blocks)
    std::atomic<bool> m_stopping {false};
    std::atomic<bool> m_otherBusy {false}; // taken while a thread that is not a task pushes
    Queue m_queues[TASK_WRITER_COUNT + 1] {};
};

#endif // HW_HWTASKCONSOLE_H
