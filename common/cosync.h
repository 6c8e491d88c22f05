// Threads, semaphores, mutexes, spin locks and sleeping, on POSIX threads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "corefcount.h"
#include "costring.h"

// Results of every wait operation.
constexpr int OsdWaitAcquired = 0;
constexpr int OsdWaitTimedOut = 1;
constexpr int OsdWaitFailed = 3;
// Time-outs are milliseconds; this one waits without limit.
constexpr uint32_t OsdWaitInfinite = 0xFFFFFFFFu;

// Sleeps the given milliseconds; 0 gives up the processor once.
void msSleep(unsigned int milliseconds);

// Spin lock on a plain int32 that is 0 when free. Takes the lock (full
// barrier); without wait it tries once and answers false when it is taken.
// Contenders briefly raise the value above 1; only the thread that raised it
// to exactly 1 holds the lock.
bool atomicLock(int32_t* lock, bool wait);
void atomicUnlock(int32_t* lock);

// Holds a spin lock for the life of a scope, so no path out of it (an early
// return, an exception) leaves the lock taken.
class OsiSpinLockHold {
public:
    explicit OsiSpinLockHold(int32_t* lock) : lock_(lock) { atomicLock(lock_, true); }
    OsiSpinLockHold(const OsiSpinLockHold&) = delete;
    OsiSpinLockHold& operator=(const OsiSpinLockHold&) = delete;
    ~OsiSpinLockHold() { atomicUnlock(lock_); }

private:
    int32_t* lock_;
};

// Waits until no OsdThread object is alive, polling every 50 ms; gives up
// after about 10 s.
void OsdWaitForThreadClosure();

// Nothing to flush on this platform; always true.
bool OsdFlushMessageQueue(int);

// The calling thread's scheduling priority from 0.0 (lowest) to 1.0
// (highest) within its scheduling policy; 0.5 for a policy with one level.
double osx_thread_priority();
// Sets it; false when the policy has one level or the platform refuses.
bool osx_set_thread_priority(double priority);

// A reference-counted thread. The running thread holds its own reference, so
// the creator may drop its reference as soon as the thread has started.
// Threads get ids 1, 2, 3, ... as they begin to run; the main thread and
// threads not started here read id 0.
class OsdThread : public OsiReferenceCount {
public:
    // context, thread id -> exit code.
    using ThreadFunction = unsigned (*)(void* context, unsigned threadId);

    OsdThread();
    // Start at once (see open); stackSize in bytes, 0 for the default.
    OsdThread(ThreadFunction function, OsiReferenceCount* context, unsigned stackSize);
    OsdThread(ThreadFunction function, void* context, unsigned stackSize);
    OsdThread(const OsdThread&) = delete;
    OsdThread& operator=(const OsdThread&) = delete;
    // Forgets an unjoined thread (it runs on, detached), drops an owned context.
    ~OsdThread() override;

    // Starts the thread. With a reference-counted context the object holds a
    // reference on it until destroyed. Does nothing and answers isOpen() when
    // function or context is null or a thread is already open.
    bool open(ThreadFunction function, OsiReferenceCount* context, unsigned stackSize);
    bool open(ThreadFunction function, void* context, unsigned stackSize);

    // Joins the thread when one is open.
    void waitForThreadClosure();
    // Forgets the thread without joining; it runs on detached.
    void closeThreadHandle();
    // Called on this object's own thread: ends the thread at once with code.
    void exit(unsigned code);

    // A thread was started and has not been joined or forgotten.
    bool isOpen() const;
    // The id given to the running thread (0 before it began to run); the
    // exit code is valid once the thread has been joined.
    int id() const { return __atomic_load_n(&threadId_, __ATOMIC_ACQUIRE); }
    unsigned exitCode() const { return __atomic_load_n(&exitCode_, __ATOMIC_ACQUIRE); }

    static int threadId();
    static int mainThreadId() { return 0; }
    static bool isMainThread();
    // Gives the calling thread id 0.
    static void initNextId();
    // Number of OsdThread objects alive.
    static int32_t threadCount();
    // A seam for tests: the nth start from now (1 the next one) fails as
    // when the system has no thread to give (EAGAIN); 0 refuses none.
    static void refuseStart(int32_t nth);

private:
    bool start(ThreadFunction function, void* context, bool ownsContext, unsigned stackSize);
    void forget();
    static void* entry(void* object);

    pthread_attr_t attributes_;
    pthread_t handle_{};
    int32_t threadId_ = 0;
    uint32_t exitCode_ = 0;
    uint8_t open_ = 0;
    void* context_ = nullptr;
    uint8_t ownsContext_ = 0;
    ThreadFunction function_ = nullptr;
    bool attributesReady_ = false;
};

// Counting semaphore with a maximum; units signalled beyond it are lost.
// Unusable when its set-up failed or initial > maximum: waits answer
// OsdWaitFailed and signals false.
class OsdSemaphore : public OsiReferenceCount {
public:
    OsdSemaphore(const char* name, int initial, int maximum);
    // An unusable semaphore with the same name.
    OsdSemaphore(const OsdSemaphore& other);
    OsdSemaphore& operator=(const OsdSemaphore&) = delete;
    ~OsdSemaphore() override;

    // Adds n units (at most up to the maximum); false when unusable or n < 1.
    bool signal(int n) const;
    // Takes one unit, waiting at most timeoutMs (0 only tests); answers a
    // wait result.
    int waitOnSemaphore(uint32_t timeoutMs) const;

    bool isUsable() const { return conditionReady_ && attributesReady_ && mutexReady_; }
    const string_ext<char>& name() const { return name_; }

private:
    mutable pthread_mutex_t mutex_;
    pthread_mutexattr_t attributes_;
    mutable pthread_cond_t condition_;
    bool conditionReady_ = false;
    bool attributesReady_ = false;
    bool mutexReady_ = false;
    mutable int32_t count_ = 0;
    int32_t maximum_ = 0;
    string_ext<char> name_;
};

// Takes one unit of a semaphore in the constructor; the unit is consumed,
// nothing is given back on destruction.
class OsdWaitOnSemaphore {
public:
    OsdWaitOnSemaphore(const OsdSemaphore* semaphore, uint32_t timeoutMs);
    OsdWaitOnSemaphore(const OsdWaitOnSemaphore&) = delete;
    OsdWaitOnSemaphore& operator=(const OsdWaitOnSemaphore&) = delete;

    int result() const { return result_; }

private:
    int result_;
};

// Mutex that its owner thread may take again (recursive), built on a
// semaphore of one unit. Any thread may release it: a thread that does not
// own it gives it up at once.
class OsdMutex : public OsiReferenceCount {
public:
    explicit OsdMutex(const char* name);
    OsdMutex(const OsdMutex&) = delete;
    OsdMutex& operator=(const OsdMutex&) = delete;
    ~OsdMutex() override;

    // Answers a wait result; the owner takes it again at once.
    int wait(uint32_t timeoutMs);
    void release();

    bool isUsable() const { return semaphore_ && semaphore_->isUsable(); }
    const string_ext<char>& name() const { return name_; }

private:
    bool ownedByCaller() const;
    void giveUp();

    OsdSemaphore* semaphore_;
    // pthread_self() of the owner, so threads not started by OsdThread are
    // told apart as well.
    std::atomic<pthread_t> owner_{};
    std::atomic<bool> owned_{false};
    std::atomic<int32_t> recursion_{0};
    string_ext<char> name_;
};

// Scoped lock: holds the mutex from a successful wait until destruction.
class OsdWaitOnMutex {
public:
    OsdWaitOnMutex(OsdMutex* mutex, uint32_t timeoutMs);
    OsdWaitOnMutex(const OsdWaitOnMutex&) = delete;
    OsdWaitOnMutex& operator=(const OsdWaitOnMutex&) = delete;
    ~OsdWaitOnMutex();

    int result() const { return result_; }

private:
    int32_t result_;
    OsdMutex* mutex_ = nullptr;
};
