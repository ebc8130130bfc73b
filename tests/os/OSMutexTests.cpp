/*
 * Checks that the COSMutex calls turn pthread results into true or false. The fixture tests use a
 * real mutex, in one test held by a second thread to see what a try does under contention. The
 * parameterized test arms a failure through FailNextCall right before the one call it examines,
 * after the mutex has been created for real.
 */
#include "OS/OSMutex.h"

#include "os/MutexSeams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

using mutexseams::FailNextCall;
using mutexseams::MutexCall;

namespace
{
class MutexTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(COSMutex::CreateMutex(&m_mutex)); }
    void TearDown() override { COSMutex::DestroyMutex(&m_mutex); }

    COSMutex::OSMutex m_mutex;
};
} // namespace

TEST_F(MutexTest, LocksAndUnlocks)
{
    EXPECT_TRUE(COSMutex::LockMutex(&m_mutex));
    EXPECT_TRUE(COSMutex::UnlockMutex(&m_mutex));
    EXPECT_TRUE(COSMutex::TryLockMutex(&m_mutex));
    EXPECT_TRUE(COSMutex::UnlockMutex(&m_mutex));
}

TEST_F(MutexTest, TryLockOnAMutexHeldElsewhereFailsWithoutWaitingOrTakingIt)
{
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        (void)COSMutex::LockMutex(&m_mutex);
        held.set_value();
        release.get_future().wait();
        (void)COSMutex::UnlockMutex(&m_mutex);
    });
    // Waits until the holder has the mutex, so the try below cannot win it by running first.
    held.get_future().wait();

    // Tried on its own thread so that a blocking TryLock shows as a failure instead of a hang.
    std::future<bool> tried = std::async(std::launch::async, [&] { return COSMutex::TryLockMutex(&m_mutex); });
    const bool returned = tried.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released and joined before the assertion: a try that did block can now finish, and the
    // destructor of the std::async future, which waits for its thread, does not hang when the
    // assertion leaves the test.
    release.set_value();
    holder.join();
    ASSERT_TRUE(returned) << "TryLockMutex waited for the holder";
    EXPECT_FALSE(tried.get());

    // Nobody holds it now: the failed try took nothing.
    EXPECT_TRUE(COSMutex::TryLockMutex(&m_mutex));
    EXPECT_TRUE(COSMutex::UnlockMutex(&m_mutex));
}

struct FailureCase
{
    MutexCall call;
    int error;
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    // Indexed by the enumerator's value, so the order must follow the declaration of MutexCall:
    // Init is 0, TryLock is 3.
    static const char* const names[] = {"init", "lock", "unlock", "trylock"};
    *out << names[static_cast<int>(c.call)] << " error " << c.error;
}

class MutexFailure : public testing::TestWithParam<FailureCase>
{
};

// POSIX mutex calls report failure as a positive error number, never as -1.
TEST_P(MutexFailure, AnyNonZeroResultIsFalse)
{
    COSMutex::OSMutex mutex;
    ASSERT_TRUE(COSMutex::CreateMutex(&mutex));
    const FailureCase& c = GetParam();
    FailNextCall(c.call, c.error);
    switch (c.call)
    {
    case MutexCall::Init:
        // The seam answers in place of the real init, which therefore does not initialise the live
        // mutex a second time.
        EXPECT_FALSE(COSMutex::CreateMutex(&mutex));
        break;
    case MutexCall::Lock:
        EXPECT_FALSE(COSMutex::LockMutex(&mutex));
        break;
    case MutexCall::Unlock:
        // Nobody holds the mutex here; the armed error comes back before a real unlock could run
        // on it.
        EXPECT_FALSE(COSMutex::UnlockMutex(&mutex));
        break;
    case MutexCall::TryLock:
        EXPECT_FALSE(COSMutex::TryLockMutex(&mutex));
        break;
    }
    COSMutex::DestroyMutex(&mutex);
}

INSTANTIATE_TEST_SUITE_P(Errors, MutexFailure,
                         testing::Values(FailureCase {MutexCall::Init, EAGAIN}, FailureCase {MutexCall::Init, ENOMEM},
                                         FailureCase {MutexCall::Lock, EINVAL}, FailureCase {MutexCall::Lock, EDEADLK},
                                         FailureCase {MutexCall::Unlock, EPERM},
                                         FailureCase {MutexCall::TryLock, EBUSY},
                                         FailureCase {MutexCall::TryLock, EINVAL}));
