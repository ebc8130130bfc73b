#ifndef OS_OSMUTEX_H
#define OS_OSMUTEX_H

#include <pthread.h>

// Boolean-returning wrappers over a POSIX mutex that lives in the caller's storage.
class COSMutex
{
public:
    typedef pthread_mutex_t OSMutex;

    COSMutex() = default;
    ~COSMutex() = default;

    static bool CreateMutex(OSMutex* mutex);
    static void DestroyMutex(OSMutex* mutex);
    static bool LockMutex(OSMutex* mutex);
    static bool UnlockMutex(OSMutex* mutex);
    // Never blocks: false both when another thread holds the mutex and on any error.
    static bool TryLockMutex(OSMutex* mutex);
};

#endif // OS_OSMUTEX_H
