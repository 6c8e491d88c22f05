/*
 * Runs a function once per index of a range, either on a pool of worker threads held in static
 * state or serially on the calling thread, and passes on what the runs write. parallelFor opens
 * the pool on first use, counts the runs with beginRun, hands each index to an idle worker with
 * addRun and then waits in waitForCompletion. Idle workers are counted by a shared semaphore, each
 * worker sleeps on a semaphore of its own, and the run that brings the count to zero signals
 * completion. Each worker's text is moved to shared lists when its run ends and is handed to the
 * output callbacks while the caller waits.
 */
#include "coparallel.h"

#include <unistd.h>

std::atomic<int32_t> OsiThreadPool::NumberOfThreads{0};
OsiThreadPool::OsiThreadPoolInfo OsiThreadPool::ThreadsInfo[256];
OsdMutex* OsiThreadPool::Mutex = nullptr;
OsdSemaphore* OsiThreadPool::FreeSemaphore = nullptr;
OsdSemaphore* OsiThreadPool::CompleteSemaphore = nullptr;
int32_t OsiThreadPool::RunCount = 0;
int32_t OsiThreadPool::ActiveThreads = 0;
std::atomic<uint8_t> OsiThreadPool::Close{0};
std::atomic<uint8_t> OsiThreadPool::Initialised{0};
uint8_t OsiThreadPool::HasStdOut = 0;
uint8_t OsiThreadPool::HasStdErr = 0;
std::vector<string_ext<char>> OsiThreadPool::StdOutStringList;
std::vector<string_ext<char>> OsiThreadPool::StdErrStringList;
std::atomic<int32_t> OsiThreadPool::Instance{0};

namespace {

// Texts written on threads with OsdThread id 0; only the serial path empties
// and delivers them.
string_ext<char> SerialisedStdOutString;
string_ext<char> SerialisedStdErrString;
OsiOutputCallback StdOutCallback = nullptr;
OsiOutputCallback StdErrCallback = nullptr;

// Keeps the pool's object count above 0 until program exit. Whichever pool
// object ends last closes the pool; a program's own object may end after the
// statics here, so closing touches only pointers and trivially destroyed state.
OsiThreadPool ThreadPoolSingleton;

void runSerially(void* context, OsiParallelFunction function, int64_t first, int64_t last)
{
    // Each index starts with empty texts and runs as worker 0, writing into the serial text; its
    // output is delivered before the next index runs.
    for (int64_t index = first; index <= last; ++index) {
        SerialisedStdOutString.clear();
        SerialisedStdErrString.clear();
        function(context, static_cast<int>(index), 0, SerialisedStdOutString);
        if (!SerialisedStdOutString.empty() && StdOutCallback)
            StdOutCallback(SerialisedStdOutString);
        if (!SerialisedStdErrString.empty() && StdErrCallback)
            StdErrCallback(SerialisedStdErrString);
    }
}

} // namespace

int numberOfCores()
{
    // Online processors are tried first, then configured ones, and the answer is 1 when both fail.
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (cores <= 0)
        cores = sysconf(_SC_NPROCESSORS_CONF);
    return cores > 0 ? static_cast<int>(cores) : 1;
}

void parallelFor(void* context, OsiParallelFunction function, int first, int last, bool serial)
{
    if (!function || first > last)
        return;
    if (!serial) {
        // The first call opens one worker per core; if the pool cannot open, the runs go serially
        // below.
        if (!OsiThreadPool::numberOfThreads())
            OsiThreadPool::initialise(0);
        if (OsiThreadPool::numberOfThreads()) {
            // Every run is counted before the first one is handed out, so runs that end early
            // cannot bring the count to zero and signal completion while indices are still being
            // added.
            OsiThreadPool::beginRun(static_cast<int>(static_cast<int64_t>(last) - first + 1));
            for (int64_t index = first; index <= last; ++index)
                OsiThreadPool::addRun(context, function, static_cast<int>(index));
            OsiThreadPool::waitForCompletion();
            return;
        }
    }
    runSerially(context, function, first, last);
}

void openThreadPool(int count)
{
    OsiThreadPool::initialise(count);
}

void closeThreadPool()
{
    OsiThreadPool::close();
}

int numberOfThreads()
{
    return OsiThreadPool::numberOfThreads();
}

bool writeToStdOutString(const char* text)
{
    return OsiThreadPool::writeToStdString(text, true);
}

bool writeToStdErrString(const char* text)
{
    return OsiThreadPool::writeToStdString(text, false);
}

OsiOutputCallback setStdOutCallback(OsiOutputCallback callback)
{
    OsiOutputCallback previous = StdOutCallback;
    StdOutCallback = callback;
    return previous;
}

OsiOutputCallback getStdOutCallback()
{
    return StdOutCallback;
}

OsiOutputCallback setStdErrCallback(OsiOutputCallback callback)
{
    OsiOutputCallback previous = StdErrCallback;
    StdErrCallback = callback;
    return previous;
}

OsiOutputCallback getStdErrCallback()
{
    return StdErrCallback;
}

// ------------------------------------------------------------ OsiThreadPool

OsiThreadPool::OsiThreadPool()
{
    ++Instance;
}

OsiThreadPool::~OsiThreadPool()
{
    if (--Instance == 0)
        close();
}

bool OsiThreadPool::initialise(int count)
{
    // Once a pool has been opened, this answers false and changes nothing, and that holds after a
    // close as well.
    if (Initialised.load())
        return false;
    int cores = numberOfCores();
    // A count from 1 to one below the number of cores is used as given; anything else means one
    // worker per core, capped at MaximumThreads. Example: with 8 cores and a cap of at least 8, a
    // count of 4 gives 4 workers, while 0 or 12 give 8.
    int workers = count >= 1 && count < cores ? count : cores;
    if (workers > MaximumThreads)
        workers = MaximumThreads;
    return initialiseThreads(workers);
}

bool OsiThreadPool::initialiseThreads(int count)
{
    if (count < 1 || count > MaximumThreads || NumberOfThreads.load() != 0)
        return false;

    Close.store(0);
    RunCount = 0;
    ActiveThreads = 0;
    Mutex = new OsdMutex("OsiThreadPool");
    // One unit per idle worker: addRun takes one per run and finishRun gives it back, so addRun
    // blocks only while every worker is busy.
    FreeSemaphore = new OsdSemaphore("OsiThreadPool free", count, count);
    // Starts with no unit; the run that brings RunCount to zero gives it one.
    CompleteSemaphore = new OsdSemaphore("OsiThreadPool complete", 0, 1);
    NumberOfThreads.store(count);

    int started = 0;
    {
        OsdWaitOnMutex lock(Mutex, OsdWaitInfinite);
        for (; started < count; ++started) {
            OsiThreadPoolInfo& info = ThreadsInfo[started];
            info.semaphore = new OsdSemaphore("OsiThreadPool worker", 0, 1);
            info.stdOutText = new string_ext<char>();
            info.stdErrText = new string_ext<char>();
            info.context = nullptr;
            info.function = nullptr;
            info.workerNumber = started;
            info.runIndex = 0;
            // Stays zero until the worker records its own id in run; writeToStdString finds a
            // worker's slot by this field.
            __atomic_store_n(&info.threadId, 0, __ATOMIC_RELAXED);
            // The pool keeps its reference on the thread until close joins it.
            info.thread = new OsdThread(&OsiThreadPool::threadCallback, static_cast<void*>(&info), 0);
            // When a thread fails to open, this slot's objects are released and the workers
            // already started are shut down below.
            if (!info.thread->isOpen()) {
                info.thread->removeReference();
                info.thread = nullptr;
                info.semaphore->removeReference();
                info.semaphore = nullptr;
                delete info.stdOutText;
                info.stdOutText = nullptr;
                delete info.stdErrText;
                info.stdErrText = nullptr;
                break;
            }
        }
    }
    // A worker that never started would leave its runs unfinished for ever.
    if (started < count) {
        shutDown(started);
        return false;
    }
    Initialised.store(1);
    return true;
}

void OsiThreadPool::beginRun(int runs)
{
    OsdWaitOnMutex lock(Mutex, OsdWaitInfinite);
    RunCount += runs;
}

void OsiThreadPool::addRun(void* context, OsiParallelFunction function, int index)
{
    if (!function)
        return;
    // Holding a free unit means some slot has no function, because finishRun clears the function
    // before it gives the unit back.
    OsdWaitOnSemaphore free(FreeSemaphore, OsdWaitInfinite);
    OsdWaitOnMutex lock(Mutex, OsdWaitInfinite);
    int count = NumberOfThreads.load();
    for (int worker = 0; worker < count; ++worker) {
        OsiThreadPoolInfo& info = ThreadsInfo[worker];
        if (info.function)
            continue;
        ++ActiveThreads;
        info.context = context;
        info.function = function;
        info.runIndex = index;
        // This worker's own unit wakes only that worker, which then runs the slot just filled.
        info.semaphore->signal(1);
        return;
    }
}

void OsiThreadPool::waitForCompletion()
{
    for (;;) {
        // Waits in slices of 50 so that the workers' output reaches the callbacks while runs go
        // on. The flush comes before the check, and finishRun queues its text under the same mutex
        // the flush takes, so the last run's text is delivered before returning.
        int result = CompleteSemaphore->waitOnSemaphore(50);
        flushStdOutAndStdErr();
        if (result == OsdWaitAcquired)
            return;
    }
}

void OsiThreadPool::flushStringList(uint8_t& flag, std::vector<string_ext<char>>& list,
                                    OsiOutputCallback callback)
{
    OsdWaitOnMutex lock(Mutex, OsdWaitInfinite);
    if (!flag)
        return;
    // The texts are joined in the order their runs finished and given to the callback in one call,
    // while the mutex is still held.
    string_ext<char> joined;
    for (const string_ext<char>& text : list)
        joined += text;
    list.clear();
    if (callback && !joined.empty())
        callback(joined);
    flag = 0;
}

void OsiThreadPool::flushStdOutAndStdErr()
{
    flushStringList(HasStdOut, StdOutStringList, StdOutCallback);
    flushStringList(HasStdErr, StdErrStringList, StdErrCallback);
}

bool OsiThreadPool::writeToStdString(const char* text, bool toStdOut)
{
    if (!text)
        return false;
    int id = OsdThread::threadId();
    // Text from the main thread goes to the serial texts that runSerially delivers.
    if (id == OsdThread::mainThreadId()) {
        (toStdOut ? SerialisedStdOutString : SerialisedStdErrString) += text;
        return true;
    }
    int count = NumberOfThreads.load();
    // A worker finds its slot by the id it recorded and appends without a lock, because finishRun,
    // which moves that text, runs on the same thread; text from any other thread is refused.
    for (int worker = 0; worker < count; ++worker) {
        OsiThreadPoolInfo& info = ThreadsInfo[worker];
        if (__atomic_load_n(&info.threadId, __ATOMIC_RELAXED) != id)
            continue;
        *(toStdOut ? info.stdOutText : info.stdErrText) += text;
        return true;
    }
    return false;
}

void OsiThreadPool::close()
{
    int count = NumberOfThreads.load();
    // A pool with no workers, whether never opened or already closed, has nothing to shut down.
    if (count == 0)
        return;
    shutDown(count);
}

void OsiThreadPool::shutDown(int started)
{
    {
        OsdWaitOnMutex lock(Mutex, OsdWaitInfinite);
        // Set before the wake-ups below, so each worker leaves its loop once it is woken.
        Close.store(1);
    }
    // Each worker is woken by a unit of its own, its only way out of its
    // wait; joined so that no worker touches the pool's objects after they
    // are released. A unit already pending (a run handed over and not yet
    // taken) wakes it as well: it makes that run and then sees the close.
    for (int worker = 0; worker < started; ++worker)
        ThreadsInfo[worker].semaphore->signal(1);
    for (int worker = 0; worker < started; ++worker) {
        OsiThreadPoolInfo& info = ThreadsInfo[worker];
        info.thread->waitForThreadClosure();
        info.thread->removeReference();
        info.thread = nullptr;
        info.semaphore->removeReference();
        info.semaphore = nullptr;
        delete info.stdOutText;
        info.stdOutText = nullptr;
        delete info.stdErrText;
        info.stdErrText = nullptr;
        info.context = nullptr;
        info.function = nullptr;
        __atomic_store_n(&info.threadId, 0, __ATOMIC_RELAXED);
    }
    // Cleared only after every worker has been joined.
    NumberOfThreads.store(0);
    Mutex->removeReference();
    Mutex = nullptr;
    FreeSemaphore->removeReference();
    FreeSemaphore = nullptr;
    CompleteSemaphore->removeReference();
    CompleteSemaphore = nullptr;
}

unsigned OsiThreadPool::threadCallback(void* info, unsigned threadId)
{
    run(static_cast<OsiThreadPoolInfo*>(info), threadId);
    return 0;
}

void OsiThreadPool::run(OsiThreadPoolInfo* info, unsigned threadId)
{
    // Recorded first, so that any text this worker writes lands in its own slot.
    __atomic_store_n(&info->threadId, static_cast<int32_t>(threadId), __ATOMIC_RELAXED);
    // A free worker sleeps until it is handed a run or the pool closes (close
    // gives every worker a unit): an idle pool never wakes.
    while (!Close.load()) {
        // A wake with no function, which is how close wakes an idle worker, goes round to the
        // Close check.
        if (info->semaphore->waitOnSemaphore(OsdWaitInfinite) != OsdWaitAcquired || !info->function)
            continue;
        info->function(info->context, info->runIndex, info->workerNumber, *info->stdOutText);
        finishRun(info);
    }
}

void OsiThreadPool::finishRun(OsiThreadPoolInfo* info)
{
    {
        OsdWaitOnMutex lock(Mutex, OsdWaitInfinite);
        info->context = nullptr;
        info->function = nullptr;
        --ActiveThreads;
        // The run that brings the count to zero wakes the caller waiting in waitForCompletion.
        if (--RunCount == 0)
            CompleteSemaphore->signal(1);
        if (!info->stdOutText->empty()) {
            // Non-empty texts move to the shared lists, and the flags tell the next flush that
            // there is text to deliver.
            StdOutStringList.push_back(*info->stdOutText);
            HasStdOut = 1;
            info->stdOutText->clear();
        }
        if (!info->stdErrText->empty()) {
            StdErrStringList.push_back(*info->stdErrText);
            HasStdErr = 1;
            info->stdErrText->clear();
        }
    }
    // Signalled once the mutex is free again, so that the caller waiting to
    // hand out the next run does not wake only to wait for the mutex.
    FreeSemaphore->signal(1);
}
