/*
 * Builds threads, counting semaphores, a recursive mutex, a spin lock on an atomic counter,
 * sleeping and thread priority on POSIX threads. OsdThread starts a pthread that calls a function
 * with a context and a fresh id. It holds a reference on itself while that thread runs, and
 * optionally one on the context. A process-wide count of live OsdThread objects is what
 * OsdWaitForThreadClosure polls. OsdSemaphore keeps a bounded count under a mutex and a condition
 * variable. OsdMutex is a one-unit semaphore plus an owner and a depth. OsdWaitOnSemaphore and
 * OsdWaitOnMutex wait in their constructors.
 */
#include "cosync.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace {

// The calling thread's id: OsdThread gives it to the threads it starts;
// every other thread reads 0.
thread_local int32_t t_threadId = 0;
// Ids handed out so far (the last one given).
int32_t s_nextId = 0;
// OsdThread objects alive.
int32_t s_threadCount = 0;
// Starts left before the one refused (0: none is).
int32_t s_refuseIn = 0;
// Recorded at program start, on the thread that runs static initialisation.
const pthread_t s_mainThread = pthread_self();

// Unlocks on every way out of a semaphore wait, also when the waiting thread
// is cancelled (cancellation unwinds the stack).
class ScopedUnlock {
public:
    explicit ScopedUnlock(pthread_mutex_t* mutex) : mutex_(mutex) {}
    ScopedUnlock(const ScopedUnlock&) = delete;
    ScopedUnlock& operator=(const ScopedUnlock&) = delete;
    ~ScopedUnlock() { pthread_mutex_unlock(mutex_); }

private:
    pthread_mutex_t* mutex_;
};

// Absolute monotonic deadline timeoutMs from now.
timespec deadlineAfter(uint32_t timeoutMs)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Splitting into whole seconds and a millisecond remainder keeps the sum below 2e9, so it fits
    // a 32-bit long; e.g. tv_nsec 900000000 and 1500 ms give 1400000000 here, then tv_sec += 1 + 1
    // and tv_nsec = 400000000.
    long nanoseconds = now.tv_nsec + static_cast<long>(timeoutMs % 1000u) * 1000000L;
    now.tv_sec += static_cast<time_t>(timeoutMs / 1000u) + nanoseconds / 1000000000L;
    now.tv_nsec = nanoseconds % 1000000000L;
    return now;
}

} // namespace

void msSleep(unsigned int milliseconds)
{
    // A zero wait only gives up the processor to other ready threads instead of sleeping.
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    usleep(static_cast<useconds_t>(milliseconds) * 1000u);
}

// The counter is a lock only for the caller whose increment takes it from 0 to 1; every other
// caller backs its increment out and, with wait, yields and tries again, without wait, answers
// false at once.
bool atomicLock(int32_t* lock, bool wait)
{
    if (__atomic_add_fetch(lock, 1, __ATOMIC_SEQ_CST) == 1)
        return true;
    for (;;) {
        // Without undoing the failed increment the counter would stay above 0 and no later caller
        // could ever see 1.
        __atomic_sub_fetch(lock, 1, __ATOMIC_SEQ_CST);
        if (!wait)
            return false;
        msSleep(0);
        if (__atomic_add_fetch(lock, 1, __ATOMIC_SEQ_CST) == 1)
            return true;
    }
}

// Pairs with an atomicLock that answered true; it takes back that caller's increment.
void atomicUnlock(int32_t* lock)
{
    __atomic_sub_fetch(lock, 1, __ATOMIC_SEQ_CST);
}

// Counts live OsdThread objects, not running threads, and polls up to 201 times with 50 ms between
// checks, so it gives up after about 10 seconds; there is no sleep after the last check.
void OsdWaitForThreadClosure()
{
    const int checks = 201;
    for (int check = 0; check < checks; ++check) {
        if (OsdThread::threadCount() == 0)
            return;
        if (check + 1 < checks)
            msSleep(50);
    }
}

// Has nothing to flush and reports success whatever the argument.
bool OsdFlushMessageQueue(int)
{
    return true;
}

// Maps the calling thread's priority into 0..1 within its policy's range, e.g. range 1..99 and
// priority 50 give 49/98 = 0.5; an unreadable or empty range answers 0.5.
double osx_thread_priority()
{
    int policy = 0;
    sched_param parameters{};
    if (pthread_getschedparam(pthread_self(), &policy, &parameters) != 0)
        return 0.5;
    int lowest = sched_get_priority_min(policy);
    int highest = sched_get_priority_max(policy);
    if (lowest < 0 || highest <= lowest)
        return 0.5;
    return static_cast<double>(parameters.sched_priority - lowest) / (highest - lowest);
}

bool osx_set_thread_priority(double priority)
{
    int policy = 0;
    sched_param parameters{};
    if (pthread_getschedparam(pthread_self(), &policy, &parameters) != 0)
        return false;
    int lowest = sched_get_priority_min(policy);
    int highest = sched_get_priority_max(policy);
    if (lowest < 0 || highest <= lowest)
        return false;
    // Written as a negated comparison so that NaN also becomes 0.
    if (!(priority >= 0.0))
        priority = 0.0;
    if (priority > 1.0)
        priority = 1.0;
    // With range 1..99, 0.25 gives 1 + lround(24.5) = 26, since lround rounds halves away from
    // zero.
    parameters.sched_priority = lowest + static_cast<int>(std::lround(priority * (highest - lowest)));
    return pthread_setschedparam(pthread_self(), policy, &parameters) == 0;
}

// ---------------------------------------------------------------- OsdThread

OsdThread::OsdThread()
{
    // Every object counts from here, started or not; failed attributes make each later start fail
    // with EAGAIN.
    attributesReady_ = pthread_attr_init(&attributes_) == 0
        && pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_JOINABLE) == 0;
    __atomic_add_fetch(&s_threadCount, 1, __ATOMIC_SEQ_CST);
}

OsdThread::OsdThread(ThreadFunction function, OsiReferenceCount* context, unsigned stackSize)
    : OsdThread()
{
    open(function, context, stackSize);
}

OsdThread::OsdThread(ThreadFunction function, void* context, unsigned stackSize)
    : OsdThread()
{
    open(function, context, stackSize);
}

OsdThread::~OsdThread()
{
    // A thread still open is detached rather than joined, so destruction never waits for it to
    // end.
    forget();
    if (attributesReady_)
        pthread_attr_destroy(&attributes_);
    if (ownsContext_ && context_)
        static_cast<OsiReferenceCount*>(context_)->removeReference();
    __atomic_sub_fetch(&s_threadCount, 1, __ATOMIC_SEQ_CST);
}

bool OsdThread::open(ThreadFunction function, OsiReferenceCount* context, unsigned stackSize)
{
    return start(function, context, true, stackSize);
}

bool OsdThread::open(ThreadFunction function, void* context, unsigned stackSize)
{
    return start(function, context, false, stackSize);
}

bool OsdThread::start(ThreadFunction function, void* context, bool ownsContext, unsigned stackSize)
{
    // Already open answers true; a null function or context on a closed object answers false and
    // changes nothing.
    if (!function || !context || isOpen())
        return isOpen();

    // A context held from an earlier, finished run is given back first.
    if (ownsContext_ && context_)
        static_cast<OsiReferenceCount*>(context_)->removeReference();
    handle_ = pthread_t{};
    if (ownsContext)
        static_cast<OsiReferenceCount*>(context)->addReference();
    ownsContext_ = ownsContext;
    context_ = context;
    function_ = function;
    // Cleared before the start so that a previous run's id and exit code are not read as this
    // run's.
    __atomic_store_n(&threadId_, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&exitCode_, 0u, __ATOMIC_RELEASE);

    // The running thread's reference, given back when its function returns.
    addReference();
    // The stack size stays in the shared attributes for later starts of this object.
    if (stackSize != 0 && attributesReady_)
        pthread_attr_setstacksize(&attributes_, stackSize);
    // Set before the thread can run, so that exit() sees it.
    __atomic_store_n(&open_, 1, __ATOMIC_RELEASE);
    int error = attributesReady_ ? 0 : EAGAIN;
    // After refuseStart(3) the first start counts 3 to 2, the second 2 to 1, and the third reaches
    // 0 and is refused; once at 0 no start is refused.
    if (error == 0 && __atomic_load_n(&s_refuseIn, __ATOMIC_ACQUIRE) > 0
        && __atomic_sub_fetch(&s_refuseIn, 1, __ATOMIC_ACQ_REL) == 0)
        error = EAGAIN;
    if (error == 0)
        error = pthread_create(&handle_, &attributes_, &OsdThread::entry, this);
    if (error == 0)
        return true;

    // Undoes each step of the start: the open flag, the running thread's reference and the context
    // reference taken above.
    __atomic_store_n(&open_, 0, __ATOMIC_RELEASE);
    handle_ = pthread_t{};
    removeReference();
    if (ownsContext)
        static_cast<OsiReferenceCount*>(context)->removeReference();
    context_ = nullptr;
    ownsContext_ = 0;
    function_ = nullptr;
    return false;
}

void OsdThread::refuseStart(int32_t nth)
{
    // Zero or a negative nth turns the refusal off.
    __atomic_store_n(&s_refuseIn, nth > 0 ? nth : 0, __ATOMIC_RELEASE);
}

void* OsdThread::entry(void* object)
{
    OsdThread* thread = static_cast<OsdThread*>(object);

    // Gives the running thread's reference back also when exit() ends the
    // thread early (pthread_exit unwinds the stack).
    class RunningReference {
    public:
        explicit RunningReference(OsdThread* thread) : thread_(thread) {}
        RunningReference(const RunningReference&) = delete;
        RunningReference& operator=(const RunningReference&) = delete;
        ~RunningReference() { thread_->removeReference(); }

    private:
        OsdThread* thread_;
    } reference(thread);

    // Ids begin at 1 and grow with each run; 0 stays for threads not started here. Both copies let
    // exit() check that it is called on this thread.
    int32_t id = __atomic_add_fetch(&s_nextId, 1, __ATOMIC_SEQ_CST);
    t_threadId = id;
    __atomic_store_n(&thread->threadId_, id, __ATOMIC_RELEASE);
    unsigned code = thread->function_(thread->context_, static_cast<unsigned>(id));
    __atomic_store_n(&thread->exitCode_, code, __ATOMIC_RELEASE);
    return nullptr;
}

// Joins the thread; when the join fails the object stays open, so a later forget can still detach
// it.
void OsdThread::waitForThreadClosure()
{
    if (!isOpen())
        return;
    if (pthread_join(handle_, nullptr) != 0)
        return;
    handle_ = pthread_t{};
    __atomic_store_n(&open_, 0, __ATOMIC_RELEASE);
}

void OsdThread::closeThreadHandle()
{
    forget();
}

// A thread that is never joined must be detached, or its stack and
// descriptor stay allocated after it ends.
void OsdThread::forget()
{
    if (!isOpen())
        return;
    pthread_detach(handle_);
    handle_ = pthread_t{};
    __atomic_store_n(&open_, 0, __ATOMIC_RELEASE);
}

void OsdThread::exit(unsigned code)
{
    int32_t id = __atomic_load_n(&threadId_, __ATOMIC_ACQUIRE);
    // Acts only on the thread this object started, found by matching its id with the caller's;
    // from any other thread it does nothing.
    if (!isOpen() || id == 0 || id != t_threadId)
        return;
    __atomic_store_n(&exitCode_, code, __ATOMIC_RELEASE);
    pthread_exit(nullptr);
}

bool OsdThread::isOpen() const
{
    return __atomic_load_n(&open_, __ATOMIC_ACQUIRE) != 0;
}

int OsdThread::threadId()
{
    return t_threadId;
}

bool OsdThread::isMainThread()
{
    return pthread_equal(pthread_self(), s_mainThread) != 0;
}

void OsdThread::initNextId()
{
    // Resets only the calling thread's id to 0; the shared id counter goes on.
    t_threadId = 0;
}

int32_t OsdThread::threadCount()
{
    return __atomic_load_n(&s_threadCount, __ATOMIC_SEQ_CST);
}

// ------------------------------------------------------------- OsdSemaphore

OsdSemaphore::OsdSemaphore(const char* name, int initial, int maximum) : name_(name)
{
    // Leaves the condition variable and mutex uninitialised and their ready flags unset.
    if (initial > maximum)
        return;

    // Deadlines are taken on the monotonic clock, so that a change of the
    // wall clock neither stretches nor cuts a timed wait.
    pthread_condattr_t conditionAttributes;
    if (pthread_condattr_init(&conditionAttributes) == 0) {
        conditionReady_ = pthread_condattr_setclock(&conditionAttributes, CLOCK_MONOTONIC) == 0
            && pthread_cond_init(&condition_, &conditionAttributes) == 0;
        pthread_condattr_destroy(&conditionAttributes);
    }
    attributesReady_ = pthread_mutexattr_init(&attributes_) == 0;
    // An error-checking mutex turns a relock by the same thread into an error, which signal and
    // waitOnSemaphore report as failure.
    mutexReady_ = attributesReady_
        && pthread_mutexattr_settype(&attributes_, PTHREAD_MUTEX_ERRORCHECK) == 0
        && pthread_mutex_init(&mutex_, &attributes_) == 0;
    maximum_ = maximum;
    // The starting count comes through signal, which ignores an initial value below 1.
    signal(initial);
}

// Copies the reference-count base and the name only; no condition variable or mutex is initialised
// for the copy.
OsdSemaphore::OsdSemaphore(const OsdSemaphore& other) : OsiReferenceCount(other), name_(other.name_) {}

OsdSemaphore::~OsdSemaphore()
{
    if (conditionReady_)
        pthread_cond_destroy(&condition_);
    if (mutexReady_)
        pthread_mutex_destroy(&mutex_);
    if (attributesReady_)
        pthread_mutexattr_destroy(&attributes_);
}

bool OsdSemaphore::signal(int n) const
{
    if (!isUsable() || n < 1)
        return false;
    if (pthread_mutex_lock(&mutex_) != 0)
        return false;
    // Adds at most the room left: with maximum 3 and count 2, signal(5) adds 1 and wakes one
    // waiter; a full semaphore still answers true.
    int32_t room = maximum_ - count_;
    int32_t add = n < room ? n : room;
    if (add >= 1) {
        count_ += add;
        // One unit wakes one waiter; several wake them all, and those that
        // find no unit left wait again.
        if (add == 1)
            pthread_cond_signal(&condition_);
        else
            pthread_cond_broadcast(&condition_);
    }
    pthread_mutex_unlock(&mutex_);
    return true;
}

int OsdSemaphore::waitOnSemaphore(uint32_t timeoutMs) const
{
    if (!isUsable())
        return OsdWaitFailed;
    // timeoutMs 0 is a poll: it answers at once when no unit is free.
    const bool limited = timeoutMs != OsdWaitInfinite;
    // One deadline for the whole wait: wakes that find no unit left do not
    // start the time-out again.
    timespec deadline{};
    if (limited && timeoutMs != 0)
        deadline = deadlineAfter(timeoutMs);

    if (pthread_mutex_lock(&mutex_) != 0)
        return OsdWaitFailed;
    ScopedUnlock unlock(&mutex_);
    // The loop covers spurious wakes and units taken by another waiter first; ScopedUnlock
    // releases the mutex on every return.
    while (count_ < 1) {
        if (limited && timeoutMs == 0)
            return OsdWaitTimedOut;
        int error = limited ? pthread_cond_timedwait(&condition_, &mutex_, &deadline)
                            : pthread_cond_wait(&condition_, &mutex_);
        if (error == ETIMEDOUT)
            return OsdWaitTimedOut;
        if (error != 0)
            return OsdWaitFailed;
    }
    --count_;
    return OsdWaitAcquired;
}

// A null or unusable semaphore fails without waiting.
OsdWaitOnSemaphore::OsdWaitOnSemaphore(const OsdSemaphore* semaphore, uint32_t timeoutMs)
    : result_(semaphore && semaphore->isUsable() ? semaphore->waitOnSemaphore(timeoutMs) : OsdWaitFailed)
{
}

// ----------------------------------------------------------------- OsdMutex

OsdMutex::OsdMutex(const char* name) : semaphore_(new OsdSemaphore(name, 1, 1)), name_(name) {}

OsdMutex::~OsdMutex()
{
    // Gives back this mutex's reference on its semaphore.
    if (semaphore_)
        semaphore_->removeReference();
}

bool OsdMutex::ownedByCaller() const
{
    // owned_ is checked first so that a stale owner_ left by an earlier holder does not count.
    return owned_.load() && pthread_equal(owner_.load(), pthread_self()) != 0;
}

int OsdMutex::wait(uint32_t timeoutMs)
{
    if (!semaphore_)
        return OsdWaitFailed;
    // The owner waits again without touching the semaphore; each extra wait needs its own release.
    if (ownedByCaller()) {
        ++recursion_;
        return OsdWaitAcquired;
    }
    if (!semaphore_->isUsable())
        return OsdWaitFailed;
    int result = semaphore_->waitOnSemaphore(timeoutMs);
    if (result == OsdWaitAcquired) {
        owner_.store(pthread_self());
        recursion_.store(1);
        owned_.store(true);
    }
    return result;
}

void OsdMutex::release()
{
    if (!semaphore_)
        return;
    // For the owner, release after two waits takes the depth 2 to 1 and returns; the next finds 1
    // and gives the unit back.
    if (ownedByCaller() && recursion_.fetch_sub(1) > 1)
        return;
    giveUp();
}

// Ownership is cleared before the signal, because the next holder writes its own ownership after
// its wait and must not be overwritten.
void OsdMutex::giveUp()
{
    recursion_.store(0);
    owned_.store(false);
    semaphore_->signal(1);
}

OsdWaitOnMutex::OsdWaitOnMutex(OsdMutex* mutex, uint32_t timeoutMs)
{
    if (!mutex || !mutex->isUsable()) {
        result_ = OsdWaitFailed;
        return;
    }
    result_ = mutex->wait(timeoutMs);
    // The mutex is remembered only when acquired, so the destructor releases nothing that this
    // waiter did not take.
    if (result_ == OsdWaitAcquired)
        mutex_ = mutex;
}

OsdWaitOnMutex::~OsdWaitOnMutex()
{
    if (mutex_)
        mutex_->release();
}
