// Worker pool: runs one function for every index of a range, spread over a
// process-wide pool of worker threads or in order on the calling thread.
// Output the runs collect is handed to the caller's callbacks, on the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "costring.h"
#include "cosync.h"

// One run: context, index, worker number (0 to N - 1; 0 when serial), and the
// running worker's standard-output text.
using OsiParallelFunction = void (*)(void* context, int index, int workerNumber,
                                     string_ext<char>& output);
// Receives collected standard-output or standard-error text.
using OsiOutputCallback = void (*)(string_ext<char>& text);

// Runs function for every index from first to last inclusive and returns when
// all runs have finished; nothing for an empty range or a null function.
// Parallel runs start in index order, each on the lowest-numbered free worker,
// and finish in any order. When the pool cannot run (it failed to start or
// was closed) the runs are made serially on the caller. One caller at a time.
void parallelFor(void* context, OsiParallelFunction function, int first, int last, bool serial);

// Starts the pool with count workers (0 or less: one per processor, at most
// 127); a pool already started, or closed, is left as it is.
void openThreadPool(int count);
// Stops the workers; harmless when the pool never started.
void closeThreadPool();
int numberOfThreads();
int numberOfCores();

// Appends text to the calling thread's collected output: the serialised texts
// on a thread with OsdThread id 0, the worker's own texts on a pool worker.
// False for a null text or any other thread.
bool writeToStdOutString(const char* text);
bool writeToStdErrString(const char* text);

// Each answers the previous callback; both are null at start.
OsiOutputCallback setStdOutCallback(OsiOutputCallback callback);
OsiOutputCallback getStdOutCallback();
OsiOutputCallback setStdErrCallback(OsiOutputCallback callback);
OsiOutputCallback getStdErrCallback();

// The process-wide pool. Its state is shared by all objects of the class; the
// pool is closed when the last object ends (one lives for the whole program).
class OsiThreadPool {
public:
    struct OsiThreadPoolInfo {
        OsdThread* thread = nullptr;
        // One unit when a run is handed to the worker (or it must stop).
        OsdSemaphore* semaphore = nullptr;
        // Owned; created with the worker and released when it has ended, so
        // the table needs no destruction at program exit.
        string_ext<char>* stdOutText = nullptr;
        string_ext<char>* stdErrText = nullptr;
        void* context = nullptr;
        // Null while the worker is free.
        OsiParallelFunction function = nullptr;
        int32_t workerNumber = 0;
        int32_t runIndex = 0;
        // Written by the worker itself; read by writeToStdString.
        int32_t threadId = 0;
    };

    OsiThreadPool();
    OsiThreadPool(const OsiThreadPool&) = delete;
    OsiThreadPool& operator=(const OsiThreadPool&) = delete;
    virtual ~OsiThreadPool();

    // count workers when 1 <= count < processors, else one per processor;
    // never more than 127. False once the pool has been started or closed.
    static bool initialise(int count);
    // Starts exactly count workers (1 to 127); false when the count is out
    // of range, the pool is running or a worker could not be started.
    static bool initialiseThreads(int count);
    static void beginRun(int runs);
    // Waits for a free worker and hands it the run.
    static void addRun(void* context, OsiParallelFunction function, int index);
    // Returns when every announced run has finished, delivering output every
    // 50 ms meanwhile and once more at the end.
    static void waitForCompletion();
    static void flushStringList(uint8_t& flag, std::vector<string_ext<char>>& list,
                                OsiOutputCallback callback);
    static void flushStdOutAndStdErr();
    static bool writeToStdString(const char* text, bool toStdOut);
    // Wakes the workers, waits for them to end and releases the pool.
    static void close();

    static int numberOfThreads() { return NumberOfThreads.load(); }

private:
    static constexpr int MaximumThreads = 127;

    static unsigned threadCallback(void* info, unsigned threadId);
    static void run(OsiThreadPoolInfo* info, unsigned threadId);
    static void finishRun(OsiThreadPoolInfo* info);
    // Stops and releases the first `started` workers and the shared objects.
    static void shutDown(int started);

    static std::atomic<int32_t> NumberOfThreads;
    static OsiThreadPoolInfo ThreadsInfo[256];
    static OsdMutex* Mutex;
    static OsdSemaphore* FreeSemaphore;
    static OsdSemaphore* CompleteSemaphore;
    static int32_t RunCount;
    static int32_t ActiveThreads;
    static std::atomic<uint8_t> Close;
    static std::atomic<uint8_t> Initialised;
    static uint8_t HasStdOut;
    static uint8_t HasStdErr;
    // Texts handed in by finished runs, oldest first.
    static std::vector<string_ext<char>> StdOutStringList;
    static std::vector<string_ext<char>> StdErrStringList;
    static std::atomic<int32_t> Instance;
};
