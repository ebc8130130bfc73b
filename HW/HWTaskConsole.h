#ifndef HW_HWTASKCONSOLE_H
#define HW_HWTASKCONSOLE_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <sys/types.h>

// The real-time tasks' way to the process's standard output. A task never waits for whoever
// reads it: each line goes out by a non-blocking write, and a line stdout cannot take now waits
// in the task's own queue, in this object, until a later pass of the task's loop hands it over.
// Lines are dropped only when that queue is full, or when stdout has no reader any more.
class CHWTaskConsole
{
public:
    // The longest line, ending included; far below PIPE_BUF, so that a pipe takes a line whole.
    static const uint32_t LINE_MAX_BYTES = 128;
    // Lines a task holds while stdout cannot take them: the reports of about ten faults.
    static const uint32_t PENDING_LINES_PER_TASK = 32;

    // The tasks that print; each has a queue of its own.
    enum TaskWriter : uint8_t
    {
        TASK_WRITER_PLAYBACK = 0,
        TASK_WRITER_CAPTURE,
        TASK_WRITER_COUNT
    };

    CHWTaskConsole();
    ~CHWTaskConsole();
    CHWTaskConsole(const CHWTaskConsole&) = delete;
    CHWTaskConsole& operator=(const CHWTaskConsole&) = delete;

    // Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file opened
    // later takes one of them (and main's stdout or stdin with it). False when one stays closed.
    static bool OpenClosedStandardDescriptors();

    // Finds a way to standard output as it is now that never blocks (see the definition); none
    // leaves the console closed and every line dropped. Called while no task runs.
    void Open();
    // Closes; lines still queued are dropped. Called while no task runs.
    void Close();
    bool IsOpen() const { return m_route != ROUTE_NONE; }

    // At a task's entry: binds the calling thread to the task's queue and blocks SIGPIPE in it
    // for the rest of its life (a write to a pipe whose reader left then fails with EPIPE, and
    // the SIGPIPE the kernel directs at the writing thread stays pending there).
    void EnterTask(uint8_t writer);

    // One line (a printf format, the line ending included). From a task: queued behind its
    // pending lines and handed over as far as stdout takes it now. From any other thread: one
    // non-blocking attempt, the line is dropped if it does not go out at once.
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void PrintV(const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));

    // Once per pass of a task's loop: hands over the task's pending lines as far as stdout takes
    // them now. Costs a load and a compare when nothing is pending.
    void FlushPending();

private:
    // How the console reaches stdout.
    enum Route : uint8_t
    {
        ROUTE_NONE = 0,
        // write() on a description of the console's own: a pipe, FIFO or terminal opened anew
        // non-blocking, or a regular file (which never waits for a reader) through a duplicate.
        ROUTE_WRITE,
        // send() with MSG_DONTWAIT on a duplicate of a socket.
        ROUTE_SEND,
        // A pipe the process may not open anew: the line goes into a private non-blocking pipe
        // and is moved by splice(SPLICE_F_NONBLOCK) into a duplicate of descriptor 1.
        ROUTE_SPLICE
    };

    // What no writer holds: the torn line's owner when none is torn.
    static const uint8_t NO_WRITER = 0xFF;
    // The writer index of a thread that is not a task.
    static const uint8_t OTHER_WRITER = TASK_WRITER_COUNT;

    // A task's own queue of lines, oldest first. Only its task touches it while it runs.
    struct PendingLines
    {
        char lines[PENDING_LINES_PER_TASK][LINE_MAX_BYTES];
        uint16_t lengths[PENDING_LINES_PER_TASK];
        uint32_t first;      // index of the oldest line
        uint32_t count;      // lines held
        uint32_t oldestSent; // bytes of the oldest line already out (a terminal took part of it)
        uint32_t dropped;    // lines lost because the queue was full
    };

    // The calling thread's queue in this console, or nullptr for a thread that is not a task.
    PendingLines* OwnQueue();
    // Formats into line (LINE_MAX_BYTES), a line cut short keeping its ending; its length or 0.
    static uint32_t FormatLine(char* line, const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));
    // One non-blocking hand-over of bytes by the console's route: bytes taken, or -1 and errno.
    ssize_t Put(const char* bytes, uint32_t length);
    // Hands over a queue's lines, oldest first, as far as stdout takes them now.
    void Flush(PendingLines& pending, uint8_t writer);
    // One attempt at a line of a thread with no queue.
    void PutOnce(const char* line, uint32_t length);
    bool TryTakeTurn();
    void ReleaseTurn();

    int32_t m_descriptor;
    int32_t m_relayRead;
    int32_t m_relayWrite;
    uint8_t m_route;
    // One writer at a time hands bytes over (taken by a try, never waited for): the splice relay
    // is one pipe, and a line a terminal took only part of is finished before anyone else writes.
    std::atomic<bool> m_turnTaken;
    // The writer whose line a terminal took only part of (NO_WRITER: none). Read and written
    // under the turn.
    uint8_t m_tornBy;
    PendingLines m_pending[TASK_WRITER_COUNT];
};

#endif // HW_HWTASKCONSOLE_H
