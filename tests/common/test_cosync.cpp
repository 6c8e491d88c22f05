/*
 * Exercises the thread, semaphore, mutex and spin-lock primitives of cosync against real threads.
 * OsdThread objects start their function with a context pointer as soon as they are built. The
 * tests join them with waitForThreadClosure and then check exit codes, ids, the count of live
 * objects and reference counts. Semaphore and mutex tests mix zero, finite and infinite time-outs
 * across std::thread workers, which OsdThread reports as id 0. The spin-lock tests share a plain
 * int32_t word between several threads.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cosync.h"

namespace {

using Clock = std::chrono::steady_clock;

// duration_cast truncates, so a wait that lasted 29.9 ms reads 29; the timed checks below allow
// one millisecond less than the time-out.
long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The function's return value becomes the exit code, so it reveals the id that OsdThread assigned
// to the thread.
unsigned returnThreadId(void*, unsigned threadId)
{
    return threadId;
}

// A reference-counted context that holds its thread at a gate and reports
// its deletion.
class Context : public OsiReferenceCount {
public:
    explicit Context(std::atomic<bool>* deleted) : deleted_(deleted) {}
    // Sets the caller's flag, so a test can see the moment the last reference went.
    ~Context() override { deleted_->store(true); }

    // The thread was handed the context as its OsiReferenceCount base, so the pointer is cast back
    // through that base rather than straight to Context. The wait result becomes the thread's exit
    // code.
    static unsigned waitAtGate(void* context, unsigned)
    {
        Context* self = static_cast<Context*>(static_cast<OsiReferenceCount*>(context));
        return self->gate.waitOnSemaphore(OsdWaitInfinite);
    }

    // Starts empty with room for one unit, so the thread blocks until the test signals it.
    OsdSemaphore gate{"gate", 0, 1};

private:
    // Not owned: it points at a flag that lives in the test's frame.
    std::atomic<bool>* deleted_;
};

} // namespace

// ------------------------------------------------------------------ threads

TEST(OsdThread, IdsAreDistinctAndZeroOffOsdThreads)
{
    // No OsdThread has run on the test's own thread, so it reads id 0 and counts as the main
    // thread.
    EXPECT_EQ(OsdThread::threadId(), 0);
    EXPECT_EQ(OsdThread::mainThreadId(), 0);
    EXPECT_TRUE(OsdThread::isMainThread());

    int dummy = 0;
    // Construction starts the thread at once, which is why isOpen holds right after.
    OsdThread* first = new OsdThread(&returnThreadId, static_cast<void*>(&dummy), 0);
    OsdThread* second = new OsdThread(&returnThreadId, static_cast<void*>(&dummy), 0);
    ASSERT_TRUE(first->isOpen());
    ASSERT_TRUE(second->isOpen());
    first->waitForThreadClosure();
    second->waitForThreadClosure();
    EXPECT_FALSE(first->isOpen());
    // The function's result is the exit code: the id the thread was given.
    EXPECT_EQ(first->exitCode(), static_cast<unsigned>(first->id()));
    EXPECT_GT(first->id(), 0);
    EXPECT_GT(second->id(), 0);
    EXPECT_NE(first->id(), second->id());

    OsdThread* third = new OsdThread(&returnThreadId, static_cast<void*>(&dummy), 0);
    third->waitForThreadClosure();
    // The next thread gets one more than the largest id so far; ids 3 and 4 would give 5.
    EXPECT_EQ(third->id(), std::max(first->id(), second->id()) + 1);
    // removeReference answers true when it dropped the last reference and the object is gone.
    for (OsdThread* thread : {first, second, third})
        EXPECT_TRUE(thread->removeReference());

    // A thread that OsdThread did not start reads 0 and is not the main one.
    int foreignId = -1;
    bool foreignIsMain = true;
    // A plain std::thread, not one started by OsdThread.
    std::thread foreign([&] {
        foreignId = OsdThread::threadId();
        foreignIsMain = OsdThread::isMainThread();
    });
    foreign.join();
    EXPECT_EQ(foreignId, 0);
    EXPECT_FALSE(foreignIsMain);
}

TEST(OsdThread, OpenRefusesMissingArgumentsAndASecondThread)
{
    int dummy = 0;
    OsdThread thread;
    // open refuses a null function, and on the next line a null context, leaving the thread
    // unopened.
    EXPECT_FALSE(thread.open(nullptr, static_cast<void*>(&dummy), 0));
    EXPECT_FALSE(thread.open(&returnThreadId, static_cast<void*>(nullptr), 0));
    EXPECT_FALSE(thread.isOpen());

    OsdSemaphore gate("gate", 0, 1);
    auto waitAtGate = [](void* semaphore, unsigned) -> unsigned {
        return static_cast<OsdSemaphore*>(semaphore)->waitOnSemaphore(OsdWaitInfinite);
    };
    // An explicit stack of 256 KiB; the thread blocks at the gate until it is signalled.
    ASSERT_TRUE(thread.open(waitAtGate, static_cast<void*>(&gate), 256 * 1024));
    // Already open: answers the open flag and starts nothing.
    EXPECT_TRUE(thread.open(&returnThreadId, static_cast<void*>(&dummy), 0));
    gate.signal(1);
    thread.waitForThreadClosure();
    // The thread returned its wait result, so the exit code is that result.
    EXPECT_EQ(thread.exitCode(), static_cast<unsigned>(OsdWaitAcquired));
    // The running thread gave its reference back when it ended.
    EXPECT_EQ(thread.referenceCount(), 1);
}

TEST(OsdThread, ExitEndsOnlyItsOwnThreadAndGivesTheReferenceBack)
{
    // ready holds the thread back until the test has stored the object's pointer in thread;
    // without it, load could read null.
    struct Shared {
        OsdSemaphore ready{"ready", 0, 1};
        std::atomic<OsdThread*> thread{nullptr};
        std::atomic<bool> ranOn{false};
    } shared;
    auto exitEarly = [](void* context, unsigned) -> unsigned {
        Shared* shared = static_cast<Shared*>(context);
        shared->ready.waitOnSemaphore(OsdWaitInfinite);
        // Called on its own thread, exit ends it here: ranOn is never set, and 7 rather than 1
        // becomes the exit code.
        shared->thread.load()->exit(7);
        shared->ranOn = true;
        return 1;
    };
    OsdThread* thread = new OsdThread(exitEarly, static_cast<void*>(&shared), 0);
    ASSERT_TRUE(thread->isOpen());
    // Called from another thread, exit does nothing.
    thread->exit(9);
    // Stored only after the call from the other thread, then released to the thread through ready.
    shared.thread = thread;
    shared.ready.signal(1);
    thread->waitForThreadClosure();
    EXPECT_EQ(thread->exitCode(), 7u);
    EXPECT_FALSE(shared.ranOn);
    // Only the creator's reference is left.
    EXPECT_EQ(thread->referenceCount(), 1);
    EXPECT_TRUE(thread->removeReference());
}

TEST(OsdThread, ReferenceCountedContextLivesAsLongAsTheThreadObject)
{
    const int32_t before = OsdThread::threadCount();
    std::atomic<bool> contextDeleted{false};
    Context* context = new Context(&contextDeleted);
    OsdThread* thread = new OsdThread(&Context::waitAtGate, context, 0);
    ASSERT_TRUE(thread->isOpen());
    // The thread took a reference on the context, so the count is the owner's plus the thread's.
    EXPECT_EQ(context->referenceCount(), 2);
    EXPECT_EQ(OsdThread::threadCount(), before + 1);
    // Creator and context owner let go at once: the running thread keeps the
    // object alive, and the object the context.
    context->removeReference();
    thread->removeReference();
    EXPECT_FALSE(contextDeleted);

    context->gate.signal(1);
    // Returns once the thread has ended and dropped its references, which the deletion check
    // relies on.
    OsdWaitForThreadClosure();
    EXPECT_TRUE(contextDeleted);
    EXPECT_EQ(OsdThread::threadCount(), before);
}

TEST(OsdThread, CountFollowsObjectsAlive)
{
    const int32_t before = OsdThread::threadCount();
    {
        // An unopened object still counts while it exists.
        OsdThread idle;
        EXPECT_EQ(OsdThread::threadCount(), before + 1);
        EXPECT_FALSE(idle.isOpen());
    }
    EXPECT_EQ(OsdThread::threadCount(), before);
}

// --------------------------------------------------------------- semaphores

TEST(OsdSemaphore, HoldsAtMostItsMaximum)
{
    struct Case {
        int initial, maximum, signalled;
        bool usable;
        int units;
    };
    // Units held are the initial count plus those signalled, capped at the maximum. {1, 4, 2}
    // holds 3. {0, 1, 5} holds only 1, yet the signal still reports success.
    const Case cases[] = {
        {0, 1, 5, true, 1}, // units beyond the maximum are lost
        {2, 5, 0, true, 2},
        {1, 4, 2, true, 3},
        {3, 2, 0, false, 0}, // initial above maximum: unusable
        {-1, 2, 0, true, 0}, // nothing to signal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.initial << "/" << c.maximum << "+" << c.signalled);
        OsdSemaphore semaphore("units", c.initial, c.maximum);
        EXPECT_EQ(semaphore.isUsable(), c.usable);
        // signal(0) is refused, so only the cases that add units call it.
        if (c.signalled) {
            EXPECT_EQ(semaphore.signal(c.signalled), c.usable);
        }
        for (int unit = 0; unit < c.units; ++unit)
            EXPECT_EQ(semaphore.waitOnSemaphore(0), OsdWaitAcquired);
        // A zero time-out never blocks: it times out when empty and fails outright on an unusable
        // semaphore.
        EXPECT_EQ(semaphore.waitOnSemaphore(0), c.usable ? OsdWaitTimedOut : OsdWaitFailed);
        EXPECT_EQ(OsdWaitOnSemaphore(&semaphore, 0).result(), c.usable ? OsdWaitTimedOut : OsdWaitFailed);
    }
}

TEST(OsdSemaphore, RefusesBadSignalsNullAndCopies)
{
    OsdSemaphore semaphore("original", 0, 3);
    // Counts of zero or below are refused and add nothing, as the timed-out wait shows.
    EXPECT_FALSE(semaphore.signal(0));
    EXPECT_FALSE(semaphore.signal(-2));
    EXPECT_EQ(semaphore.waitOnSemaphore(0), OsdWaitTimedOut);
    // A null semaphore fails at once, even with an infinite time-out.
    EXPECT_EQ(OsdWaitOnSemaphore(nullptr, OsdWaitInfinite).result(), OsdWaitFailed);

    OsdSemaphore copy(semaphore);
    // A copy keeps the name but is never usable: it takes no signal and every wait fails.
    EXPECT_FALSE(copy.isUsable());
    EXPECT_EQ(copy.name(), "original");
    EXPECT_FALSE(copy.signal(1));
    EXPECT_EQ(copy.waitOnSemaphore(OsdWaitInfinite), OsdWaitFailed);
}

TEST(OsdSemaphore, TimedWaitsRunTheirTimeOut)
{
    OsdSemaphore semaphore("empty", 0, 1);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(semaphore.waitOnSemaphore(30), OsdWaitTimedOut);
    EXPECT_GE(msSince(start), 29);

    // A deadline that carries into the next second is still a time-out.
    timespec now{};
    // Spins until fewer than 9 ms remain in the monotonic second, so a 10 ms deadline must carry
    // into the seconds field.
    do {
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_nsec < 991000000L);
    start = Clock::now();
    EXPECT_EQ(semaphore.waitOnSemaphore(10), OsdWaitTimedOut);
    EXPECT_GE(msSince(start), 9);

    // A wait across a full second and more.
    start = Clock::now();
    // 1020 ms spans a whole second plus 20 ms.
    EXPECT_EQ(semaphore.waitOnSemaphore(1020), OsdWaitTimedOut);
    EXPECT_GE(msSince(start), 1019);
}

TEST(OsdSemaphore, SignalWakesEveryWaiterItHasUnitsFor)
{
    OsdSemaphore semaphore("waiters", 0, 8);
    std::atomic<int> acquired{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (semaphore.waitOnSemaphore(OsdWaitInfinite) == OsdWaitAcquired)
                ++acquired;
        });
    // Gives the three waiters time to block, so the signal most likely meets them waiting rather
    // than free units.
    msSleep(20);
    // One signal of three units wakes all three waiters.
    EXPECT_TRUE(semaphore.signal(3));
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(acquired, 3);
    EXPECT_EQ(semaphore.waitOnSemaphore(0), OsdWaitTimedOut);

    // A timed waiter takes a unit signalled while it waits.
    std::thread timed([&] { EXPECT_EQ(semaphore.waitOnSemaphore(5000), OsdWaitAcquired); });
    msSleep(20);
    semaphore.signal(1);
    timed.join();
}

// ------------------------------------------------------------------ mutexes

TEST(OsdMutex, OwnerTakesItAgainAndFreesItOnTheLastRelease)
{
    OsdMutex mutex("recursive");
    // Tries once with a zero time-out from a fresh std::thread and releases on success, so each
    // call reports only its own attempt.
    auto tryFromOtherThread = [&] {
        int result = -1;
        std::thread other([&] {
            result = mutex.wait(0);
            if (result == OsdWaitAcquired)
                mutex.release();
        });
        other.join();
        return result;
    };

    ASSERT_EQ(mutex.wait(OsdWaitInfinite), OsdWaitAcquired);
    // The owner takes the mutex a second time without blocking.
    ASSERT_EQ(mutex.wait(0), OsdWaitAcquired);
    // A thread OsdThread did not start (id 0, like this one) is no owner.
    EXPECT_EQ(tryFromOtherThread(), OsdWaitTimedOut);
    mutex.release();
    // One release of two leaves the mutex still held.
    EXPECT_EQ(tryFromOtherThread(), OsdWaitTimedOut);
    mutex.release();
    EXPECT_EQ(tryFromOtherThread(), OsdWaitAcquired);

    // A release by a thread that does not own it gives the mutex up at once.
    ASSERT_EQ(mutex.wait(0), OsdWaitAcquired);
    ASSERT_EQ(mutex.wait(0), OsdWaitAcquired);
    // A release from a thread that does not own the mutex frees it, even though the owner took it
    // twice.
    std::thread releaser([&] { mutex.release(); });
    releaser.join();
    EXPECT_EQ(tryFromOtherThread(), OsdWaitAcquired);
}

TEST(OsdMutex, ScopedWaitsExcludeEachOther)
{
    OsdMutex mutex("counter");
    long counter = 0;
    const int rounds = 20000;
    auto add = [&] {
        for (int i = 0; i < rounds; ++i) {
            // Each round holds the mutex twice; the scoped objects release it when the loop body
            // ends.
            OsdWaitOnMutex lock(&mutex, OsdWaitInfinite);
            ASSERT_EQ(lock.result(), OsdWaitAcquired);
            // Taken again inside: the owner is not blocked by itself.
            OsdWaitOnMutex nested(&mutex, 0);
            ASSERT_EQ(nested.result(), OsdWaitAcquired);
            ++counter;
        }
    };
    std::thread a(add), b(add);
    a.join();
    b.join();
    EXPECT_EQ(counter, 2L * rounds);
    // Every scoped wait gave the mutex back.
    EXPECT_EQ(mutex.wait(0), OsdWaitAcquired);
    mutex.release();

    // A null mutex fails at once.
    EXPECT_EQ(OsdWaitOnMutex(nullptr, 0).result(), OsdWaitFailed);
    {
        OsdWaitOnMutex held(&mutex, 0);
        // The mutex is held by the scope above, so the other thread gives up after 10 ms.
        std::thread other([&] { EXPECT_EQ(OsdWaitOnMutex(&mutex, 10).result(), OsdWaitTimedOut); });
        other.join();
    }
}

// --------------------------------------------------------------- spin locks

TEST(AtomicLock, TryOnATakenLockLeavesItAsItWas)
{
    int32_t lock = 0;
    // With false, atomicLock tries once; success sets the word to 1.
    ASSERT_TRUE(atomicLock(&lock, false));
    EXPECT_EQ(lock, 1);
    EXPECT_FALSE(atomicLock(&lock, false));
    atomicUnlock(&lock);
    EXPECT_EQ(lock, 0);
}

TEST(AtomicLock, ExcludesUnderContention)
{
    int32_t lock = 0;
    long counter = 0;
    const int rounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                // With true, it keeps trying until it takes the lock.
                atomicLock(&lock, true);
                // Reading and writing in separate steps widens the race, so any lapse in exclusion
                // would lose increments.
                long value = counter;
                counter = value + 1;
                atomicUnlock(&lock);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 4L * rounds);
    // Every lock was matched by an unlock, so the word ends at 0.
    EXPECT_EQ(lock, 0);
}
