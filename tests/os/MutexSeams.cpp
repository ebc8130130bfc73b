/*
 * Stands between the code under test and the C library's four pthread mutex calls, so that a test
 * can make one of them fail. FailNextCall stores a kind of call and an error for the calling
 * thread; the wrapper of that kind takes them through TakeFailure and returns the error without
 * reaching the real function. While nothing is armed, or another kind is, a call is forwarded with
 * its arguments unchanged.
 */
#include "os/MutexSeams.h"

#include <pthread.h>

extern "C" {
int __real_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes);
int __real_pthread_mutex_lock(pthread_mutex_t* mutex);
int __real_pthread_mutex_unlock(pthread_mutex_t* mutex);
int __real_pthread_mutex_trylock(pthread_mutex_t* mutex);
}

namespace mutexseams
{
namespace
{
// Per thread: the test framework and other threads keep using real mutexes meanwhile.
thread_local bool t_armed = false;
thread_local MutexCall t_call = MutexCall::Init;
thread_local int t_error = 0;
} // namespace

// There is one slot per thread, so arming again before the failure is taken replaces it. An error
// of 0 would use up the arming and still let the real call through.
void FailNextCall(MutexCall call, int error)
{
    t_call = call;
    t_error = error;
    t_armed = true;
}

} // namespace mutexseams

namespace
{
using mutexseams::MutexCall;

// Returns the armed error once for this kind of call, else 0.
int TakeFailure(MutexCall call)
{
    using namespace mutexseams;
    if (t_armed && t_call == call)
    {
        // Disarmed before returning, so the next call of this kind on the thread reaches the real
        // mutex again.
        t_armed = false;
        return t_error;
    }
    return 0;
}
} // namespace

extern "C" int __wrap_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes)
{
    const int error = TakeFailure(MutexCall::Init);
    return error != 0 ? error : __real_pthread_mutex_init(mutex, attributes);
}

extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex)
{
    const int error = TakeFailure(MutexCall::Lock);
    return error != 0 ? error : __real_pthread_mutex_lock(mutex);
}

extern "C" int __wrap_pthread_mutex_unlock(pthread_mutex_t* mutex)
{
    const int error = TakeFailure(MutexCall::Unlock);
    return error != 0 ? error : __real_pthread_mutex_unlock(mutex);
}

extern "C" int __wrap_pthread_mutex_trylock(pthread_mutex_t* mutex)
{
    const int error = TakeFailure(MutexCall::TryLock);
    return error != 0 ? error : __real_pthread_mutex_trylock(mutex);
}
