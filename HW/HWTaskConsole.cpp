#include "HW/HWTaskConsole.h"

#include "OS/OSDefines.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// A task at priority 80 must never wait for whoever reads standard output: a pipe nobody reads
// fills, a terminal may be slow or stopped, and stdio's lock may be held by another thread. So a
// task does not use stdio. It formats a line into its own queue in this object and hands it over
// by non-blocking calls only; what stdout cannot take now stays queued and is tried again on the
// task's next pass. A line is far shorter than PIPE_BUF, so a pipe takes it whole or not at all;
// a terminal may take part of one, and then the rest goes out before anything else of the tasks.

namespace
{
// The calling task's queue (8 bytes of static TLS; the queues themselves are in the console,
// not on the tasks' small stacks nor in their TLS). Null in a thread that is not a task.
thread_local void* t_taskQueue = nullptr;
} // namespace

CHWTaskConsole::CHWTaskConsole()
    : m_descriptor(ERROR_VALUE),
      m_relayRead(ERROR_VALUE),
      m_relayWrite(ERROR_VALUE),
      m_route(ROUTE_NONE),
      m_turnTaken(false),
      m_tornBy(NO_WRITER),
      m_pending {}
{
}

CHWTaskConsole::~CHWTaskConsole()
{
    Close();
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
    struct stat console
    {
    };
    if (fstat(STDOUT_FILENO, &console) != 0)
    {
        return;
    }
    if (S_ISREG(console.st_mode) || S_ISSOCK(console.st_mode))
    {
        // A file never waits for a reader, and a socket is told per call not to wait. A
        // duplicate shares descriptor 1's open file description, the file offset included.
        m_descriptor = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        m_route = (m_descriptor == ERROR_VALUE) ? ROUTE_NONE : (S_ISSOCK(console.st_mode) ? ROUTE_SEND : ROUTE_WRITE);
        return;
    }
    // A pipe, a FIFO or a terminal: opened anew, a description of its own that is non-blocking.
    // O_NONBLOCK on descriptor 1 would change the description it shares with main's stdio and
    // with the shell (the shell's terminal would turn non-blocking).
    m_descriptor = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m_descriptor != ERROR_VALUE)
    {
        m_route = ROUTE_WRITE;
        return;
    }
    if (!S_ISFIFO(console.st_mode))
    {
        // A terminal this process may not open anew (another user's): no call writes to it
        // without possibly waiting (pwritev2 with RWF_NOWAIT answers EOPNOTSUPP for a terminal),
        // so the tasks print nothing.
        return;
    }
    // A pipe the process may not open anew (another user's, or no /proc). pwritev2 with
    // RWF_NOWAIT would do on Linux 6.4 and later only (pipes took IOCB_NOWAIT there); splice
    // from a pipe into a pipe is told per call not to wait on every kernel. The relay is a
    // private pipe, non-blocking at both ends, empty between two hand-overs.
    int32_t relay[2] = {ERROR_VALUE, ERROR_VALUE};
    m_descriptor = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (m_descriptor == ERROR_VALUE || pipe2(relay, O_NONBLOCK | O_CLOEXEC) != 0)
    {
        Close();
        return;
    }
    m_relayRead = relay[0];
    m_relayWrite = relay[1];
    m_route = ROUTE_SPLICE;
}

void CHWTaskConsole::Close()
{
    // No task runs. What the queues still hold is dropped: handed over from this thread, a line
    // to a pipe whose reader left would raise SIGPIPE here, where it is not blocked.
    for (PendingLines& pending : m_pending)
    {
        pending.first = 0;
        pending.count = 0;
        pending.oldestSent = 0;
    }
    m_tornBy = NO_WRITER;
    m_route = ROUTE_NONE;
    for (int32_t* descriptor : {&m_descriptor, &m_relayRead, &m_relayWrite})
    {
        if (*descriptor != ERROR_VALUE)
        {
            (void)close(*descriptor);
            *descriptor = ERROR_VALUE;
        }
    }
}

void CHWTaskConsole::EnterTask(uint8_t writer)
{
    if (writer >= TASK_WRITER_COUNT)
    {
        return;
    }
    sigset_t pipeSignal;
    (void)sigemptyset(&pipeSignal);
    (void)sigaddset(&pipeSignal, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    t_taskQueue = &m_pending[writer];
}

CHWTaskConsole::PendingLines* CHWTaskConsole::OwnQueue()
{
    for (PendingLines& pending : m_pending)
    {
        if (t_taskQueue == &pending)
        {
            return &pending;
        }
    }
    return nullptr;
}

uint32_t CHWTaskConsole::FormatLine(char* line, const char* format, va_list arguments)
{
    // vsnprintf with %d, %s and %X formats into the buffer given: no heap, no lock.
    int length = vsnprintf(line, LINE_MAX_BYTES, format, arguments);
    if (length < 0)
    {
        return 0;
    }
    if (length >= static_cast<int>(LINE_MAX_BYTES))
    {
        // Cut to the buffer, the line keeps its ending.
        length = static_cast<int>(LINE_MAX_BYTES) - 1;
        line[length - 2] = '\r';
        line[length - 1] = '\n';
    }
    return static_cast<uint32_t>(length);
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
    if (m_route == ROUTE_NONE)
    {
        return;
    }
    PendingLines* pending = OwnQueue();
    if (pending == nullptr)
    {
        char line[LINE_MAX_BYTES];
        const uint32_t length = FormatLine(line, format, arguments);
        if (length > 0)
        {
            PutOnce(line, length);
        }
        return;
    }
    const auto writer = static_cast<uint8_t>(pending - m_pending);
    if (pending->count == PENDING_LINES_PER_TASK)
    {
        // Room first for the new line, if stdout takes the oldest now.
        Flush(*pending, writer);
    }
    if (pending->count == PENDING_LINES_PER_TASK)
    {
        ++pending->dropped;
        return;
    }
    const uint32_t slot = (pending->first + pending->count) % PENDING_LINES_PER_TASK;
    const uint32_t length = FormatLine(pending->lines[slot], format, arguments);
    if (length == 0)
    {
        return;
    }
    pending->lengths[slot] = static_cast<uint16_t>(length);
    ++pending->count;
    Flush(*pending, writer);
}

void CHWTaskConsole::FlushPending()
{
    if (t_taskQueue == nullptr || m_route == ROUTE_NONE)
    {
        return;
    }
    PendingLines* pending = OwnQueue();
    if (pending != nullptr && pending->count > 0)
    {
        Flush(*pending, static_cast<uint8_t>(pending - m_pending));
    }
}

bool CHWTaskConsole::TryTakeTurn()
{
    // Acquire pairs with ReleaseTurn: the next holder sees the torn line's owner as it was left.
    return !m_turnTaken.exchange(true, std::memory_order_acquire);
}

void CHWTaskConsole::ReleaseTurn()
{
    m_turnTaken.store(false, std::memory_order_release);
}

void CHWTaskConsole::Flush(PendingLines& pending, uint8_t writer)
{
    // Busy means another writer is handing over at this moment: try again on the next pass.
    if (pending.count == 0 || !TryTakeTurn())
    {
        return;
    }
    while (pending.count > 0 && (m_tornBy == NO_WRITER || m_tornBy == writer))
    {
        const char* line = pending.lines[pending.first];
        const uint32_t left = pending.lengths[pending.first] - pending.oldestSent;
        const ssize_t taken = Put(line + pending.oldestSent, left);
        if (taken >= 0 && static_cast<uint32_t>(taken) < left)
        {
            // A terminal took part of the line: the rest goes first, nobody else's before it.
            pending.oldestSent += static_cast<uint32_t>(taken);
            m_tornBy = writer;
            break;
        }
        // EWOULDBLOCK is EAGAIN on Linux.
        if (taken < 0 && (errno == EAGAIN || errno == EINTR))
        {
            // Full now: the line waits for a later pass.
            break;
        }
        // Out whole, or never to go (EPIPE: the reader left; any other error): next line.
        if (m_tornBy == writer)
        {
            m_tornBy = NO_WRITER;
        }
        pending.first = (pending.first + 1U) % PENDING_LINES_PER_TASK;
        --pending.count;
        pending.oldestSent = 0;
    }
    ReleaseTurn();
}

void CHWTaskConsole::PutOnce(const char* line, uint32_t length)
{
    if (!TryTakeTurn())
    {
        return;
    }
    // Not into the middle of a task's torn line; a part taken of this one is all of it that goes.
    if (m_tornBy == NO_WRITER)
    {
        (void)Put(line, length);
    }
    ReleaseTurn();
}

ssize_t CHWTaskConsole::Put(const char* bytes, uint32_t length)
{
    switch (m_route)
    {
    case ROUTE_WRITE:
        return write(m_descriptor, bytes, length);
    case ROUTE_SEND:
        return send(m_descriptor, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    case ROUTE_SPLICE:
    {
        // The relay is empty and far larger than a line: it takes the line whole. splice moves
        // the relay's buffer into a free slot of stdout's pipe whole, or fails with EAGAIN (no
        // free slot) or EPIPE (no reader); what stays in the relay is read back out.
        const ssize_t queued = write(m_relayWrite, bytes, length);
        if (queued <= 0)
        {
            return queued;
        }
        const ssize_t moved =
            splice(m_relayRead, nullptr, m_descriptor, nullptr, static_cast<size_t>(queued), SPLICE_F_NONBLOCK);
        const int32_t spliceError = errno;
        const ssize_t stayed = queued - ((moved > 0) ? moved : 0);
        if (stayed > 0)
        {
            char discarded[LINE_MAX_BYTES];
            (void)read(m_relayRead, discarded, static_cast<size_t>(stayed));
        }
        errno = spliceError;
        return moved;
    }
    default:
        errno = EBADF;
        return ERROR_VALUE;
    }
}
