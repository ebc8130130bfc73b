#include "HW/HWTaskConsole.h"

#include "OS/OSDefines.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

static_assert((CHWTaskConsole::QUEUE_LINES & (CHWTaskConsole::QUEUE_LINES - 1)) == 0, "indices wrap at 2^32");

namespace
{
// How long Close waits for the printer before it cancels it (write is a cancellation point).
constexpr long CLOSE_WAIT_NS = 500000000L;
// The calling task's queue (8 bytes of static TLS); null in a thread that is not a task.
thread_local void* t_taskQueue = nullptr;
} // namespace

CHWTaskConsole::~CHWTaskConsole()
{
    Close();
    (void)sem_destroy(&m_wake);
}

bool CHWTaskConsole::OpenClosedStandardDescriptors()
{
    bool allOpen = true;
    for (int32_t descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor)
    {
        if (fcntl(descriptor, F_GETFD) != ERROR_VALUE || errno != EBADF)
        {
            continue;
        }
        // The lowest free descriptor is this one: those below it are open by now. Inherited by a
        // child like any standard descriptor, hence no O_CLOEXEC.
        const int32_t opened = open("/dev/null", O_RDWR); // NOLINT(android-cloexec-open): a standard descriptor
        if (opened == ERROR_VALUE)
        {
            allOpen = false;
        }
        else if (opened != descriptor)
        {
            (void)dup2(opened, descriptor);
            (void)close(opened);
        }
    }
    return allOpen;
}

void CHWTaskConsole::Open()
{
    Close();
    // A duplicate keeps the printer on this stdout whatever later becomes of descriptor 1.
    m_descriptor = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    m_stopping.store(false);
    const auto printer = [](void* console) -> void* {
        static_cast<CHWTaskConsole*>(console)->RunPrinter();
        return nullptr;
    };
    if (m_descriptor != ERROR_VALUE && pthread_create(&m_printer, nullptr, printer, this) != 0)
    {
        (void)close(m_descriptor);
        m_descriptor = ERROR_VALUE;
    }
}

void CHWTaskConsole::Close()
{
    if (m_descriptor == ERROR_VALUE)
    {
        return;
    }
    m_stopping.store(true, std::memory_order_release);
    (void)sem_post(&m_wake);
    timespec deadline {};
    (void)clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += (deadline.tv_nsec + CLOSE_WAIT_NS) / 1000000000L;
    deadline.tv_nsec = (deadline.tv_nsec + CLOSE_WAIT_NS) % 1000000000L;
    if (pthread_timedjoin_np(m_printer, nullptr, &deadline) != 0)
    {
        (void)pthread_cancel(m_printer);
        (void)pthread_join(m_printer, nullptr);
    }
    (void)close(m_descriptor);
    m_descriptor = ERROR_VALUE;
    // What a cancelled printer left is not for the next Open.
    for (Queue& queue : m_queues)
    {
        queue.tail.store(queue.head.load());
        queue.reported = queue.dropped.load();
    }
}

void CHWTaskConsole::EnterTask(uint8_t writer)
{
    if (writer < TASK_WRITER_COUNT)
    {
        t_taskQueue = &m_queues[writer];
    }
}

void CHWTaskConsole::Print(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    PrintV(format, arguments);
    va_end(arguments);
}

void CHWTaskConsole::PrintV(const char* format, va_list arguments)
{
    if (!IsOpen())
    {
        return;
    }
    Queue& other = m_queues[TASK_WRITER_COUNT];
    if (t_taskQueue == &m_queues[TASK_WRITER_PLAYBACK] || t_taskQueue == &m_queues[TASK_WRITER_CAPTURE])
    {
        Push(*static_cast<Queue*>(t_taskQueue), format, arguments);
    }
    else if (m_otherBusy.exchange(true, std::memory_order_acquire))
    {
        other.dropped.fetch_add(1, std::memory_order_release);
    }
    else
    {
        Push(other, format, arguments);
        m_otherBusy.store(false, std::memory_order_release);
    }
}

void CHWTaskConsole::Push(Queue& queue, const char* format, va_list arguments)
{
    const uint32_t head = queue.head.load(std::memory_order_relaxed);
    // Acquire: the printer is done with the slot it freed.
    if (head - queue.tail.load(std::memory_order_acquire) == QUEUE_LINES)
    {
        // Release: a printer that sees this drop sees the lines pushed before it (Drain).
        queue.dropped.fetch_add(1, std::memory_order_release);
        return;
    }
    // vsnprintf with %d, %s and %X formats into the slot: no heap, no lock.
    char* line = queue.lines[head % QUEUE_LINES];
    int length = vsnprintf(line, LINE_MAX_BYTES, format, arguments);
    if (length <= 0)
    {
        return;
    }
    if (length >= static_cast<int>(LINE_MAX_BYTES))
    {
        length = static_cast<int>(LINE_MAX_BYTES) - 1;
        line[length - 2] = '\r';
        line[length - 1] = '\n';
    }
    queue.lengths[head % QUEUE_LINES] = static_cast<uint32_t>(length);
    queue.droppedBefore[head % QUEUE_LINES] = queue.dropped.load(std::memory_order_relaxed);
    queue.head.store(head + 1, std::memory_order_release);
    (void)sem_post(&m_wake);
}

void CHWTaskConsole::RunPrinter()
{
    // Normal priority whoever opened, as it may wait for its reader as long as that takes. No
    // signal here: a write to a pipe whose reader left fails with EPIPE, the SIGPIPE stays pending.
    const sched_param normal {};
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    sigset_t all;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;)
    {
        // Read before the queues are drained: the last pass has everything pushed before Close.
        const bool stopping = m_stopping.load(std::memory_order_acquire);
        for (Queue& queue : m_queues)
        {
            Drain(queue);
        }
        if (stopping)
        {
            return;
        }
        while (sem_wait(&m_wake) != 0 && errno == EINTR)
        {
        }
    }
}

void CHWTaskConsole::Drain(Queue& queue)
{
    for (;;)
    {
        // The count before head: a drop after the last line seen is reported after that line.
        const uint32_t dropped = queue.dropped.load(std::memory_order_acquire);
        const uint32_t tail = queue.tail.load(std::memory_order_relaxed);
        if (queue.head.load(std::memory_order_acquire) == tail)
        {
            ReportDropped(queue, dropped);
            return;
        }
        ReportDropped(queue, queue.droppedBefore[tail % QUEUE_LINES]);
        Write(queue.lines[tail % QUEUE_LINES], queue.lengths[tail % QUEUE_LINES]);
        queue.tail.store(tail + 1, std::memory_order_release);
    }
}

void CHWTaskConsole::ReportDropped(Queue& queue, uint32_t dropped)
{
    const uint32_t count = dropped - queue.reported;
    if (count == 0)
    {
        return;
    }
    queue.reported = dropped;
    char line[LINE_MAX_BYTES];
    const int length =
        snprintf(line, sizeof(line), "loopcheck: %u console line%s dropped\r\n", count, count == 1 ? "" : "s");
    Write(line, static_cast<uint32_t>(length));
}

void CHWTaskConsole::Write(const char* bytes, uint32_t length) const
{
    while (length > 0)
    {
        const ssize_t written = write(m_descriptor, bytes, length);
        if (written > 0)
        {
            bytes += written;
            length -= static_cast<uint32_t>(written);
        }
        else if (written < 0 && errno == EAGAIN)
        {
            // Whoever shares stdout's description made it non-blocking: wait as a write would.
            pollfd writable {m_descriptor, POLLOUT, 0};
            (void)poll(&writable, 1, -1);
        }
        else if (written == 0 || errno != EINTR)
        {
            // EPIPE: the reader left, and the line with it.
            return;
        }
    }
}
