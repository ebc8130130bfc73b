#ifndef TESTS_DRIVER_TASKCALLCOUNTER_H
#define TESTS_DRIVER_TASKCALLCOUNTER_H

#include <cstdint>
#include <string>

// Counts what the driver's real-time tasks must not do once they run: take memory from the heap
// or wait for a mutex another thread holds. A binary linked with TaskCallCounter.cpp has its own
// malloc, free, calloc, realloc, reallocarray, posix_memalign, aligned_alloc, memalign, valloc,
// pvalloc and pthread_mutex_lock (and pthread_mutex_timedlock); each one forwards to the C
// library's own and, between Start and Stop, counts the call when it comes from a SCHED_FIFO
// thread (the tasks are the only ones in the test process). A lock is counted only when it would
// wait: its pthread_mutex_trylock found the mutex held. A lock nobody else holds at that moment
// (libasound's per-stream lock, which only the stream's task takes) waits for nothing.
namespace taskcalls
{

struct Counts
{
    uint64_t allocations = 0; // malloc and its kin, free not included
    uint64_t frees = 0;
    uint64_t lockWaits = 0; // pthread_mutex_lock / timedlock on a mutex another thread held
    // The call stacks of the first few counted calls, symbolised (empty when there were none).
    std::string Describe() const;
};

// Clears the counts and starts counting. Call from a thread that is not SCHED_FIFO.
void Start();
// Stops counting and returns what was counted since Start.
Counts Stop();

} // namespace taskcalls

#endif // TESTS_DRIVER_TASKCALLCOUNTER_H
