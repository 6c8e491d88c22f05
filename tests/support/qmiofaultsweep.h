// Runs a service program under the preloaded fault library
// (iofaultshim/qmiofaultshim.c) once for every call of one class that a
// run makes on the files under a marker: the k-th call fails, alone or
// lasting from k on. The test's own run (a function that starts the
// program, drives it over the wire and checks what it answers and leaves)
// is called for each k with the environment the started program inherits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Starts the job service program, sends it one request (id, record) and
// answers the record that ended the job (end or failure; an empty record
// when none came), with every record it sent in `all` when given.
template <class T>
qmservice::Record jobOutcome(const std::string& program, int32_t id, const T& request,
                             std::vector<qmservice::Record>* all = nullptr)
{
    qmservice::Program service(program);
    qmservice::Client client;
    if (!service.started() || !client.connectTo(service.port))
        return qmservice::Record{};
    client.sendRecord(id, request);
    const auto ended = [&client]() -> const qmservice::Record* {
        for (const qmservice::Record& record : client.records)
            if (record.id == QmsJobEnd || record.id == QmsJobFailed)
                return &record;
        return nullptr;
    };
    client.waitUntil([&] { return ended() != nullptr; });
    if (all)
        *all = client.records;
    return ended() ? *ended() : qmservice::Record{};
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
    std::string callClass; // "write", "sync", "rename", "open", "read", "close"
    int64_t at = 0;        // the call that fails, from 1; 0 for none
    bool lasting = false;  // every call from `at` on fails
};

// Runs run(fault) with no fault, then with calls of callClass that the
// faultless run made failing in turn (sweptCalls, of the sample given),
// alone and lasting; answers the calls of the faultless run. Within the shim's environment
// (shimEnvironment).
inline int64_t sweep(const std::string& callClass, const std::string& countFile,
                     const std::function<void(const Fault&)>& run, Sample sample = WideSample)
{
    const Environment chosen({{"QM_IOFAULT_CLASS", callClass}, {"QM_IOFAULT_AT", "0"}, {"QM_IOFAULT_LASTING", ""}});
    std::remove(countFile.c_str());
    run(Fault{callClass, 0, false});
    const int64_t calls = countedCalls(countFile);
    for (const int64_t k : sweptCalls(calls, sample)) {
        for (const bool lasting : {false, true}) {
            // The last call fails alike either way.
            if (lasting && k == calls)
                continue;
            const Environment at({{"QM_IOFAULT_AT", std::to_string(k)}, {"QM_IOFAULT_LASTING", lasting ? "1" : ""}});
            std::remove(countFile.c_str());
            run(Fault{callClass, k, lasting});
        }
    }
    return calls;
}

} // namespace qmfault
