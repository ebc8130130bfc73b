/*
 * Turns pthread result codes into booleans, so callers learn that a call failed but not why.
 */
#include "OS/OSMutex.h"

#include "OS/OSDefines.h"

bool COSMutex::CreateMutex(OSMutex* mutex)
{
    // Null attributes give a default, non-recursive mutex: its holder must not lock it again.
    return pthread_mutex_init(mutex, static_cast<const pthread_mutexattr_t*>(NULL_PTR)) == OS_SUCCESS;
}

void COSMutex::DestroyMutex(OSMutex* mutex)
{
    (void)pthread_mutex_destroy(mutex);
}

bool COSMutex::LockMutex(OSMutex* mutex)
{
    return pthread_mutex_lock(mutex) == OS_SUCCESS;
}

bool COSMutex::UnlockMutex(OSMutex* mutex)
{
    return pthread_mutex_unlock(mutex) == OS_SUCCESS;
}

bool COSMutex::TryLockMutex(OSMutex* mutex)
{
    return pthread_mutex_trylock(mutex) == OS_SUCCESS;
}
