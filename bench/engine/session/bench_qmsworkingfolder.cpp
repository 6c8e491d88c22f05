// The open of an MP3 that was converted before, where the cache folder is
// writable by its group (0775, as mkdir -p leaves it under umask 002) and
// the account database holds 10,000 accounts and groups: the check of the
// cache folder asks who is in its group, which only a walk through every
// account and group tells. Two cases: the AIFF beside the MP3 (the stamp in
// the MP3's working folder beside it) and the AIFF in the MP3's own folder
// in the cache (an AIFF of the user's stands beside the MP3). Needs root:
// the database is made in a mount namespace of this process (bind mounts
// over /etc/passwd, /etc/group and /etc/nsswitch.conf, which end with it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qmsconvertmp3.h"
#include "qmsoundfile.h"
#include "qmsworkingfolder.h"
#include "qmtestfiles.h"

namespace {

constexpr int Accounts = 10000;

qmtest::TempFolder& benchFolder()
{
    static qmtest::TempFolder folder("qmsaccountsbench");
    return folder;
}

// Makes this process see an account database of Accounts accounts, each
// with its private group, beside root's; empty when done, otherwise why not.
const std::string& bigDatabase()
{
    static const std::string why = [] {
        if (::geteuid() != 0)
            return std::string("a database of the benchmark's own needs root (a mount namespace)");
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no mount namespace can be made here");
        std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
        std::string group = "root:x:0:\n";
        for (int account = 0; account < Accounts; ++account) {
            char line[128];
            const int number = 20000 + account;
            std::snprintf(line, sizeof line, "user%05d:x:%d:%d::/home/user%05d:/bin/sh\n", account, number, number,
                          account);
            passwd += line;
            std::snprintf(line, sizeof line, "user%05d:x:%d:\n", account, number);
            group += line;
        }
        const std::pair<std::string, std::string> files[] = {
            {"/etc/passwd", passwd}, {"/etc/group", group}, {"/etc/nsswitch.conf", "passwd: files\ngroup: files\n"}};
        for (const auto& [system, text] : files) {
            const std::string made = benchFolder().path(system.substr(system.rfind('/') + 1));
            qmtest::writeBytes(made, qmtest::Bytes(text.begin(), text.end()));
            if (::mount(made.c_str(), system.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return "cannot bind " + system;
        }
        return std::string();
    }();
    return why;
}

// An MP3 in a folder of its own under the benchmark's folder, converted
// once, with the cache folder at 0775 (root's private group); the AIFF of
// the user's beside it, where userAiff, sends the conversion to the own
// folder. Empty where it cannot be made.
std::string convertedMp3(const char* name, bool userAiff)
{
    const std::string cache = benchFolder().path("cache");
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    std::filesystem::create_directories(cache);
    ::chmod(cache.c_str(), 0775);
    const std::string folder = benchFolder().path(name);
    std::filesystem::create_directories(folder);
    const std::string mp3 = folder + "/song.mp3";
    if (!qmtest::writeSilentMp3(mp3))
        return {};
    if (userAiff)
        qmtest::writeBytes(folder + "/song.aif", qmtest::Bytes(100, 7));
    const QMsConvertMp3 first(mp3.c_str(), nullptr, nullptr);
    return first.resultPath().empty() || first.resultPath() == mp3.c_str() ? std::string() : mp3;
}

void openConverted(benchmark::State& state, const char* name, bool userAiff)
{
    if (!bigDatabase().empty()) {
        state.SkipWithError(bigDatabase().c_str());
        return;
    }
    const std::string mp3 = convertedMp3(name, userAiff);
    if (mp3.empty()) {
        state.SkipWithError("the MP3 cannot be made or converted");
        return;
    }
    for (auto _ : state) {
        const QMsConvertMp3 open(mp3.c_str(), nullptr, nullptr);
        benchmark::DoNotOptimize(open.resultPath().c_str());
    }
}

void BM_OpenMp3ConvertedBesideIt(benchmark::State& state)
{
    openConverted(state, "beside", false);
}
BENCHMARK(BM_OpenMp3ConvertedBesideIt)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OpenMp3ConvertedIntoItsOwnFolder(benchmark::State& state)
{
    openConverted(state, "own", true);
}
BENCHMARK(BM_OpenMp3ConvertedIntoItsOwnFolder)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
