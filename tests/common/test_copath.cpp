#include <gtest/gtest.h>

#include "qmtestfiles.h"

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cofile.h"
#include "copath.h"

namespace fs = std::filesystem;

// What lets other users into a folder, by name in a failure's message.
void PrintTo(OsiOtherUsers by, std::ostream* out)
{
    static const char* const names[] = {"None", "Mode", "AccessList", "Group"};
    *out << names[int(by)];
}

namespace {

// Sets (or unsets, with null) an environment variable for one test and puts
// the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        const char* old = std::getenv(name);
        hadValue_ = old != nullptr;
        if (old)
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (hadValue_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    bool hadValue_ = false;
};

std::string currentDir()
{
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

// A fresh folder per test, removed with everything in it.
class PathFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }

    std::string make(const std::string& relative, const std::string& content = "x",
                     fs::perms perms = fs::perms::owner_read | fs::perms::owner_write)
    {
        fs::path path = fs::path(dir_) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
        fs::permissions(path, perms);
        return path.string();
    }

    qmtest::TempFolder folder_{"qmpath"};
    const std::string dir_ = folder_.dir();
};

std::vector<std::string> names(const std::vector<string_ext<char>>& list)
{
    return std::vector<std::string>(list.begin(), list.end());
}

} // namespace

// ---- splitting and joining ----

struct SplitCase {
    const char* path;
    const char* volume;
    const char* directory;
    const char* name;
    const char* extension;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << (c.path ? c.path : "(null)"); }

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, PartsAndJoin)
{
    const SplitCase& c = GetParam();
    OsiFilePath path(c.path);
    EXPECT_EQ(path.volume, c.volume);
    EXPECT_EQ(path.directory, c.directory);
    EXPECT_EQ(path.name, c.name);
    EXPECT_EQ(path.extension, c.extension);

    string_ext<char> joined;
    path.join(joined, true);
    EXPECT_EQ(joined, std::string(c.volume) + c.directory + c.name + c.extension);
    path.join(joined, false);
    EXPECT_EQ(joined, std::string(c.directory) + c.name + c.extension);
}

INSTANTIATE_TEST_SUITE_P(
    OsiFilePath, SplitTable,
    ::testing::Values(SplitCase{"/a/b/song.wav", "", "/a/b/", "song", ".wav"},
                      SplitCase{"C:/x/y.z.txt", "C:", "/x/", "y.z", ".txt"},
                      SplitCase{"  \"/a/b c/d.wav\"", "", "/a/b c/", "d", ".wav"},
                      SplitCase{"\"/a/b c/d\"", "", "/a/b c/", "d", ""},
                      SplitCase{"/a/.profile", "", "/a/", ".profile", ""},
                      SplitCase{"/a/b/", "", "/a/b/", "", ""},
                      SplitCase{"song.wav", "", "", "song", ".wav"},
                      SplitCase{"dir.d/file", "", "dir.d/", "file", ""},
                      SplitCase{"~/notes.txt", "", "~/", "notes", ".txt"},
                      SplitCase{"", "", "", "", ""},
                      SplitCase{nullptr, "", "", "", ""}));

TEST(OsiFilePath, ReplacedPartsJoinIntoTheChangedPath)
{
    OsiFilePath path("C:/in/song.wav");
    path.name += "_eq";
    path.extension = ".aif";
    string_ext<char> joined;
    path.join(joined, true);
    EXPECT_EQ(joined, "C:/in/song_eq.aif");

    OsiFilePath copy(path);
    path.split("/other");
    copy.join(joined, false);
    EXPECT_EQ(joined, "/in/song_eq.aif");
}

TEST(OsiPathFromFile, KeepsVolumeAndDirectory)
{
    EXPECT_EQ(OsiPathFromFile("/a/b/c.wav"), "/a/b/");
    EXPECT_EQ(OsiPathFromFile("C:/x/y"), "C:/x/");
    EXPECT_EQ(OsiPathFromFile("song.wav"), "");
    EXPECT_EQ(OsiPathFromFile(nullptr), "");
}

// ---- folder lists ----

struct ListCase {
    std::vector<std::string> before;
    const char* path;
    std::vector<std::string> after;
    bool relative;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << (c.path ? c.path : "(null)"); }

class DirectoryListTable : public ::testing::TestWithParam<ListCase> {};

TEST_P(DirectoryListTable, ResolvesElements)
{
    const ListCase& c = GetParam();
    ScopedEnv home("HOME", "/home/u");
    std::vector<string_ext<char>> list(c.before.begin(), c.before.end());
    EXPECT_EQ(OsiFilePath().buildDirectoryList(list, c.path), c.relative);
    EXPECT_EQ(names(list), c.after);
}

using Names = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    OsiFilePath, DirectoryListTable,
    ::testing::Values(ListCase{{}, "a/./b/../c/", {"a", "c"}, true},
                      ListCase{{}, "/x//y", {"x", "y"}, false},
                      ListCase{{"p", "q"}, "../r", {"p", "r"}, true},
                      ListCase{{"p"}, ".\\r", {"p", ".\\r"}, true},
                      ListCase{{}, "../../a", {"a"}, true},
                      ListCase{{"p"}, "/x/./y/", {"x", "y"}, true},
                      ListCase{{"p"}, "", {"p"}, false},
                      ListCase{{"p"}, nullptr, {"p"}, false},
                      ListCase{{}, "x/.", {"x", "."}, false},
                      ListCase{{}, "x/..", {"x", ".."}, false},
                      ListCase{{"p"}, "~/docs", {"home", "u", "docs"}, true},
                      ListCase{{"p"}, "~x/y", {"p", "~x", "y"}, false}));

TEST(OsiFilePath, HomeBeginningWithTildeDoesNotRecurse)
{
    ScopedEnv home("HOME", "~/loop");
    std::vector<string_ext<char>> list;
    EXPECT_TRUE(OsiFilePath().buildDirectoryList(list, "~/docs"));
    EXPECT_EQ(names(list), (Names{"~", "loop", "docs"}));
}

TEST_F(PathFolder, JoinAbsoluteResolvesAgainstTheWorkingDirectory)
{
    OsiWorkingDir inside(dir_.c_str());
    ASSERT_TRUE(inside.changed());
    string_ext<char> output;
    EXPECT_TRUE(OsiFilePath("sub/../x/./f.txt").joinAbsolute(output));
    EXPECT_EQ(output, dir_ + "/x/f.txt");

    EXPECT_FALSE(OsiFilePath("/abs/dir/g.wav").joinAbsolute(output));
    EXPECT_EQ(output, "/abs/dir/g.wav");

    EXPECT_FALSE(OsiFilePath("plain.txt").joinAbsolute(output));
    EXPECT_EQ(output, dir_ + "/plain.txt");
}

// ---- file status and directories ----

TEST_F(PathFolder, FileStatusOfExistingAndMissingPaths)
{
    std::string file = make("five.bin", "12345");
    OsiFileStatus status(file.c_str());
    EXPECT_EQ(status.st_size, 5);
    EXPECT_TRUE(S_ISREG(status.st_mode));

    OsiFileStatus missing((dir_ + "/none").c_str());
    EXPECT_EQ(missing.st_mode, 0u);
    EXPECT_EQ(missing.st_size, 0);
    EXPECT_EQ(OsiFileStatus(static_cast<const char*>(nullptr)).st_mode, 0u);

    OsiFileStatus refreshed(status);
    EXPECT_FALSE(refreshed.statusOf(static_cast<const OsiFileStream*>(nullptr)));
    EXPECT_EQ(refreshed.st_size, 0);
    EXPECT_EQ(refreshed.st_mode, 0u);
    EXPECT_TRUE(refreshed.statusOf(file.c_str()));
    EXPECT_EQ(refreshed.st_size, 5);
}

// A file's stamp stays while nothing changes and moves with a write in
// place of the same length (here with its time set back, as a coarse clock
// may leave it), a longer file, and a file replaced by rename.
TEST_F(PathFolder, FileStampMovesWithEveryChangeOfTheFile)
{
    const std::string file = make("stamped.bin", "12345");
    OsiFileStamp first;
    ASSERT_TRUE(first.take(file.c_str()));
    OsiFileStamp again;
    ASSERT_TRUE(again.take(file.c_str()));
    EXPECT_EQ(again, first);
    EXPECT_EQ(OsiFileStamp(OsiFileStatus(file.c_str())), first);

    {
        std::fstream patch(file, std::ios::in | std::ios::out | std::ios::binary);
        patch << "54321";
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(first.modified / 1000000000 - 10), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    OsiFileStamp patched;
    ASSERT_TRUE(patched.take(file.c_str()));
    EXPECT_NE(patched, first);
    EXPECT_EQ(patched.inode, first.inode);
    EXPECT_EQ(patched.size, first.size);

    std::ofstream(file, std::ios::app) << "6";
    OsiFileStamp longer;
    ASSERT_TRUE(longer.take(file.c_str()));
    EXPECT_NE(longer, patched);
    EXPECT_EQ(longer.size, 6);

    const std::string beside = make("beside.bin", "123456");
    ASSERT_EQ(std::rename(beside.c_str(), file.c_str()), 0);
    OsiFileStamp replaced;
    ASSERT_TRUE(replaced.take(file.c_str()));
    EXPECT_NE(replaced.inode, longer.inode);

    OsiFileStamp missing = first;
    EXPECT_FALSE(missing.take((dir_ + "/none").c_str()));
    EXPECT_EQ(missing, OsiFileStamp());
}

// File times hold 64-bit seconds; a stamp holds 64-bit nanoseconds, which
// reach only from 1677 to 2262. A time beyond either end is taken as the
// furthest nanosecond the stamp holds on that side, so that stamps of such
// files are still taken and no two times are put in the wrong order: times
// beyond an end become equal, never reversed by their fractions.
TEST_F(PathFolder, FileStampTakesTimesBeyondWhatNanosecondsHoldAtTheirLimit)
{
    constexpr int64_t Limit = 9'223'372'035;   // the furthest whole second held
    constexpr int64_t Ns = 1'000'000'000;
    constexpr int64_t Latest = Limit * Ns + (Ns - 1);
    constexpr int64_t Earliest = -Limit * Ns;
    struct Case {
        const char* name;
        timespec time;
        int64_t nanoseconds;
    };
    const Case cases[] = {
        {"an ordinary time", {1'700'000'000, 123'456'789}, 1'700'000'000 * Ns + 123'456'789},
        {"before 1970", {-86'400, 5}, -86'400 * Ns + 5},
        {"the last second held", {time_t(Limit), 999'999'999}, Latest},
        {"the last second held, early in it", {time_t(Limit), 1}, Limit * Ns + 1},
        {"2300-01-01", {10'413'792'000, 250}, Latest},
        {"the furthest time a file holds", {std::numeric_limits<time_t>::max(), 999'999'999}, Latest},
        {"the first second held", {time_t(-Limit), 0}, Earliest},
        {"the first second held, late in it", {time_t(-Limit), 999'999'999}, Earliest + 999'999'999},
        {"1600-01-01", {-11'676'096'000, 7}, Earliest},
        {"the earliest time a file holds", {std::numeric_limits<time_t>::min(), 0}, Earliest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat status {};
        status.st_mtim = c.time;
        status.st_ctim = c.time;
        const OsiFileStamp stamp(status);
        EXPECT_EQ(stamp.modified, c.nanoseconds);
        EXPECT_EQ(stamp.changed, c.nanoseconds);
    }

    // Two times in order, on either side of an end or both beyond it, are
    // never taken the other way round: 10,413,792,000.9 s comes before
    // 10,413,792,001.1 s.
    const std::pair<timespec, timespec> ordered[] = {
        {{10'413'792'000, 900'000'000}, {10'413'792'001, 100'000'000}},
        {{time_t(Limit), 999'999'999}, {time_t(Limit) + 1, 0}},
        {{time_t(Limit), 500'000'000}, {time_t(Limit) + 1, 100'000'000}},
        {{std::numeric_limits<time_t>::max() - 1, 999'999'999}, {std::numeric_limits<time_t>::max(), 0}},
        {{-11'676'096'001, 900'000'000}, {-11'676'096'000, 100'000'000}},
        {{time_t(-Limit) - 1, 900'000'000}, {time_t(-Limit), 100'000'000}},
        {{std::numeric_limits<time_t>::min(), 999'999'999}, {std::numeric_limits<time_t>::min() + 1, 0}},
    };
    for (const auto& [earlier, later] : ordered) {
        SCOPED_TRACE(std::to_string(earlier.tv_sec) + "." + std::to_string(earlier.tv_nsec) + " before "
                     + std::to_string(later.tv_sec) + "." + std::to_string(later.tv_nsec));
        EXPECT_LE(OsiNanoseconds(earlier), OsiNanoseconds(later));
    }

    // A file dated in 2300, as touch -d leaves it where the file system
    // keeps such a time.
    const std::string file = make("ahead.wav", "12345");
    const timespec times[2] = {{0, UTIME_OMIT}, {10'413'792'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    OsiFileStamp ahead;
    ASSERT_TRUE(ahead.take(file.c_str()));
    if (status.st_mtim.tv_sec > Limit)
        EXPECT_EQ(ahead.modified, Latest);
    EXPECT_GT(ahead.modified, ahead.changed);
    EXPECT_EQ(OsiFileStatus(file.c_str()).modificationNanoseconds(), ahead.modified);
}

TEST_F(PathFolder, SameFileRecognisesOtherSpellingsOfOnePath)
{
    const std::string file = make("a/song.wav");
    make("a/other.wav");
    fs::create_symlink(file, dir_ + "/link.wav");
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    const Case cases[] = {
        {file, file, true},
        {file, dir_ + "/a/../a/song.wav", true},
        {file, dir_ + "/link.wav", true},
        {file, dir_ + "/a/other.wav", false},
        // An output not written yet: its folder is resolved.
        {dir_ + "/a/new.wav", dir_ + "/a/./new.wav", true},
        {dir_ + "/a/new.wav", dir_ + "/a/newer.wav", false},
        {dir_ + "/missing/new.wav", dir_ + "/missing/./new.wav", false},
        {file, "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OsiSameFile(c.a.c_str(), c.b.c_str()), c.same) << c.a << " / " << c.b;
    EXPECT_FALSE(OsiSameFile(nullptr, file.c_str()));
    EXPECT_FALSE(OsiSameFile("", ""));
}

TEST_F(PathFolder, FileStatusOfAStreamUsesItsPath)
{
    std::string file = make("seven.bin", "1234567");
    OsiFileStream stream(file.c_str(), "rb");
    ASSERT_TRUE(stream.isOpen());
    EXPECT_EQ(OsiFileStatus(stream).st_size, 7);
    EXPECT_EQ(OsiFileStatus(&stream).st_size, 7);
    OsiDirFileStatus described(&stream);
    EXPECT_EQ(described.path(), file);
    EXPECT_EQ(described.st_size, 7);

    OsiFileStatus status;
    make("seven.bin", "12");
    EXPECT_TRUE(status.statusOf(stream));
    EXPECT_EQ(status.st_size, 2);
    stream.close();
    EXPECT_FALSE(status.statusOf(stream));
    EXPECT_EQ(status.st_size, 0);
}

TEST_F(PathFolder, DirFileStatusKeepsItsPath)
{
    std::string file = make("a.txt", "abc");
    OsiDirFileStatus status(file.c_str());
    EXPECT_EQ(status.path(), file);
    EXPECT_EQ(status.st_size, 3);

    status.fileAndPath(nullptr);
    EXPECT_EQ(status.path(), file);
    EXPECT_EQ(status.st_size, 3);

    status.fileAndPath((dir_ + "/gone").c_str());
    EXPECT_EQ(status.path(), dir_ + "/gone");
    EXPECT_EQ(status.st_mode, 0u);
}

TEST_F(PathFolder, DirStatusAndFileTimes)
{
    OsiDir here;
    EXPECT_EQ(here.path(), currentDir());
    EXPECT_EQ(here.fileStatus().st_mode, 0u);

    OsiDir dir(dir_.c_str());
    EXPECT_EQ(dir.path(), dir_);
    EXPECT_TRUE(S_ISDIR(dir.fileStatus().st_mode));
    EXPECT_FALSE(dir.directory(nullptr));
    EXPECT_EQ(dir.path(), dir_);
    EXPECT_FALSE(dir.directory((dir_ + "/none").c_str()));
    EXPECT_EQ(dir.fileStatus().st_mode, 0u);

    // status() takes the path as given, not relative to the directory.
    std::string file = make("t.txt");
    EXPECT_EQ(dir.status("t.txt").st_mode, 0u);
    int32_t accessed = 1000000000, modified = 1200000000;
    EXPECT_TRUE(dir.touchTime(file.c_str(), accessed, modified));
    OsiFileStatus status = dir.status(file.c_str());
    EXPECT_EQ(status.st_mtime, 1200000000);
    EXPECT_EQ(status.st_atime, 1000000000);
    EXPECT_FALSE(dir.touchTime((dir_ + "/none").c_str(), accessed, modified));
}

// ---- working directory ----

TEST_F(PathFolder, WorkingDirChangesAndRestoresInOrder)
{
    std::string start = currentDir();
    fs::create_directory(dir_ + "/inner");
    {
        OsiWorkingDir outer(dir_.c_str());
        EXPECT_TRUE(outer.changed());
        EXPECT_EQ(outer.directory(), dir_);
        {
            OsiWorkingDir inner("inner");
            EXPECT_TRUE(inner.changed());
            EXPECT_EQ(inner.directory(), "inner");
            EXPECT_EQ(currentDir(), dir_ + "/inner");
        }
        EXPECT_EQ(currentDir(), dir_);

        OsiWorkingDir failed("no/such/folder");
        EXPECT_FALSE(failed.changed());
        EXPECT_EQ(failed.directory(), dir_);
        OsiWorkingDir none(nullptr);
        EXPECT_FALSE(none.changed());
    }
    EXPECT_EQ(currentDir(), start);
    EXPECT_EQ(OsiWorkingDir().directory(), start);
}

TEST_F(PathFolder, FindAbsoluteFilePath)
{
    std::string absolute = make("elsewhere/abs.txt");
    make("bin/tool.txt");
    make("work/here.txt");
    OsiWorkingDir work((dir_ + "/work").c_str());
    string_ext<char> output = "stale";

    EXPECT_TRUE(work.findAbsoluteFilePath(output, "here.txt", false));
    EXPECT_EQ(output, dir_ + "/work/here.txt");

    EXPECT_TRUE(work.findAbsoluteFilePath(output, absolute.c_str(), false));
    EXPECT_EQ(output, absolute);

    EXPECT_FALSE(work.findAbsoluteFilePath(output, "tool.txt", false));
    EXPECT_EQ(output, "");
    {
        ScopedEnv path("PATH", (dir_ + "/elsewhere:" + dir_ + "/bin").c_str());
        EXPECT_TRUE(work.findAbsoluteFilePath(output, "tool.txt", true));
        EXPECT_EQ(output, dir_ + "/bin/tool.txt");
        EXPECT_FALSE(work.findAbsoluteFilePath(output, "missing.txt", true));
        EXPECT_EQ(output, "");
    }
    ScopedEnv noPath("PATH", nullptr);
    EXPECT_FALSE(work.findAbsoluteFilePath(output, "tool.txt", true));
    EXPECT_FALSE(work.findAbsoluteFilePath(output, nullptr, true));
}

// ---- executable search ----

TEST_F(PathFolder, FindPathTakesTheFirstOwnerExecutable)
{
    const auto executable = fs::perms::owner_all;
    make("one/tool");  // present but not executable
    std::string second = make("two/tool", "#!/bin/sh\n", executable);
    make("three/tool", "#!/bin/sh\n", executable);
    fs::create_directories(dir_ + "/one/folder");

    ScopedEnv path("PATH", (dir_ + "/one::" + dir_ + "/two:" + dir_ + "/three").c_str());
    OsiExecFilePath found("tool");
    EXPECT_EQ(found.path(), second);

    // A directory with the owner-execute bit qualifies too.
    EXPECT_TRUE(found.findPath("folder"));
    EXPECT_EQ(found.path(), dir_ + "/one/folder");

    EXPECT_FALSE(found.findPath("absent"));
    EXPECT_EQ(found.path(), "");
    EXPECT_FALSE(found.findPath(nullptr));

    ScopedEnv noPath("PATH", nullptr);
    EXPECT_FALSE(found.findPath("tool"));
    EXPECT_EQ(OsiExecFilePath().path(), "");
}

// ---- environment ----

TEST(OsiEnviroment, GetAndSetVariables)
{
    ScopedEnv cleared("QM_TEST_VARIABLE", nullptr);
    OsiEnviroment environment;
    string_ext<char> value = "unchanged";
    EXPECT_FALSE(environment.getVar(value, "QM_TEST_VARIABLE"));
    EXPECT_EQ(value, "unchanged");
    EXPECT_FALSE(environment.getVar(value, nullptr));

    EXPECT_TRUE(environment.setVar("first value", "QM_TEST_VARIABLE"));
    EXPECT_TRUE(environment.setVar("a=b", "QM_TEST_VARIABLE"));
    EXPECT_TRUE(environment.getVar(value, "QM_TEST_VARIABLE"));
    EXPECT_EQ(value, "a=b");
    EXPECT_TRUE(environment.setVar("", "QM_TEST_VARIABLE"));
    EXPECT_TRUE(environment.getVar(value, "QM_TEST_VARIABLE"));
    EXPECT_EQ(value, "");

    EXPECT_FALSE(environment.setVar("x", nullptr));
    EXPECT_FALSE(environment.setVar("x", ""));
    EXPECT_FALSE(environment.setVar("x", "QM_A=QM_B"));
    EXPECT_EQ(std::getenv("QM_A"), nullptr);
}

TEST(DumpEnvironment, WritesBlankLinesThenEachEntry)
{
    char first[] = "A=1";
    char second[] = "B=two words";
    char* entries[] = {first, second, nullptr};
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    dumpEnvironment(entries, out);
    dumpEnvironment(nullptr, nullptr);
    std::rewind(out);
    char text[64] = {};
    std::size_t count = std::fread(text, 1, sizeof text - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(text, count), "\n\nA=1\nB=two words\n");
}

// ---- settings folder ----

TEST_F(PathFolder, ConfigPathCreatesNestedFolder)
{
    ScopedEnv config("XDG_CONFIG_HOME", dir_.c_str());
    OsiConfigPath settings("Quimer/Quimer 3.7/", false);
    EXPECT_EQ(settings.path(), dir_ + "/Quimer/Quimer 3.7/");
    EXPECT_TRUE(fs::is_directory(dir_ + "/Quimer/Quimer 3.7"));

    // An existing folder is answered again.
    EXPECT_EQ(OsiConfigPath("Quimer/Quimer 3.7", false).path(), settings.path());
    EXPECT_EQ(OsiConfigPath(nullptr, false).path(), "");
}

// The cache folder: found without being made, made (for the user alone)
// when asked, and a folder that cannot be made named with the reason.
TEST_F(PathFolder, CachePathIsMadeForTheUserAlone)
{
    ScopedEnv cache("XDG_CACHE_HOME", dir_.c_str());
    EXPECT_EQ(OsiCachePath("Quimer/Working", false).path(), dir_ + "/Quimer/Working/");
    EXPECT_FALSE(fs::exists(dir_ + "/Quimer"));
    const OsiCachePath made("Quimer/Working", true);
    EXPECT_EQ(made.path(), dir_ + "/Quimer/Working/");
    EXPECT_EQ(fs::status(dir_ + "/Quimer/Working").permissions() & fs::perms::all, fs::perms::owner_all);

    const std::string file = make("plain");
    ScopedEnv blocked("XDG_CACHE_HOME", file.c_str());
    const OsiCachePath refused("Quimer", true);
    EXPECT_EQ(refused.path(), "");
    EXPECT_EQ(refused.reason(), "\"" + file + "/Quimer\" could not be written: Not a directory.");
}

TEST_F(PathFolder, ConfigPathUnderARegularFileIsEmpty)
{
    std::string file = make("plain");
    ScopedEnv config("XDG_CONFIG_HOME", file.c_str());
    EXPECT_EQ(OsiConfigPath("Quimer", false).path(), "");
    EXPECT_TRUE(fs::is_regular_file(file));
}

// Whether another user may write in (or open) a folder, and by what: judged
// from its mode, its access list and, where a group's permission would let
// them, whether that group is known to be the user's alone: the private group
// (as Debian's adduser gives each user) keeps a 0775 folder the user's alone;
// any other group does not, nor a private group that another account has as
// its primary group (useradd -g) or that a second entry of its number lists
// another account in (groupadd -o), nor any where the database cannot tell
// all who have it. The accounts come from a table here, answered as the
// account database answers for one group.
TEST(OsiOthersMay, GroupPermissionCountsOnlyWhereTheGroupLetsInAnotherUser)
{
    constexpr uid_t Alice = 1000;
    constexpr uid_t Bob = 1001;
    constexpr uid_t Fred = 1008;
    const OsiAccounts table{
        {{0, 0, "root"},
         {Alice, 1000, "alice"},
         {Alice, 1000, "alice-again"}, // a second name of the same user
         {Bob, 1001, "bob"},
         {1002, 100, "carol"}, // in "users" by her primary group only
         {Fred, 1008, "fred"},
         {1003, 1010, "dora"},
         {1004, 1010, "erin"}, // has dora's private group as her primary group
         {1005, 1011, "gina"},
         {1006, 1006, "hal"},
         {1007, 1012, "ivy"}},
        {{0, "root", {}},
         {1010, "dora", {}},
         {1011, "gina", {}},
         {1011, "gina-too", {"hal"}}, // a second entry of gina's number
         {1012, "ivy", {}},
         {1012, "ivy-too", {"ivy"}},
         {1000, "alice", {"alice-again"}},
         {1001, "bob", {}},
         {1008, "fred", {"bob"}},
         {100, "users", {}},
         {101, "staff", {"alice", "carol"}},
         {50, "audio", {"alice", "alice-again"}},
         {60, "alice", {}}, // named as the user, not its primary group
         {70, "fax", {"gone"}}}, // a name no account bears
    };
    using O = OsiOtherUsers;
    constexpr O None = O::None;
    constexpr O Mode = O::Mode;
    constexpr O Group = O::Group;
    constexpr O List = O::AccessList;
    // An access list: the group's own entry, the mask and the named entries.
    const auto list = [](mode_t owningGroup, mode_t mask, std::vector<OsiAccessList::Named> named = {}) {
        OsiAccessList made;
        made.present = true;
        made.owningGroup = owningGroup;
        made.mask = mask;
        made.named = std::move(named);
        return made;
    };
    struct Case {
        const char* name;
        uid_t user;
        uid_t owner;
        gid_t group;
        mode_t mode;
        OsiAccessList list;
        bool listRead;
        bool complete; // whether the table can be read
        O mayWrite;
        O mayOpen;
    } const cases[] = {
        {"the user's private group at 0775", Alice, Alice, 1000, 0775, {}, true, true, None, Mode},
        {"the user's private group at 0770", Alice, Alice, 1000, 0770, {}, true, true, None, None},
        {"a private group that lists another member", Fred, Fred, 1008, 0770, {}, true, true, Group, Group},
        {"a group that lists only the user, not its private group", Alice, Alice, 50, 0770, {}, true, true, Group,
         Group},
        {"a group that lists another member", Alice, Alice, 101, 0770, {}, true, true, Group, Group},
        {"a shared group whose members are not listed", Alice, Alice, 100, 0770, {}, true, true, Group, Group},
        {"another account's private group", Alice, Alice, 1001, 0770, {}, true, true, Group, Group},
        {"a group named as the user, not its primary group", Alice, Alice, 60, 0770, {}, true, true, Group, Group},
        {"a group that lists a name of no account", Alice, Alice, 70, 0770, {}, true, true, Group, Group},
        {"a group the database has no entry for", Alice, Alice, 2000, 0770, {}, true, true, Group, Group},
        {"a private group, the database not read", Alice, Alice, 1000, 0770, {}, true, false, Group, Group},
        {"a private group another account has as its primary group", 1003, 1003, 1010, 0770, {}, true, true, Group,
         Group},
        {"a private group whose second entry lists another account", 1005, 1005, 1011, 0770, {}, true, true, Group,
         Group},
        {"a private group whose second entry lists only the user", 1007, 1007, 1012, 0775, {}, true, true, None,
         Mode},
        {"a shared group at 0750, the database not read", Alice, Alice, 100, 0750, {}, true, false, None, Group},
        {"a shared group at 0700", Alice, Alice, 101, 0700, {}, true, true, None, None},
        {"writable by all", Alice, Alice, 1000, 0777, {}, true, true, Mode, Mode},
        {"the system's, in root's group", Alice, 0, 0, 0770, {}, true, true, None, None},
        {"the system's, in the user's group", Alice, 0, 1000, 0770, {}, true, true, None, None},
        {"the system's sticky folder for all (/tmp)", Alice, 0, 0, 01777, {}, true, true, Mode, Mode},
        {"an access list entry of another user", Alice, Alice, 1000, 0770, list(0, 07, {{false, Bob, 07}}), true,
         true, List, List},
        {"an access list entry of another user to read", Alice, Alice, 1000, 0750, list(0, 05, {{false, Bob, 05}}),
         true, true, None, List},
        {"an access list entry of another user the mask empties", Alice, Alice, 1000, 0700,
         list(0, 0, {{false, Bob, 07}}), true, true, None, None},
        {"an access list entry of the owner only", Alice, Alice, 1000, 0770, list(0, 07, {{false, Alice, 07}}), true,
         true, None, None},
        {"an access list of a mask only, in a shared group", Alice, Alice, 101, 0770, list(0, 07), true, true, None,
         None},
        {"an access list whose group entry lets in a shared group", Alice, Alice, 101, 0770, list(07, 07), true,
         true, Group, Group},
        {"an access list entry of the user's private group", Alice, Alice, 101, 0770,
         list(0, 07, {{true, 1000, 07}}), true, true, None, None},
        {"an access list entry of a shared group", Alice, Alice, 1000, 0770, list(0, 07, {{true, 100, 07}}), true,
         true, List, List},
        {"an access list that cannot be read, at 0770", Alice, Alice, 1000, 0770, {}, false, true, List, List},
        {"an access list that cannot be read, at 0700", Alice, Alice, 1000, 0700, {}, false, true, None, None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OsiFolderAccess folder;
        folder.status.st_mode = S_IFDIR | c.mode;
        folder.status.st_uid = c.owner;
        folder.status.st_gid = c.group;
        folder.list = c.list;
        folder.listRead = c.listRead;
        int looked = 0;
        // One group's entries, the accounts they list, those that have it
        // as their primary group and those of users, as the account
        // database tells them.
        const auto accounts = [&](gid_t group, const std::vector<uid_t>& users) {
            ++looked;
            for (const uid_t asked : {c.user, c.owner, uid_t(0)})
                EXPECT_EQ(std::count(users.begin(), users.end(), asked), 1) << asked;
            OsiAccounts known;
            known.complete = c.complete;
            std::vector<std::string> listed;
            for (const OsiAccounts::Group& entry : table.groups) {
                if (entry.gid == group) {
                    known.groups.push_back(entry);
                    listed.insert(listed.end(), entry.members.begin(), entry.members.end());
                }
            }
            for (const OsiAccounts::User& account : table.users) {
                if (std::count(users.begin(), users.end(), account.uid) != 0 || account.group == group
                    || std::count(listed.begin(), listed.end(), account.name) != 0)
                    known.users.push_back(account);
            }
            return known;
        };
        EXPECT_EQ(OsiOthersMayWrite(folder, c.user, accounts), c.mayWrite);
        EXPECT_EQ(OsiOthersMayOpen(folder, c.user, accounts), c.mayOpen);
        if ((c.mode & 077) == 0) {
            EXPECT_EQ(looked, 0) << "no group's members are asked where its permission gives nothing";
        }
    }
}

// ---- names made from other names ----

// A name that fits stays as it is; one that would pass the limit takes the
// stem's first bytes, cut between UTF-8 characters, '-' and the digest of
// the whole stem, then the suffix: names made from one stem share that
// form, two stems that differ past the cut keep apart, and a shortened name
// takes a further suffix of up to 64 bytes and still fits.
TEST(OsiFittedName, ShortensOnlyWhatPassesTheLimitAndKeepsNamesApart)
{
    const std::string stem(250, 's');
    EXPECT_EQ(std::string(OsiFittedName(stem.c_str(), ".qmfr", 255).c_str()), stem + ".qmfr");
    const std::string stamp = OsiFittedName(stem.c_str(), ".stamp", 255).c_str();
    ASSERT_EQ(stamp.size(), 191u + 6u) << stamp;
    EXPECT_EQ(stamp.substr(0, 174), stem.substr(0, 174));
    EXPECT_EQ(stamp[174], '-');
    EXPECT_EQ(stamp.substr(191), ".stamp");
    EXPECT_EQ(std::string(OsiFittedName(stem.c_str(), ".qmfbs", 255).c_str()), stamp.substr(0, 191) + ".qmfbs")
        << "one shortened stem for every suffix";
    EXPECT_EQ(std::string(OsiFittedName(stamp.c_str(), ".lck", 255).c_str()), stamp + ".lck");
    const std::string room(64, 'r');
    EXPECT_EQ(std::string(OsiFittedName(stem.c_str(), room.c_str(), 255).c_str()), stamp.substr(0, 191) + room);

    const std::string other = std::string(249, 's') + "t";
    EXPECT_NE(std::string(OsiFittedName(other.c_str(), ".stamp", 255).c_str()), stamp);

    std::string cjk = "x";
    while (cjk.size() < 252)
        cjk += "\xE9\x8C\xB2";
    const std::string cut = OsiFittedName(cjk.c_str(), ".qma", 255).c_str();
    const std::size_t mark = cut.rfind('-');
    ASSERT_NE(mark, std::string::npos);
    EXPECT_EQ((mark - 1) % 3, 0u) << "no character cut in two";
    EXPECT_EQ(cut.substr(0, mark), cjk.substr(0, mark));
    EXPECT_EQ(std::string(OsiShortenedStem(cjk.c_str(), 255).c_str()) + ".qma", cut);

    const std::string huge(300, 'h');
    EXPECT_EQ(std::string(OsiFittedName("a", huge.c_str(), 255).c_str()).size(), 255u)
        << "a suffix too long for any stem makes the whole name shortened";
    EXPECT_EQ(std::string(OsiFittedName(stem.c_str(), ".qma", 143).c_str()).size(), 79u + 4u)
        << "a smaller limit leaves 64 bytes for suffixes too";
}

// At every limit a file system may report, from the 14 bytes POSIX asks of
// all to the usual 255, a fitted name is never longer than the limit: a
// stem shortened to half a limit below 128 leaves the other half for its
// suffix, a longer suffix shortens the whole name, and where too few bytes
// are left for '-' and 16 digits the digest's first digits stand alone. A
// name that fits stays as it is, and two stems that differ keep apart.
TEST(OsiFittedName, NeverLongerThanItsLimitAtAnyLimit)
{
    struct Case {
        std::string stem;
        std::string suffix;
    };
    const Case cases[] = {
        {"aaaaaaaaaaaaaaa", ".wav"},
        {std::string(250, 's'), ".wav"},
        {std::string(250, 's') + ".wav", ".qma.stamp"},
        {"a", std::string(40, 'x')},
        {std::string(60, 's'), ".qmtmp12345-abcdef.wav"},
        {std::string(100, 's'), "." + std::string(59, 'x')},
        {"\xE9\x8C\xB2\xE9\x8C\xB2\xE9\x8C\xB2\xE9\x8C\xB2\xE9\x8C\xB2\xE9\x8C\xB2", ".aif"},
    };
    for (std::size_t limit = 14; limit <= 255; ++limit) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(limit) + " bytes: " + c.stem.substr(0, 20) + " + " + c.suffix);
            const std::string fitted = OsiFittedName(c.stem.c_str(), c.suffix.c_str(), limit).c_str();
            EXPECT_LE(fitted.size(), limit) << fitted;
            if (c.stem.size() + c.suffix.size() <= limit) {
                EXPECT_EQ(fitted, c.stem + c.suffix);
            }
            const std::string other = OsiFittedName((c.stem + "t").c_str(), c.suffix.c_str(), limit).c_str();
            EXPECT_NE(fitted, other) << "another stem keeps apart";
        }
    }
    // The case met: 15 bytes and ".wav" in 18 took 21.
    EXPECT_LE(std::string(OsiFittedName("aaaaaaaaaaaaaaa", ".wav", 18).c_str()).size(), 18u);
}

// The last name of a path is what the file system sees after its last '/':
// a ':' or '~' in it is part of it (OsiFilePath reads them as the end of a
// volume and of a folder), and a long one is fitted whole, its folder kept.
TEST_F(PathFolder, ANameWithAColonOrATildeIsFittedWhole)
{
    const std::size_t limit = OsiNameLimitOf(dir_.c_str());
    for (const std::string& name : {std::string(120, 'a') + ":" + std::string(125, 'b') + ".wav",
                                    std::string(120, 'a') + "~" + std::string(125, 'b') + ".wav",
                                    "C:" + std::string(240, '~') + ".wav", std::string(250, 'n') + "~:"}) {
        SCOPED_TRACE(name.substr(118, 10));
        const OsiFilePath parts = OsiSplitLastName((dir_ + "/" + name).c_str());
        EXPECT_EQ(std::string(parts.volume.c_str()), "");
        EXPECT_EQ(std::string(parts.directory.c_str()), dir_ + "/");
        EXPECT_EQ(std::string((parts.name + parts.extension).c_str()), name);
        for (const char* made : {".stamp", ".lck", ".qma.stamp"}) {
            const std::string fitted = OsiFittedPath((dir_ + "/" + name + made).c_str()).c_str();
            ASSERT_EQ(fitted.rfind(dir_ + "/", 0), 0u) << fitted;
            const std::string leaf = fitted.substr(dir_.size() + 1);
            EXPECT_EQ(leaf.find('/'), std::string::npos) << leaf;
            EXPECT_LE(leaf.size(), limit) << leaf;
            EXPECT_EQ(leaf.substr(0, 100), name.substr(0, 100)) << "cut at its end, not after the ':' or '~'";
        }
    }
}

// A path's last name is fitted to the limit of the folder that holds it, or
// of the nearest folder above that exists; its stem ends at its last '.'.
TEST_F(PathFolder, AFittedPathKeepsItsFolderAndShortensOnlyItsLastName)
{
    const std::string folder = dir_;
    EXPECT_EQ(OsiNameLimitOf(folder.c_str()), std::size_t(::pathconf(folder.c_str(), _PC_NAME_MAX)));
    EXPECT_EQ(OsiNameLimitOf((folder + "/not/made/yet").c_str()), OsiNameLimitOf(folder.c_str()));
    const std::string shortPath = folder + "/song.wav.qma.stamp";
    EXPECT_EQ(std::string(OsiFittedPath(shortPath.c_str()).c_str()), shortPath);
    const std::string name(251, 'n');
    const std::string fits = folder + "/missing/" + name + ".qma";
    EXPECT_EQ(std::string(OsiFittedPath(fits.c_str()).c_str()), fits);
    const std::string passes = folder + "/missing/" + name + ".qma.stamp";
    const std::size_t limit = OsiNameLimitOf(folder.c_str());
    EXPECT_EQ(std::string(OsiFittedPath(passes.c_str()).c_str()),
              folder + "/missing/" + OsiFittedName((name + ".qma").c_str(), ".stamp", limit).c_str());
}
