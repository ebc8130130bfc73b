#ifndef TESTS_OS_MUTEXSEAMS_H
#define TESTS_OS_MUTEXSEAMS_H

// Link seam of the mutex tests (the binary is linked with --wrap for the four pthread_mutex calls).
namespace mutexseams
{

enum class MutexCall
{
    Init,
    Lock,
    Unlock,
    TryLock
};

// The next such call on this thread returns `error` and leaves the mutex untouched.
void FailNextCall(MutexCall call, int error);

} // namespace mutexseams

#endif // TESTS_OS_MUTEXSEAMS_H
