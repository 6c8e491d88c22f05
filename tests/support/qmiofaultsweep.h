// Runs a service program under the preloaded fault library
// (iofaultshim/qmiofaultshim.c) once for every call of one class that a
// run makes on the files under a marker: the k-th call fails, alone or
// lasting from k on. The test's own run (a function that drives the
// program over the wire and checks what it answers and leaves) is called
// for each k with a client of a program started under the library; one
// program serves the runs one after another while its runs make the calls
// a freshly started one makes, and another is started after a run that
// ended it, since starting a program is most of a run's cost.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qmservice_fixture.h"
#include "qmsprotocol.h"
#include "qmfaultcalls.h"
#include "qmtestbuild.h"
#include "qmtestenvironment.h"
#include "qmtestfiles.h"

namespace qmfault {

using qmtest::Environment;

// True where a preloaded library cannot run (the thread sanitizer's runtime
// must come first in the process).
inline bool preloadImpossible()
{
    return qmtest::ThreadSanitizedBuild;
}

// Skips the test that needs the preloaded library where it cannot run.
#define QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE()                                                      \
    if (!qmfault::preloadImpossible()) {                                                        \
    } else                                                                                      \
        GTEST_SKIP() << "a preloaded library cannot go before the thread sanitizer's runtime"

// The environment that preloads the library into the programs started while
// it lives, counting the calls on paths that hold mark into countFile; an
// address sanitizer's runtime is told not to insist on coming first.
inline std::vector<std::pair<std::string, std::string>> shimEnvironment(const std::string& shim,
                                                                        const std::string& mark,
                                                                        const std::string& countFile)
{
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", shim},
            {"ASAN_OPTIONS",
             (sanitizer && *sanitizer ? std::string(sanitizer) + ":" : std::string()) + "verify_asan_link_order=0"},
            {"QM_IOFAULT_MARK", mark},
            {"QM_IOFAULT_COUNT", countFile}};
}

// The calls the last run counted.
inline int64_t countedCalls(const std::string& countFile)
{
    const qmtest::Bytes counted = qmtest::readBytes(countFile);
    int64_t calls = 0;
    if (counted.size() == sizeof calls)
        std::memcpy(&calls, counted.data(), sizeof calls);
    return calls;
}

// Sends the program behind client one request (id, record) and answers the
// record that ended the job (end or failure; an empty record when none
// came), with every record it sent for it in `all` when given.
template <class T>
qmservice::Record jobOutcome(qmservice::Client& client, int32_t id, const T& request,
                             std::vector<qmservice::Record>* all = nullptr)
{
    const size_t from = client.records.size();
    client.sendRecord(id, request);
    const auto ended = [&client, from]() -> const qmservice::Record* {
        for (size_t i = from; i < client.records.size(); ++i)
            if (client.records[i].id == QmsJobEnd || client.records[i].id == QmsJobFailed)
                return &client.records[i];
        return nullptr;
    };
    client.waitUntil([&] { return ended() != nullptr; });
    if (all)
        all->assign(client.records.begin() + std::ptrdiff_t(from), client.records.end());
    return ended() ? *ended() : qmservice::Record{};
}

// The same from a job service program started for the one request.
template <class T>
qmservice::Record jobOutcome(const std::string& program, int32_t id, const T& request,
                             std::vector<qmservice::Record>* all = nullptr)
{
    qmservice::Program service(program);
    qmservice::Client client;
    if (!service.started() || !client.connectTo(service.port))
        return qmservice::Record{};
    return jobOutcome(client, id, request, all);
}

// The rule every failure that a swept run answers keeps: it names one of
// the files (a quoted path that begins with one of `files`: a file, or a
// folder for the files in it) and says why: the system's reason or what the
// file holds, not only that something could not be done with it.
inline ::testing::AssertionResult namesAFileAndACause(const std::string& message,
                                                      const std::vector<std::string>& files)
{
    const bool named = std::any_of(files.begin(), files.end(), [&message](const std::string& file) {
        return !file.empty() && message.find('"' + file) != std::string::npos;
    });
    if (!named)
        return ::testing::AssertionFailure() << "names none of the files: " << message;
    // The endings of the texts that name a file (or the words a window
    // knows) and no cause.
    static const char* const causeless[] = {
        "could not be written.", "could not be read.", "could not be completed or written.",
        "cannot be opened", "cannot be opened.", "is missing, incomplete or damaged",
        "is missing, incomplete or damaged.",
    };
    for (const char* end : causeless) {
        const std::string tail(end);
        if (message.size() >= tail.size() && message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
            return ::testing::AssertionFailure() << "names no cause: " << message;
    }
    return ::testing::AssertionSuccess();
}

struct Fault {
    std::string callClass; // "write", "sync", "rename", "open", "read", "close", "stat"
    int64_t at = 0;        // the call that fails, from 1; 0 for none
    bool lasting = false;  // every call from `at` on fails
};

// Whether process pid holds a descriptor on a path that holds mark.
inline bool holdsFilesUnder(pid_t pid, const std::string& mark)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = opendir(folder.c_str());
    if (!descriptors)
        return false;
    bool found = false;
    while (const dirent* item = found ? nullptr : readdir(descriptors)) {
        char target[4096];
        const std::string link = folder + "/" + item->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0) {
            target[length] = '\0';
            found = std::strstr(target, mark.c_str()) != nullptr;
        }
    }
    closedir(descriptors);
    return found;
}

// The service program that serves a sweep's runs: run(fault, client) is
// called with a client of the program for each run, and the library told
// the run through its run file (QM_IOFAULT_RUN), so that the program counts
// each run's calls from 1. Two runs without a fault come first: the calls
// of the first, on a fresh program, are the run's calls; the second, on the
// same program, shows whether its later runs make the same calls. If they
// do, one program serves the runs after them until one ends it (the next
// starts another), and a faulted run whose fault a served program never
// reached is run again on a fresh one; if not, each run has a program of
// its own. A run begins once the program holds no file under the marker,
// so that no call of the run before (a file closed after its answer) is
// counted in it; a program that keeps one there is ended, and the next run
// starts another.
class SweptProgram {
public:
    using Run = std::function<void(const Fault&, qmservice::Client&)>;

    // Within the shim's environment (shimEnvironment), whose marker it
    // takes, with the class of calls counted chosen.
    SweptProgram(std::string path, std::string countFile, const std::string& callClass, Run run)
        : path_(std::move(path)), countFile_(std::move(countFile)), runFile_(countFile_ + ".run"),
          callClass_(callClass), run_(std::move(run)),
          environment_({{"QM_IOFAULT_CLASS", callClass}, {"QM_IOFAULT_RUN", runFile_}, {"QM_IOFAULT_AT", "0"},
                        {"QM_IOFAULT_LASTING", ""}})
    {
        const char* mark = std::getenv("QM_IOFAULT_MARK");
        mark_ = mark ? mark : "";
        calls_ = serve(Fault{callClass, 0, false}, true);
        shared_ = serve(Fault{callClass, 0, false}, false) == calls_ && runsOnThisProgram_ == 2;
    }
    ~SweptProgram()
    {
        std::printf("[  swept   ] %s: %lld calls, %lld runs on %d program starts%s\n",
                    callClass_.empty() ? "write, sync, close and rename" : callClass_.c_str(),
                    static_cast<long long>(calls_), static_cast<long long>(runs_), starts_,
                    shared_ ? "" : " (a program's later runs made other calls than its first)");
        std::remove(runFile_.c_str());
    }
    SweptProgram(const SweptProgram&) = delete;
    SweptProgram& operator=(const SweptProgram&) = delete;

    // The calls of a run without a fault.
    int64_t calls() const { return calls_; }

    // Runs with the fault given.
    void serve(const Fault& fault)
    {
        if (serve(fault, !shared_) < fault.at && runsOnThisProgram_ > 1)
            serve(fault, true);
    }

private:
    // Runs on a program started for the run when fresh is set or when none
    // serves; answers the calls the run made.
    int64_t serve(const Fault& fault, bool fresh)
    {
        if (fresh || !serving())
            start();
        if (!client_) {
            ADD_FAILURE() << path_ << " did not start";
            return 0;
        }
        const int64_t told[3] = {++serial_, fault.at, fault.lasting ? 1 : 0};
        qmtest::writeBytes(runFile_, qmtest::Bytes(reinterpret_cast<const uint8_t*>(told),
                                                   reinterpret_cast<const uint8_t*>(told + 3)));
        std::remove(countFile_.c_str());
        ++runs_;
        ++runsOnThisProgram_;
        run_(fault, *client_);
        return countedCalls(countFile_);
    }

    // Whether the program still runs and may serve the next run: it holds
    // no file under the marker (waited for a moment, since it may close
    // files after its answer; one that keeps a file after a failed run is
    // ended, and the next run has a program of its own).
    bool serving()
    {
        if (!program_ || program_->exitStatus(0) != -1)
            return false;
        const auto start = qmservice::Clock::now();
        while (holdsFilesUnder(program_->pid, mark_)) {
            if (qmservice::msSince(start) > SettleMs)
                return false;
            msSleep(1);
        }
        return true;
    }

    void start()
    {
        client_.reset();
        program_.reset();
        program_ = std::make_unique<qmservice::Program>(path_);
        ++starts_;
        runsOnThisProgram_ = 0;
        auto client = std::make_unique<qmservice::Client>();
        if (program_->started() && client->connectTo(program_->port))
            client_ = std::move(client);
    }

    static constexpr int SettleMs = 250;

    std::string path_;
    std::string mark_;
    std::string countFile_;
    std::string runFile_;
    std::string callClass_;
    Run run_;
    Environment environment_;
    std::unique_ptr<qmservice::Program> program_;
    std::unique_ptr<qmservice::Client> client_;
    int64_t calls_ = 0;
    bool shared_ = false;
    int64_t serial_ = 0;
    int64_t runs_ = 0;
    int64_t runsOnThisProgram_ = 0;
    int starts_ = 0;
};

// Runs run(fault, client) with no fault, then with calls of callClass that
// the faultless run made failing in turn (sweptCalls, of the sample given),
// alone and lasting, on a program of that path that serves the runs
// (SweptProgram); answers the calls of the faultless run. Within the shim's
// environment (shimEnvironment).
inline int64_t sweep(const std::string& callClass, const std::string& countFile, const std::string& program,
                     const SweptProgram::Run& run, Sample sample = WideSample)
{
    SweptProgram served(program, countFile, callClass, run);
    for (const int64_t k : sweptCalls(served.calls(), sample)) {
        for (const bool lasting : {false, true}) {
            // The last call fails alike either way.
            if (!(lasting && k == served.calls()))
                served.serve(Fault{callClass, k, lasting});
        }
    }
    return served.calls();
}

} // namespace qmfault
