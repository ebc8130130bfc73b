#include "driver/TaskCallCounter.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>

// The C library's own allocator, under the names it exports for a replacement malloc to call.
extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* pointer);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace
{
using LockFunction = int (*)(pthread_mutex_t*);
using TimedLockFunction = int (*)(pthread_mutex_t*, const timespec*);

enum class Kind
{
    ALLOCATION,
    FREE,
    LOCK
};

constexpr int MAX_STACKS = 8;
constexpr int MAX_FRAMES = 32;

std::atomic<bool> g_counting {false};
std::atomic<uint64_t> g_allocations {0};
std::atomic<uint64_t> g_frees {0};
std::atomic<uint64_t> g_locks {0};

// The first few counted calls' stacks. A slot is claimed by the counter and published by its
// depth (0: still being written or never used).
std::atomic<uint32_t> g_stacksClaimed {0};
void* g_stacks[MAX_STACKS][MAX_FRAMES];
std::atomic<int> g_stackDepths[MAX_STACKS];
Kind g_stackKinds[MAX_STACKS];

// The real lock functions, looked up once (dlsym takes no pthread mutex and allocates, if at all,
// through the forwarders below, which do not lock).
std::atomic<LockFunction> g_realLock {nullptr};
std::atomic<TimedLockFunction> g_realTimedLock {nullptr};

// Per thread, plain static TLS of the executable: no allocation on first use.
// -1: not yet asked, 0: an ordinary thread, 1: a SCHED_FIFO thread.
thread_local signed char t_taskThread = -1;
// Set while this thread is inside the counter: whatever the counter itself calls (backtrace,
// the scheduling query) is forwarded and never counted again.
thread_local bool t_inside = false;

bool IsTaskThread()
{
    if (t_taskThread < 0)
    {
        int policy = SCHED_OTHER;
        sched_param parameters {};
        // glibc answers from the thread's descriptor (the task was created with an explicit
        // policy) under its own internal lock: no allocation, no pthread_mutex_lock.
        t_taskThread =
            (pthread_getschedparam(pthread_self(), &policy, &parameters) == 0 && policy == SCHED_FIFO) ? 1 : 0;
    }
    return t_taskThread == 1;
}

void Note(Kind kind)
{
    if (!g_counting.load(std::memory_order_relaxed) || t_inside)
    {
        return;
    }
    t_inside = true;
    if (IsTaskThread())
    {
        std::atomic<uint64_t>& counter = kind == Kind::ALLOCATION ? g_allocations
                                         : kind == Kind::FREE     ? g_frees
                                                                  : g_locks;
        counter.fetch_add(1, std::memory_order_relaxed);
        const uint32_t slot = g_stacksClaimed.fetch_add(1, std::memory_order_relaxed);
        if (slot < MAX_STACKS)
        {
            g_stackKinds[slot] = kind;
            const int depth = backtrace(g_stacks[slot], MAX_FRAMES);
            g_stackDepths[slot].store(depth > 0 ? depth : 1, std::memory_order_release);
        }
    }
    t_inside = false;
}

template <typename Function>
Function Resolve(std::atomic<Function>& cache, const char* name)
{
    Function function = cache.load(std::memory_order_acquire);
    if (function == nullptr)
    {
        function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        cache.store(function, std::memory_order_release);
    }
    return function;
}

// Resolved before main, while the process has one thread.
__attribute__((constructor)) void ResolveLocks()
{
    (void)Resolve(g_realLock, "pthread_mutex_lock");
    (void)Resolve(g_realTimedLock, "pthread_mutex_timedlock");
}

std::string Symbolise(char* line)
{
    // "object(mangled+offset) [address]": the mangled name demangled where it can be.
    std::string text = line;
    const size_t open = text.find('(');
    const size_t plus = text.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1)
    {
        const std::string mangled = text.substr(open + 1, plus - open - 1);
        int status = -1;
        char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        if (status == 0 && demangled != nullptr)
        {
            text = text.substr(0, open + 1) + demangled + text.substr(plus);
        }
        std::free(demangled);
    }
    return text;
}
} // namespace

namespace taskcalls
{

void Start()
{
    // backtrace loads the unwinder on its first call (an allocation, a dlopen): done here, on
    // this thread, so that the tasks' first counted call does not do it.
    void* frames[4];
    (void)backtrace(frames, 4);
    g_allocations = 0;
    g_frees = 0;
    g_locks = 0;
    for (std::atomic<int>& depth : g_stackDepths)
    {
        depth = 0;
    }
    g_stacksClaimed = 0;
    g_counting = true;
}

Counts Stop()
{
    g_counting = false;
    Counts counts;
    counts.allocations = g_allocations;
    counts.frees = g_frees;
    counts.lockWaits = g_locks;
    return counts;
}

std::string Counts::Describe() const
{
    std::string text;
    const uint32_t claimed = g_stacksClaimed.load();
    for (uint32_t slot = 0; slot < claimed && slot < MAX_STACKS; ++slot)
    {
        const int depth = g_stackDepths[slot].load(std::memory_order_acquire);
        if (depth == 0)
        {
            continue;
        }
        const Kind kind = g_stackKinds[slot];
        text += kind == Kind::ALLOCATION ? "allocation" : kind == Kind::FREE ? "free" : "mutex lock";
        text += " in a task:\n";
        char** lines = backtrace_symbols(g_stacks[slot], depth);
        for (int frame = 0; lines != nullptr && frame < depth; ++frame)
        {
            text += "    " + Symbolise(lines[frame]) + "\n";
        }
        std::free(lines);
    }
    return text;
}

} // namespace taskcalls

// The replacements. Each forwards first-hand to the C library and counts after: nothing here
// allocates or locks on its own account.
extern "C" {

void* malloc(size_t size) noexcept
{
    void* const pointer = __libc_malloc(size);
    Note(Kind::ALLOCATION);
    return pointer;
}

void free(void* pointer) noexcept
{
    if (pointer != nullptr)
    {
        Note(Kind::FREE);
    }
    __libc_free(pointer);
}

void* calloc(size_t count, size_t size) noexcept
{
    void* const pointer = __libc_calloc(count, size);
    Note(Kind::ALLOCATION);
    return pointer;
}

void* realloc(void* pointer, size_t size) noexcept
{
    void* const moved = __libc_realloc(pointer, size);
    Note(Kind::ALLOCATION);
    return moved;
}

void* reallocarray(void* pointer, size_t count, size_t size) noexcept
{
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes))
    {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(pointer, bytes);
}

void* memalign(size_t alignment, size_t size) noexcept
{
    void* const pointer = __libc_memalign(alignment, size);
    Note(Kind::ALLOCATION);
    return pointer;
}

void* aligned_alloc(size_t alignment, size_t size) noexcept
{
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
    {
        errno = EINVAL;
        return nullptr;
    }
    return memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) noexcept
{
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0)
    {
        return EINVAL;
    }
    void* const pointer = memalign(alignment, size);
    if (pointer == nullptr)
    {
        return ENOMEM;
    }
    *result = pointer;
    return 0;
}

void* valloc(size_t size) noexcept
{
    void* const pointer = __libc_valloc(size);
    Note(Kind::ALLOCATION);
    return pointer;
}

void* pvalloc(size_t size) noexcept
{
    void* const pointer = __libc_pvalloc(size);
    Note(Kind::ALLOCATION);
    return pointer;
}

// A lock the caller gets at once (free, or its own recursive one) waits for nobody; one that
// another thread holds at that moment is a wait, and is counted.
int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept
{
    if (pthread_mutex_trylock(mutex) == 0)
    {
        return 0;
    }
    Note(Kind::LOCK);
    return Resolve(g_realLock, "pthread_mutex_lock")(mutex);
}

int pthread_mutex_timedlock(pthread_mutex_t* mutex, const timespec* deadline) noexcept
{
    if (pthread_mutex_trylock(mutex) == 0)
    {
        return 0;
    }
    Note(Kind::LOCK);
    return Resolve(g_realTimedLock, "pthread_mutex_timedlock")(mutex, deadline);
}
}
