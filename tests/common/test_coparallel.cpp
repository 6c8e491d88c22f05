#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "coparallel.h"
#include "qmwakes.h"

namespace {

// Texts the output callbacks received, one entry per call.
std::vector<std::string> g_stdOut;
std::vector<std::string> g_stdErr;

void collectStdOut(string_ext<char>& text)
{
    g_stdOut.push_back(text);
}

void collectStdErr(string_ext<char>& text)
{
    g_stdErr.push_back(text);
}

// What every run saw, indexed by run index.
struct Record {
    static constexpr int Size = 128;
    std::atomic<int> calls[Size] = {};
    std::atomic<int> worker[Size] = {};
    std::atomic<int> active{0};
    std::atomic<int> mostActive{0};
    // Runs 0 .. gateRuns - 1 wait until all of them have started.
    int gateRuns = 0;
    std::atomic<int> atGate{0};
    std::atomic<bool> gateTimedOut{false};
};

void recordRun(void* context, int index, int workerNumber, string_ext<char>& output)
{
    Record* record = static_cast<Record*>(context);
    int active = ++record->active;
    int most = record->mostActive.load();
    while (active > most && !record->mostActive.compare_exchange_weak(most, active)) {
    }
    ++record->calls[index];
    record->worker[index] = workerNumber;
    if (index < record->gateRuns) {
        ++record->atGate;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (record->atGate.load() < record->gateRuns) {
            if (std::chrono::steady_clock::now() > deadline) {
                record->gateTimedOut = true;
                break;
            }
            std::this_thread::yield();
        }
    }
    output += "run " + std::to_string(index) + "\n";
    --record->active;
}

void writeOnlyToStdErr(void*, int index, int, string_ext<char>&)
{
    EXPECT_TRUE(writeToStdErrString(("error " + std::to_string(index) + "\n").c_str()));
}

// The lines of all texts, sorted.
std::vector<std::string> sortedLines(const std::vector<std::string>& texts)
{
    std::vector<std::string> lines;
    for (const std::string& text : texts) {
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> expectedLines(const char* prefix, int first, int last)
{
    std::vector<std::string> lines;
    for (int index = first; index <= last; ++index)
        lines.push_back(prefix + std::to_string(index));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Every test here runs on a pool of exactly four workers.
class WorkerPool : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (numberOfThreads() == 0)
            OsiThreadPool::initialiseThreads(4);
    }

    void SetUp() override
    {
        ASSERT_EQ(numberOfThreads(), 4);
        g_stdOut.clear();
        g_stdErr.clear();
        previousOut_ = setStdOutCallback(&collectStdOut);
        previousErr_ = setStdErrCallback(&collectStdErr);
    }

    void TearDown() override
    {
        EXPECT_EQ(setStdOutCallback(previousOut_), &collectStdOut);
        EXPECT_EQ(setStdErrCallback(previousErr_), &collectStdErr);
    }

private:
    OsiOutputCallback previousOut_ = nullptr;
    OsiOutputCallback previousErr_ = nullptr;
};

} // namespace

TEST_F(WorkerPool, RunsEveryIndexOnceOnFourWorkersAndCollectsTheirOutput)
{
    Record record;
    record.gateRuns = 4;
    parallelFor(&record, &recordRun, 0, 3, false);
    // All four ran at the same time, so four workers took them.
    EXPECT_FALSE(record.gateTimedOut);
    EXPECT_EQ(record.mostActive, 4);
    std::vector<int> workers;
    for (int index = 0; index < 4; ++index) {
        EXPECT_EQ(record.calls[index], 1) << index;
        workers.push_back(record.worker[index]);
    }
    std::sort(workers.begin(), workers.end());
    EXPECT_EQ(workers, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(record.active, 0);
    EXPECT_EQ(sortedLines(g_stdOut), expectedLines("run ", 0, 3));
    EXPECT_TRUE(g_stdErr.empty());
}

TEST_F(WorkerPool, MoreIndicesThanWorkersWaitForAFreeOne)
{
    Record record;
    // The first four block until all four have started: the fifth index
    // must wait for one of them.
    record.gateRuns = 4;
    parallelFor(&record, &recordRun, 0, 99, false);
    EXPECT_FALSE(record.gateTimedOut);
    EXPECT_LE(record.mostActive, 4);
    for (int index = 0; index < 100; ++index) {
        EXPECT_EQ(record.calls[index], 1) << index;
        EXPECT_GE(record.worker[index], 0);
        EXPECT_LT(record.worker[index], 4);
    }
    EXPECT_EQ(sortedLines(g_stdOut), expectedLines("run ", 0, 99));

}

TEST_F(WorkerPool, SerialRunsInOrderOnTheCaller)
{
    struct Seen {
        std::vector<int> indices;
        std::vector<int> workers;
        pthread_t caller;
        bool onCaller = true;
    } seen;
    seen.caller = pthread_self();
    auto run = [](void* context, int index, int workerNumber, string_ext<char>& output) {
        Seen* seen = static_cast<Seen*>(context);
        seen->indices.push_back(index);
        seen->workers.push_back(workerNumber);
        seen->onCaller = seen->onCaller && pthread_equal(seen->caller, pthread_self());
        output += "serial " + std::to_string(index) + "\n";
    };
    parallelFor(&seen, run, 2, 5, true);
    EXPECT_EQ(seen.indices, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(seen.workers, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_TRUE(seen.onCaller);
    // Delivered one run at a time.
    EXPECT_EQ(g_stdOut, (std::vector<std::string>{"serial 2\n", "serial 3\n", "serial 4\n", "serial 5\n"}));
}

TEST_F(WorkerPool, EmptyRangesCallNothing)
{
    for (bool serial : {true, false}) {
        Record record;
        parallelFor(&record, &recordRun, 3, 1, serial);
        // No function: nothing to run either.
        parallelFor(&record, nullptr, 0, 3, serial);
        for (int index = 0; index < 4; ++index)
            EXPECT_EQ(record.calls[index], 0);
    }
    EXPECT_TRUE(g_stdOut.empty());
}

TEST_F(WorkerPool, StandardErrorReachesOnlyItsCallback)
{
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial" : "parallel");
        g_stdOut.clear();
        g_stdErr.clear();
        parallelFor(nullptr, &writeOnlyToStdErr, 0, 3, serial);
        EXPECT_TRUE(g_stdOut.empty());
        EXPECT_EQ(sortedLines(g_stdErr), expectedLines("error ", 0, 3));
    }
}

TEST_F(WorkerPool, OutputWithoutACallbackIsDropped)
{
    setStdOutCallback(nullptr);
    Record record;
    parallelFor(&record, &recordRun, 0, 7, false);
    setStdOutCallback(&collectStdOut);
    parallelFor(&record, &recordRun, 8, 8, false);
    // Only the last run's text: the earlier ones were not kept for later.
    EXPECT_EQ(g_stdOut, (std::vector<std::string>{"run 8\n"}));
}

TEST_F(WorkerPool, ListedTextsAreDeliveredTogetherOldestFirst)
{
    uint8_t flag = 1;
    std::vector<string_ext<char>> list{string_ext<char>("first "), string_ext<char>("second")};
    OsiThreadPool::flushStringList(flag, list, &collectStdOut);
    EXPECT_EQ(g_stdOut, (std::vector<std::string>{"first second"}));
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(list.empty());

    // A clear flag delivers nothing.
    list.push_back(string_ext<char>("later"));
    OsiThreadPool::flushStringList(flag, list, &collectStdOut);
    EXPECT_EQ(g_stdOut.size(), 1u);
}

TEST_F(WorkerPool, WritesAreRefusedOffTheCallerAndTheWorkers)
{
    EXPECT_FALSE(writeToStdOutString(nullptr));
    // The calling thread (id 0) writes to the serialised text, which the
    // next serial run empties.
    EXPECT_TRUE(writeToStdOutString("ignored"));

    struct Result {
        bool stdOut = true;
        bool stdErr = true;
    } result;
    auto writeFromOsdThread = [](void* context, unsigned) -> unsigned {
        Result* result = static_cast<Result*>(context);
        result->stdOut = writeToStdOutString("x");
        result->stdErr = writeToStdErrString("x");
        return 0;
    };
    OsdThread* thread = new OsdThread(writeFromOsdThread, static_cast<void*>(&result), 0);
    thread->waitForThreadClosure();
    thread->removeReference();
    EXPECT_FALSE(result.stdOut);
    EXPECT_FALSE(result.stdErr);

    // On a worker the text joins the run's own output.
    auto writeOnWorker = [](void*, int index, int, string_ext<char>& output) {
        output += "a" + std::to_string(index);
        EXPECT_TRUE(writeToStdOutString("b\n"));
    };
    parallelFor(nullptr, writeOnWorker, 0, 3, false);
    EXPECT_EQ(sortedLines(g_stdOut), (std::vector<std::string>{"a0b", "a1b", "a2b", "a3b"}));
}

TEST_F(WorkerPool, IdleWorkersSleepUntilTheyAreHandedARun)
{
    // Four runs held until all have started, so each worker takes one and
    // tells its kernel thread id.
    struct Workers {
        Record record;
        std::atomic<long> tid[4] = {};
    } workers;
    workers.record.gateRuns = 4;
    auto run = [](void* context, int index, int workerNumber, string_ext<char>& output) {
        Workers* workers = static_cast<Workers*>(context);
        workers->tid[workerNumber] = syscall(SYS_gettid);
        recordRun(&workers->record, index, workerNumber, output);
    };
    parallelFor(&workers, run, 0, 3, false);
    ASSERT_FALSE(workers.record.gateTimedOut);

    // Over a second of nothing to do the workers stay asleep: at most the
    // sleep each began after its run (a worker that woke on a 50 ms timer
    // would count about twenty here, each).
    std::vector<long> before;
    for (const std::atomic<long>& tid : workers.tid)
        before.push_back(qmtest::threadVoluntarySwitches(tid));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long wakes = 0;
    for (int worker = 0; worker < 4; ++worker) {
        ASSERT_GE(before[size_t(worker)], 0) << worker;
        wakes += qmtest::threadVoluntarySwitches(workers.tid[worker]) - before[size_t(worker)];
    }
    EXPECT_LE(wakes, 4);

    // And the workers still take the next runs.
    Record record;
    record.gateRuns = 4;
    parallelFor(&record, &recordRun, 0, 3, false);
    EXPECT_FALSE(record.gateTimedOut);
    EXPECT_EQ(record.mostActive, 4);
}

TEST_F(WorkerPool, StartsOnceAndOutlivesExtraPoolObjects)
{
    EXPECT_FALSE(OsiThreadPool::initialiseThreads(0));
    EXPECT_FALSE(OsiThreadPool::initialiseThreads(128));
    EXPECT_FALSE(OsiThreadPool::initialiseThreads(4));
    EXPECT_FALSE(OsiThreadPool::initialise(2));
    openThreadPool(2);
    {
        OsiThreadPool extra;
    }
    EXPECT_EQ(numberOfThreads(), 4);
    Record record;
    parallelFor(&record, &recordRun, 0, 3, false);
    EXPECT_EQ(record.calls[3], 1);
}

// The pool starts once per process, so these run in a process of their own.
namespace {

// A program's own reference on the pool, taken during static initialisation
// as the graphical program does; it may outlive the pool's own statics.
OsiThreadPool g_programReference;

int g_failures = 0;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        ++g_failures;
    }
}

void openAndCheck(int count, int expected)
{
    openThreadPool(count);
    check(numberOfThreads() == expected, "worker count after the first open");
    openThreadPool(1);
    check(numberOfThreads() == expected, "a later open changes nothing");
    std::exit(g_failures);
}

void closeAndFallBack()
{
    const int32_t threadsBefore = OsdThread::threadCount();
    check(OsiThreadPool::initialiseThreads(4), "four workers start");
    check(OsdThread::threadCount() == threadsBefore + 4, "a thread object per worker");
    Record record;
    record.gateRuns = 4;
    parallelFor(&record, &recordRun, 0, 3, false);
    check(!record.gateTimedOut && record.mostActive == 4, "parallel before close");

    closeThreadPool();
    check(numberOfThreads() == 0, "no workers after close");
    // The workers have ended and given their thread objects back.
    check(OsdThread::threadCount() == threadsBefore, "workers joined by close");
    closeThreadPool();
    check(!OsiThreadPool::initialise(0), "no second start after close");
    openThreadPool(4);
    check(numberOfThreads() == 0, "open after close changes nothing");

    struct Seen {
        std::vector<int> indices;
        std::vector<int> workers;
    } seen;
    auto run = [](void* context, int index, int workerNumber, string_ext<char>&) {
        Seen* seen = static_cast<Seen*>(context);
        seen->indices.push_back(index);
        seen->workers.push_back(workerNumber);
    };
    parallelFor(&seen, run, 0, 3, false);
    check(seen.indices == std::vector<int>({0, 1, 2, 3}), "runs made in order on the caller");
    check(seen.workers == std::vector<int>({0, 0, 0, 0}), "runs made serially");
    std::exit(g_failures);
}

void writeLongText(void*, int, int, string_ext<char>& output)
{
    output += "a text longer than any short-string buffer\n";
}

void closedAtExit()
{
    openThreadPool(0);
    Record record;
    parallelFor(&record, &recordRun, 0, 15, false);
    parallelFor(nullptr, &writeLongText, 0, 15, false);
    // Leaving the program closes the pool through its last object, here the
    // program's own reference.
    std::exit(record.calls[15] == 1 ? 0 : 1);
}

} // namespace

TEST(WorkerPoolDeathTest, OpenGivesTheAskedCountBelowTheProcessorCount)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int cores = numberOfCores();
    ASSERT_GE(cores, 1);
    const int perProcessor = std::min(cores, 127);
    EXPECT_EXIT(openAndCheck(2, std::min(2, perProcessor)), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(openAndCheck(cores + 8, perProcessor), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(openAndCheck(0, perProcessor), testing::ExitedWithCode(0), "");
}

TEST(WorkerPoolDeathTest, ClosedPoolRunsSerially)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(closeAndFallBack(), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(closedAtExit(), testing::ExitedWithCode(0), "");
}
