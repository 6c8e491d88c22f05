#include <gtest/gtest.h>

#include "qmtestfiles.h"
#include "qmtestlock.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cofilelock.h"

namespace fs = std::filesystem;

namespace {

// While set, every kernel lock of this test program fails as a lock held
// elsewhere would: the moment a writer in another pid namespace, or another
// writer's sweep, holds the lock of a temporary just made.
std::atomic<bool> KernelLocksRefused{false};

} // namespace

// The program's own flock, which the runtime's calls reach.
extern "C" int flock(int descriptor, int operation) noexcept
{
    if (KernelLocksRefused) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return int(::syscall(SYS_flock, descriptor, operation));
}

namespace {

// While not empty, every status call of this test program on a path that
// holds this text, or on a descriptor open on one, fails with
// FailingStatusError, as a device that reports input/output errors would.
std::string FailingStatusOf;
std::atomic<int> FailingStatusError{0};

bool statusFails(const char* path)
{
    if (FailingStatusError == 0 || !path || std::strstr(path, FailingStatusOf.c_str()) == nullptr)
        return false;
    errno = FailingStatusError;
    return true;
}

bool statusFails(int descriptor)
{
    if (FailingStatusError == 0)
        return false;
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    return ::readlink(link.c_str(), target, sizeof target - 1) > 0 && statusFails(target);
}

} // namespace

// The program's own status calls, which the runtime's calls reach.
extern "C" int lstat(const char* path, struct stat* status) noexcept
{
    if (statusFails(path))
        return -1;
    return int(::syscall(SYS_newfstatat, AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW));
}

extern "C" int fstat(int descriptor, struct stat* status) noexcept
{
    if (statusFails(descriptor))
        return -1;
    return int(::syscall(SYS_fstat, descriptor, status));
}

namespace {

// A fresh folder per test, removed with everything in it.
class LockFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }

    qmtest::TempFolder folder_{"qmlock"};
    const std::string dir_ = folder_.dir();
    const std::string file_ = dir_ + "/song.qmfr";
    const std::string lockFile_ = file_ + ".lck";
};

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// Makes every entry of folder look two minutes old, as temporaries that a
// killed writer left a while ago.
void ageEntries(const std::string& folder)
{
    for (const auto& entry : fs::directory_iterator(folder))
        qmtest::ageTwoMinutes(entry.path().string());
}

} // namespace

// ---- locks ----

TEST_F(LockFolder, SecondLockFailsUntilTheFirstIsReleased)
{
    OsiFileLock first, second;
    ASSERT_TRUE(first.tryLock(file_.c_str()));
    EXPECT_TRUE(OsiFileLock::isLock(file_.c_str()));
    struct stat status;
    ASSERT_EQ(::stat(lockFile_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_size, 0);

    EXPECT_FALSE(second.tryLock(file_.c_str()));
    EXPECT_FALSE(second.lock(file_.c_str(), 20, 1));
    // Holding a lock, the object takes no second one and keeps the first.
    EXPECT_FALSE(first.tryLock((dir_ + "/other").c_str()));
    EXPECT_FALSE(OsiFileLock::isLock((dir_ + "/other").c_str()));

    first.unlock();
    EXPECT_FALSE(fs::exists(lockFile_));
    EXPECT_TRUE(second.lock(file_.c_str(), 0, 3));
    EXPECT_TRUE(OsiFileLock::isLock(file_.c_str()));
}

// A file reached through a symbolic link (relative or absolute, through a
// chain of links, from another folder) is locked beside the file itself:
// holders through a link and through the file's own path keep each other
// out, and the lock message names the lock file beside the file.
TEST_F(LockFolder, AFileIsLockedBesideItselfWhetherReachedThroughALinkOrByItsPath)
{
    fs::create_directories(dir_ + "/links");
    const std::string absolute = dir_ + "/links/absolute";
    const std::string relative = dir_ + "/links/relative";
    const std::string chained = dir_ + "/chained";
    fs::create_symlink(file_, absolute);
    fs::create_symlink("../" + fs::path(file_).filename().string(), relative);
    fs::create_symlink("links/relative", chained);
    for (const std::string& link : {absolute, relative, chained}) {
        SCOPED_TRACE(link);
        OsiFileLock throughLink, throughFile;
        ASSERT_TRUE(throughLink.tryLock(link.c_str()));
        EXPECT_TRUE(fs::exists(lockFile_));
        EXPECT_FALSE(fs::exists(link + ".lck"));
        EXPECT_FALSE(throughFile.tryLock(file_.c_str()));
        EXPECT_TRUE(throughFile.contended());
        EXPECT_TRUE(OsiFileLock::isLock(link.c_str()));
        throughLink.unlock();
        ASSERT_TRUE(throughFile.tryLock(file_.c_str()));
        EXPECT_FALSE(throughLink.tryLock(link.c_str()));
        const std::string message = OsiFileLock::stillHeldText(link.c_str()).c_str();
        EXPECT_NE(message.find("/song.qmfr.lck"), std::string::npos) << message;
        EXPECT_EQ(message.find(link + ".lck"), std::string::npos) << message;
    }
}

// A writer that never writes through a link at a name locks the name
// itself (lockAtName): its lock file lies beside the link, in the folder it
// writes into, and nothing is made where the link leads; a wait in vain
// names that lock file.
TEST_F(LockFolder, ALockAtTheNameOfALinkLiesBesideTheLink)
{
    const std::string link = dir_ + "/song.aif";
    fs::create_symlink(file_, link);
    OsiFileLock atName;
    atName.lockAtName();
    ASSERT_TRUE(atName.tryLock(link.c_str())) << atName.failure().c_str();
    EXPECT_TRUE(fs::exists(link + ".lck"));
    EXPECT_FALSE(fs::exists(lockFile_)) << "nothing beside the file the link leads to";
    OsiFileLock other;
    other.lockAtName();
    EXPECT_FALSE(other.lock(link.c_str(), 1, 2));
    EXPECT_NE(std::string(other.failure().c_str()).find(link + ".lck"), std::string::npos) << other.failure().c_str();
    atName.unlock();
    EXPECT_FALSE(fs::exists(link + ".lck"));
}

TEST_F(LockFolder, RepeatedUnlockLeavesAnotherHoldersLockAlone)
{
    OsiFileLock idle;
    idle.unlock();

    OsiFileLock first, second;
    ASSERT_TRUE(first.tryLock(file_.c_str()));
    first.unlock();
    ASSERT_TRUE(second.tryLock(file_.c_str()));
    first.unlock();
    EXPECT_TRUE(OsiFileLock::isLock(file_.c_str()));
}

TEST_F(LockFolder, DestroyingTheHolderReleasesTheLock)
{
    {
        OsiFileLock held;
        ASSERT_TRUE(held.tryLock(file_.c_str()));
    }
    EXPECT_FALSE(OsiFileLock::isLock(file_.c_str()));
}

TEST_F(LockFolder, LockFailuresWithoutTrying)
{
    OsiFileLock lock;
    EXPECT_FALSE(lock.lock(file_.c_str(), 20, 0));
    EXPECT_FALSE(lock.lock(file_.c_str(), 20, -5));
    EXPECT_FALSE(OsiFileLock::isLock(file_.c_str()));
    EXPECT_FALSE(lock.tryLock((dir_ + "/no/such/folder/f").c_str()));
}

TEST_F(LockFolder, LockHeldByAnotherProcess)
{
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        OsiFileLock held;
        char ok = held.tryLock(file_.c_str()) ? 1 : 0;
        char signal = 0;
        bool talked = ::write(ready[1], &ok, 1) == 1 && ::read(go[0], &signal, 1) == 1;
        // Leave without destructors: the lock file now belongs to the parent.
        ::_exit(talked ? 0 : 1);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);

    // A living holder's lock is neither taken nor cleared.
    OsiFileLock mine;
    EXPECT_FALSE(mine.tryLock(file_.c_str()));
    EXPECT_TRUE(mine.contended());
    EXPECT_TRUE(OsiFileLock::isLock(file_.c_str()));
    EXPECT_FALSE(OsiFileLock::clearLock(file_.c_str()));
    EXPECT_TRUE(OsiFileLock::isLock(file_.c_str()));
    EXPECT_FALSE(mine.tryLock(file_.c_str()));

    // Once the holder has ended, its lock file is cleared.
    char signal = 1;
    EXPECT_EQ(::write(go[1], &signal, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
    EXPECT_TRUE(OsiFileLock::isLock(file_.c_str()));
    EXPECT_TRUE(OsiFileLock::clearLock(file_.c_str()));
    EXPECT_FALSE(OsiFileLock::isLock(file_.c_str()));
    EXPECT_TRUE(OsiFileLock::clearLock(file_.c_str())) << "no lock file: nothing left to clear";
    EXPECT_TRUE(mine.tryLock(file_.c_str()));
}

// A child process that runs take (taking a lock or making a temporary), then
// is killed with SIGKILL and collected: what it held is left as a killed
// writer leaves it.
void takenByAKilledProcess(const std::function<bool()>& take)
{
    EXPECT_TRUE(qmtest::killedAfter(take));
}

TEST_F(LockFolder, ALockWhoseHolderWasKilledIsTakenOverAtOnce)
{
    takenByAKilledProcess([this] {
        static OsiFileLock held;
        return held.tryLock(file_.c_str());
    });
    // The lock file stays behind, but nobody holds it any more.
    ASSERT_TRUE(OsiFileLock::isLock(file_.c_str()));
    OsiFileLock mine, other;
    EXPECT_TRUE(mine.tryLock(file_.c_str()));
    EXPECT_FALSE(other.lock(file_.c_str(), 1, 3));
    EXPECT_TRUE(other.contended());
    mine.unlock();
    EXPECT_FALSE(OsiFileLock::isLock(file_.c_str()));

    // A holder whose lock file was deleted (by hand) and made anew by another
    // holder leaves the new one alone when it unlocks.
    ASSERT_TRUE(mine.tryLock(file_.c_str()));
    ASSERT_EQ(::unlink(lockFile_.c_str()), 0);
    ASSERT_TRUE(other.tryLock(file_.c_str()));
    mine.unlock();
    EXPECT_TRUE(OsiFileLock::isLock(file_.c_str()));
    OsiFileLock third;
    EXPECT_FALSE(third.tryLock(file_.c_str()));
    EXPECT_TRUE(third.contended());
}

TEST_F(LockFolder, ALockThatCannotBeMadeFailsWithoutWaiting)
{
    writeFile(file_, "a file, not a folder");
    // With the tries of the documents' writers (about 11 minutes), a wait
    // here would outlast the test's time-out.
    for (const std::string& path : {dir_ + "/no/such/folder/f", file_ + "/inside"}) {
        SCOPED_TRACE(path);
        OsiFileLock lock;
        EXPECT_FALSE(lock.lock(path.c_str(), 20, 32768));
        EXPECT_FALSE(lock.contended());
        EXPECT_FALSE(lock.lockWhenFree(path.c_str(), 20));
        EXPECT_FALSE(lock.contended());
    }
}

TEST_F(LockFolder, ALockFileThisProcessMayNotOpenFailsAtOnceWithAMessageNamingIt)
{
    // Another user's lock file (mode 0600), left by a holder that ended: it
    // can be neither tested nor taken over. With the documents' tries a wait
    // would last about 11 minutes; the tries here would show a wait too.
    writeFile(lockFile_, "");
    ASSERT_EQ(::chmod(lockFile_.c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const std::string seen = qmtest::inChildWithoutPrivileges([this] {
        OsiFileLock lock;
        const bool locked = lock.lock(file_.c_str(), 1, 200);
        return std::string(locked ? "locked" : "refused") + (lock.contended() ? " as held|" : "|")
               + lock.failure().c_str() + "|" + OsiFileLock::lastFailure().c_str();
    });
    const std::string message = "The lock file \"" + lockFile_ + "\" can't be tested or taken over: Permission denied.";
    EXPECT_EQ(seen, "refused|" + message + "|" + message);
    EXPECT_TRUE(fs::exists(lockFile_));
}

// Fails the status calls on paths that hold text with error while it lives.
struct FailingStatus {
    FailingStatus(const std::string& text, int error)
    {
        FailingStatusOf = text;
        FailingStatusError = error;
    }
    ~FailingStatus() { FailingStatusError = 0; }
};

// A lock file whose status cannot be had cannot be told from one that was
// replaced: the lock fails at once with the cause, and no try leaves a lock
// file of its own. One that was there before stays; one a holder took
// before the status failed is deleted when it lets go, while its kernel
// lock still keeps everyone else out.
TEST_F(LockFolder, ALockFileWhoseStatusCannotBeHadFailsAtOnceAndLeavesNoLockFileOfItsOwn)
{
    const std::string message = "The lock file \"" + lockFile_ + "\" can't be tested or taken over: ";
    for (const int error : {EIO, EACCES}) {
        SCOPED_TRACE(error);
        {
            const FailingStatus failing(lockFile_, error);
            OsiFileLock lock;
            EXPECT_FALSE(lock.lock(file_.c_str(), 20, 32768));
            EXPECT_FALSE(lock.contended());
            EXPECT_EQ(lock.error(), error);
            EXPECT_EQ(std::string(lock.failure().c_str()), message + std::strerror(error) + ".");
        }
        EXPECT_FALSE(fs::exists(lockFile_)) << "the lock file the try made is gone";

        writeFile(lockFile_, "");
        {
            const FailingStatus failing(lockFile_, error);
            OsiFileLock lock;
            EXPECT_FALSE(lock.lock(file_.c_str(), 20, 32768));
            EXPECT_EQ(lock.error(), error);
            EXPECT_FALSE(OsiFileLock::clearLock(file_.c_str())) << "not known to be gone";
        }
        EXPECT_TRUE(fs::exists(lockFile_)) << "a lock file that was there is not the try's";
        ASSERT_TRUE(fs::remove(lockFile_));

        OsiFileLock holder;
        ASSERT_TRUE(holder.tryLock(file_.c_str()));
        {
            const FailingStatus failing(lockFile_, error);
            holder.unlock();
        }
        EXPECT_FALSE(fs::exists(lockFile_)) << "the holder's lock file is gone";
    }
}

// ---- reading without a lock where none can be made ----

TEST_F(LockFolder, AReaderWhoMayNotWriteTheFolderReadsWithoutALockAndSeesAChangeMeanwhile)
{
    // The folder is root's; the file may be changed by anyone, so that the
    // unprivileged reader can play the writer that changes it mid-read.
    writeFile(file_, "first");
    ASSERT_EQ(::chmod(file_.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    qmtest::ageTwoMinutes(file_);
    const std::string seen = qmtest::inChildWithoutPrivileges([this] {
        std::string answer;
        OsiReadLock quiet;
        answer += quiet.lock(file_.c_str(), 1, 3) ? "read" : "refused";
        answer += quiet.unlocked() ? " unlocked" : " locked";
        answer += quiet.unchanged() ? " unchanged|" : " changed|";
        OsiReadLock changing;
        answer += changing.lock(file_.c_str(), 1, 3) ? "read" : "refused";
        writeFile(file_, "second, longer");
        answer += changing.unchanged() ? " unchanged|" : " changed|";
        // A missing file stays missing: no read again waits for it.
        OsiReadLock missing;
        answer += missing.lock((dir_ + "/missing.qmir").c_str(), 1, 3) ? "read" : "refused";
        answer += missing.unchanged() ? " unchanged" : " changed";
        return answer;
    });
    EXPECT_EQ(seen, "read unlocked unchanged|read changed|read unchanged");
    EXPECT_FALSE(fs::exists(lockFile_));
}

TEST_F(LockFolder, AReaderWaitsForAWriterWhoseLockFileItMayTestButNotTakeAndFailsForAMissingFolder)
{
    writeFile(file_, "design");
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const qmtest::LockHolder holder(file_);
    ASSERT_TRUE(holder.holds());
    // A lock file others may read: its kernel lock shows the writer at work.
    ASSERT_EQ(::chmod(lockFile_.c_str(), 0644), 0);
    const std::string seen = qmtest::inChildWithoutPrivileges([this] {
        OsiReadLock lock;
        std::string answer = lock.lock(file_.c_str(), 1, 5) ? "read" : "refused";
        answer += lock.contended() ? " as held|" : "|";
        OsiReadLock nowhere;
        answer += nowhere.lock((dir_ + "/no/such/folder/f").c_str(), 1, 5) ? "read" : "refused";
        return answer + (nowhere.contended() ? " as held" : "");
    });
    EXPECT_EQ(seen, "refused as held|refused");
}

TEST_F(LockFolder, AReaderOnAReadOnlyFileSystemReadsWithoutALock)
{
    const std::string source = dir_ + "/source";
    const std::string view = dir_ + "/view";
    fs::create_directory(source);
    fs::create_directory(view);
    writeFile(source + "/song.qmfr", "design");
    const qmtest::Mount mount = qmtest::Mount::readOnlyView(source, view);
    if (!mount.ok())
        GTEST_SKIP() << mount.why();
    const std::string file = view + "/song.qmfr";
    OsiFileLock writer;
    EXPECT_FALSE(writer.lock(file.c_str(), 1, 3));
    EXPECT_EQ(writer.error(), EROFS);
    OsiReadLock reader;
    ASSERT_TRUE(reader.lock(file.c_str(), 1, 3));
    EXPECT_TRUE(reader.unlocked());
    EXPECT_TRUE(reader.unchanged());
    EXPECT_FALSE(fs::exists(source + "/song.qmfr.lck"));
    // Where the lock file can be made the reader holds the lock as a writer.
    OsiReadLock local;
    ASSERT_TRUE(local.lock((source + "/song.qmfr").c_str(), 1, 3));
    EXPECT_FALSE(local.unlocked());
    EXPECT_TRUE(fs::exists(source + "/song.qmfr.lck"));
}

TEST_F(LockFolder, FailuresThatAWaitCannotMendAndAWaitInVainLeaveMessages)
{
    OsiFileLock lock;
    EXPECT_FALSE(lock.lock((dir_ + "/no/such/folder/f").c_str(), 20, 32768));
    EXPECT_EQ(std::string(lock.failure().c_str()),
              "The lock file \"" + dir_ + "/no/such/folder/f.lck\" can't be made: No such file or directory.");
    OsiFileLock holder;
    ASSERT_TRUE(holder.tryLock(file_.c_str()));
    EXPECT_FALSE(lock.lock(file_.c_str(), 1, 2));
    EXPECT_TRUE(lock.contended());
    EXPECT_EQ(std::string(OsiFileLock::lastFailure().c_str()),
              "The lock file \"" + lockFile_ + "\" is still held by another process.");
}

TEST_F(LockFolder, AWaitForALivingHolderGivesTheThreadsTurnWhichMayEndIt)
{
    OsiFileLock holder, waiter;
    ASSERT_TRUE(holder.tryLock(file_.c_str()));
    int outerTurns = 0, innerTurns = 0;
    OsiFileLockWaitTurn outer([&] {
        ++outerTurns;
        return true;
    });
    {
        OsiFileLockWaitTurn inner([&] {
            // A wait inside the turn just waits: the turn is not re-entered.
            OsiFileLock nested;
            nested.lock(file_.c_str(), 0, 2);
            return ++innerTurns < 3;
        });
        EXPECT_FALSE(waiter.lock(file_.c_str(), 1, 1000));
        EXPECT_TRUE(waiter.contended());
        EXPECT_EQ(innerTurns, 3);
        EXPECT_EQ(outerTurns, 0);
    }
    // The holder lets go during a turn: the wait then ends with the lock.
    OsiFileLockWaitTurn releasing([&] {
        holder.unlock();
        return true;
    });
    EXPECT_TRUE(waiter.lock(file_.c_str(), 1, 1000));
    EXPECT_EQ(outerTurns, 0);
}

// ---- waiting for a file to stand still ----

// A file's own times prove a stand-still only when both lie the stand-still,
// the file system's tick and a server clock's lag in the past: a change may
// be stamped up to a tick before it happened (whole seconds: up to two), by
// a file server whose clock runs up to two seconds behind, and a time in the
// future proves nothing.
TEST(OsiChangingFileWait, AFilesOwnTimesShowAStandStillOnlyWhenTheyProveIt)
{
    constexpr int64_t Ms = 1000000;
    constexpr int64_t Second = 1000 * Ms;
    const int64_t now = 1700000000 * Second + 123 * Ms;   // 0.123 s into a second
    const int64_t days = 3 * 86400 * Second;
    struct Case {
        const char* name;
        int64_t modified;   // ns before now (negative: after)
        int64_t changed;
        bool stoodStill;
    };
    const Case cases[] = {
        {"untouched for days", days + 7, days + 7, true},
        {"changed 2.6 s ago", 2600 * Ms + 7, 2600 * Ms + 7, true},
        // A copy onto a share whose clock runs 0.6 s (or 2 s) behind: the
        // piece written just now is stamped that far back.
        {"changed 0.6 s ago", 600 * Ms + 7, 600 * Ms + 7, false},
        {"changed 2 s ago", 2000 * Ms + 7, 2000 * Ms + 7, false},
        {"changed 0.4 s ago", 400 * Ms + 7, 400 * Ms + 7, false},
        {"within the coarse clock's lag of the stand-still", 2520 * Ms + 7, 2520 * Ms + 7, false},
        {"old content, status changed 0.1 s ago", days + 7, 100 * Ms + 7, false},
        {"modification time set into the future", -Second - 7, days + 7, false},
        {"both an hour ahead (a server's clock)", -3600 * Second - 7, -3600 * Second - 7, false},
        // Whole seconds: the second shown began 3.123 s, 4.123 s and
        // 5.123 s ago; the change may have come up to two seconds into it.
        {"whole seconds, 3.1 s ago", 3 * Second + 123 * Ms, 3 * Second + 123 * Ms, false},
        {"whole seconds, 4.1 s ago", 4 * Second + 123 * Ms, 4 * Second + 123 * Ms, false},
        {"whole seconds, 5.1 s ago", 5 * Second + 123 * Ms, 5 * Second + 123 * Ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OsiFileStamp stamp;
        stamp.size = 100;
        stamp.modified = now - c.modified;
        stamp.changed = now - c.changed;
        EXPECT_EQ(OsiChangingFileWait::stoodStill(stamp, now), c.stoodStill);
    }
    // Times as far back as a stamp holds are measured without overflow.
    OsiFileStamp oldest;
    oldest.modified = oldest.changed = OsiNanoseconds({std::numeric_limits<time_t>::min(), 0});
    EXPECT_TRUE(OsiChangingFileWait::stoodStill(oldest, now));
}

namespace {

// The real time the stand-still rule reads while it lives, ahead of the
// system's by offsetMs (negative: behind, so that a file's times lie in the
// future).
int64_t ClockOffsetNs = 0;

int64_t shiftedRealTime()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return OsiNanoseconds(now) + ClockOffsetNs;
}

struct ShiftedClock {
    explicit ShiftedClock(int64_t offsetMs)
    {
        ClockOffsetNs = offsetMs * 1000000;
        OsiChangingFileWait::useRealTimeClock(&shiftedRealTime);
    }
    ~ShiftedClock() { OsiChangingFileWait::useRealTimeClock(nullptr); }
};

} // namespace

// After a read that found a file incomplete, a file whose times show it
// stood still is judged at once, without a pause; one written a moment ago
// (also on a share whose clock runs behind this machine's, which stamps it
// in the past), and one whose times lie in the future, are watched until
// they stood still since the first look (the wait takes the thread's turn
// at each pause, which counts them).
TEST_F(LockFolder, AFileThatStoodStillIsJudgedAtOnceAndOneJustWrittenIsWatched)
{
    int pauses = 0;
    const OsiFileLockWaitTurn counted([&pauses] {
        ++pauses;
        return true;
    });
    struct Case {
        const char* name;
        int64_t clockOffsetMs;
        bool waited;
    };
    for (const Case& c : {Case{"left an hour ago", 3600 * 1000, false}, Case{"left ten seconds ago", 10 * 1000, false},
                          Case{"just written", 0, true}, Case{"just written, a server's clock 0.6 s behind", 600, true},
                          Case{"just written, a server's clock 2 s behind", 2000, true},
                          Case{"stamped an hour ahead", -3600 * 1000, true}}) {
        SCOPED_TRACE(c.name);
        const ShiftedClock clock(c.clockOffsetMs);
        writeFile(file_, c.name);
        OsiFileStamp before;
        ASSERT_TRUE(before.take(file_.c_str()));
        OsiChangingFileWait look(1);
        EXPECT_EQ(look.look(file_.c_str(), before),
                  c.waited ? OsiChangingFileWait::Settle::Unsettled : OsiChangingFileWait::Settle::Still);
        pauses = 0;
        OsiChangingFileWait settle(1);
        EXPECT_EQ(settle.settle(file_.c_str(), before), OsiChangingFileWait::Settle::Still);
        EXPECT_EQ(pauses > 0, c.waited) << pauses << " pauses";
    }
}

// A wait for a holder whose work has no known length: the holder's release
// is heard as it happens (the waiter's turn here would come only after an
// hour), and the thread's turn, taken while the holder keeps the lock, may
// end the wait.
TEST_F(LockFolder, AWaitUntilTheLockIsFreeHearsTheReleaseAndGivesTheTurn)
{
    OsiFileLock holder, waiter;
    ASSERT_TRUE(holder.tryLock(file_.c_str()));
    std::promise<bool> taken;
    std::future<bool> result = taken.get_future();
    std::thread waiting([&] { taken.set_value(waiter.lockWhenFree(file_.c_str(), 3'600'000)); });
    // The waiter is most likely asleep by now; a release before it sleeps
    // is found by its next try.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder.unlock();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the release was heard";
    waiting.join();
    EXPECT_TRUE(result.get());

    int turns = 0;
    const OsiFileLockWaitTurn turn([&turns] { return ++turns < 2; });
    OsiFileLock other;
    EXPECT_FALSE(other.lockWhenFree(file_.c_str(), 1));
    EXPECT_EQ(turns, 2);
    EXPECT_TRUE(other.contended());
    EXPECT_EQ(std::string(other.failure().c_str()),
              "The lock file \"" + lockFile_ + "\" is still held by another process.");
}

// ---- writers' temporaries ----

TEST_F(LockFolder, AWritersTemporaryCarriesItsProcessIdAndGoesUnlessKept)
{
    const std::string pid = std::to_string(::getpid());
    const mode_t mask = ::umask(0022);
    {
        OsiWriterTemporary file;
        ASSERT_TRUE(file.createFile((dir_ + "/song.wav").c_str()));
        const std::string path = file.path().c_str();
        EXPECT_TRUE(std::regex_match(path, std::regex(dir_ + "/song\\.qmtmp" + pid + "-[A-Za-z0-9]{6}\\.wav")))
            << path;
        struct stat status;
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0644u) << "a new file's mode, as the target's would be";

        OsiWriterTemporary folder;
        ASSERT_TRUE(folder.createFolder((dir_ + "/song.wav.qma").c_str()));
        const std::string inside = std::string(folder.path().c_str()) + "/song.wav.qma";
        EXPECT_TRUE(std::regex_match(std::string(folder.path().c_str()),
                                     std::regex(dir_ + "/song\\.wav\\.qma\\.qmtmp" + pid + "-[A-Za-z0-9]{6}")));
        writeFile(inside, "document");
        writeFile(inside + ".tmp", "its companion");
        folder.remove();
        EXPECT_FALSE(folder.active());
        EXPECT_FALSE(fs::exists(inside));
    }
    ::umask(mask);
    // Both went with their objects; a kept one stays.
    EXPECT_TRUE(fs::is_empty(dir_));
    OsiWriterTemporary kept;
    ASSERT_TRUE(kept.createFile((dir_ + "/take").c_str()));
    const std::string keptPath = kept.path().c_str();
    kept.keep();
    EXPECT_TRUE(fs::exists(keptPath));

    for (const std::string& target : {std::string(), dir_ + "/", dir_ + "/no/folder/x.wav"}) {
        OsiWriterTemporary none;
        EXPECT_FALSE(none.createFile(target.c_str())) << target;
        EXPECT_FALSE(none.createFolder(target.c_str())) << target;
    }
}

TEST_F(LockFolder, TheNextWriterRemovesTheTemporariesOfKilledWritersAndNoOthers)
{
    // This process's own temporary, and one of a writer that lives on.
    OsiWriterTemporary own;
    ASSERT_TRUE(own.createFile((dir_ + "/own.wav").c_str()));
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t living = ::fork();
    ASSERT_NE(living, -1);
    if (living == 0) {
        // The parent's closing its end also ends the wait below.
        ::close(go[1]);
        OsiWriterTemporary file;
        const char ok = file.createFile((dir_ + "/living.wav").c_str()) ? 1 : 0;
        char signal = 0;
        (void)::write(ready[1], &ok, 1);
        (void)::read(go[0], &signal, 1);
        file.keep();
        ::_exit(0);
    }
    // The living writer ends when the test does, whatever it found.
    const auto endLiving = [&] {
        for (int fd : {ready[0], ready[1], go[0], go[1]})
            ::close(fd);
        ::waitpid(living, nullptr, 0);
    };
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1);

    takenByAKilledProcess([this] {
        static OsiWriterTemporary file, folder;
        if (!file.createFile((dir_ + "/out.wav").c_str()) || !folder.createFolder((dir_ + "/out.qmir").c_str()))
            return false;
        writeFile(std::string(folder.path().c_str()) + "/out.qmir", "half a design");
        return true;
    });
    // Names that only look like temporaries.
    for (const char* name : {"song.qmtmp12-abc.wav", "notes.qmtmp-ABCDEF", "take.qmtmp1x-ABCDEF", "plain.wav"})
        writeFile(dir_ + "/" + name, "user data");
    const auto count = [this] {
        return std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
    };
    EXPECT_EQ(count(), 8);
    ageEntries(dir_);

    OsiWriterTemporary next;
    EXPECT_TRUE(next.createFile((dir_ + "/next.wav").c_str()));
    EXPECT_EQ(count(), 7) << "the killed writer's file and folder went; the next writer's came";
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().string().find("out."), std::string::npos) << entry.path();

    // Once the living writer has ended, its temporary goes too.
    const char signal = 1;
    EXPECT_EQ(::write(go[1], &signal, 1), 1);
    endLiving();
    EXPECT_EQ(OsiWriterTemporary::removeLeftovers(dir_.c_str()), 1);
    EXPECT_EQ(count(), 6);
}

TEST_F(LockFolder, TheSweepLeavesTemporariesYoungerThanAMinute)
{
    // Temporaries of a writer whose process id names no process here (it
    // may live in another pid namespace) and that has not taken its lock
    // yet: just made, they stay; a minute later they are a killed writer's.
    const std::string writer = ".qmtmp" + std::to_string(qmtest::endedProcessId()) + "-AbCd12";
    writeFile(dir_ + "/song" + writer + ".wav", "half a song");
    ASSERT_TRUE(fs::create_directory(dir_ + "/song.qmir" + writer));
    EXPECT_EQ(OsiWriterTemporary::removeLeftovers(dir_.c_str()), 0);
    OsiWriterTemporary next;
    ASSERT_TRUE(next.createFile((dir_ + "/next.wav").c_str()));
    EXPECT_TRUE(fs::exists(dir_ + "/song" + writer + ".wav"));
    EXPECT_TRUE(fs::exists(dir_ + "/song.qmir" + writer));

    ageEntries(dir_);
    EXPECT_EQ(OsiWriterTemporary::removeLeftovers(dir_.c_str()), 2);
    EXPECT_TRUE(fs::exists(next.path().c_str())) << "this process's own temporary stays";
}

TEST_F(LockFolder, TheTemporariesOfAWriterKnownToHaveEndedGoWhateverTheirAge)
{
    const pid_t ended = qmtest::endedProcessId();
    const std::string mine = dir_ + "/take.qmtmp" + std::to_string(ended) + "-AbCd12.wav";
    const std::string other = dir_ + "/take.qmtmp" + std::to_string(qmtest::endedProcessId()) + "-AbCd12.wav";
    writeFile(mine, "a render's half file");
    writeFile(other, "another writer's");
    OsiWriterTemporary own;
    ASSERT_TRUE(own.createFile((dir_ + "/own.wav").c_str()));
    EXPECT_EQ(OsiWriterTemporary::removeLeftoversOf(dir_.c_str(), ::getpid()), 0);
    EXPECT_EQ(OsiWriterTemporary::removeLeftoversOf(dir_.c_str(), ended), 1);
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(other)) << "young, and of another writer";
    EXPECT_TRUE(fs::exists(own.path().c_str()));
}

// The holder that takes over the lock of one that was killed knows it, and
// removes what that one was writing under the lock, however young: the
// target's temporary file and folder whose writer is gone, and nothing else
// (a temporary of the target that a writer holds, another target's, a kept
// file, a name that only looks like one).
TEST_F(LockFolder, TheHolderThatTakesAKilledOnesPlaceRemovesItsTemporariesOfTheTarget)
{
    const std::string target = dir_ + "/song.wav.qma";
    OsiFileLock first;
    ASSERT_TRUE(first.tryLock(target.c_str()));
    EXPECT_FALSE(first.tookOver()) << "a lock made afresh";
    first.unlock();
    takenByAKilledProcess([&] {
        static OsiFileLock held;
        static OsiWriterTemporary file, folder;
        return held.tryLock(target.c_str()) && file.createFile(target.c_str()) && folder.createFolder(target.c_str());
    });
    OsiWriterTemporary living;
    ASSERT_TRUE(living.createFile(target.c_str()));
    const std::string writer = ".qmtmp" + std::to_string(qmtest::endedProcessId()) + "-AbCd12";
    const std::vector<std::string> others = {"song.wav" + writer + ".qmr", "song.wav.qma" + writer + ".qmkept",
                                             "song.wav.qmtmp12-abc.qma", "take.wav.qma" + writer};
    for (const std::string& name : others)
        writeFile(dir_ + "/" + name, "not the killed writer's");
    const auto count = [this] { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); };
    ASSERT_EQ(count(), 8) << "the lock file, two temporaries of the killed writer, the living one's, four others";

    OsiFileLock next;
    ASSERT_TRUE(next.tryLock(target.c_str()));
    EXPECT_TRUE(next.tookOver());
    EXPECT_EQ(count(), 6) << "the takeover itself removed them";
    EXPECT_EQ(OsiWriterTemporary::removeLeftoversFor(target.c_str()), 0);
    EXPECT_TRUE(fs::exists(living.path().c_str()));
    for (const std::string& name : others)
        EXPECT_TRUE(fs::exists(dir_ + "/" + name)) << name;
    next.unlock();
    ASSERT_TRUE(next.tryLock(target.c_str()));
    EXPECT_FALSE(next.tookOver()) << "released, not left";
}

// A file whose name is as long as its folder takes (255 bytes) has a lock
// file, writer's temporaries, temporary names and a kept name of their own
// in a shortened form: two such files that differ only at the end of their
// names keep apart, and what a killed writer left of one goes with the next
// holder of its lock, and nothing of the other.
TEST_F(LockFolder, AFileOfTheLongestNameHasItsOwnLockAndTemporaries)
{
    const std::string stem(246, 'n');
    const std::string one = dir_ + "/" + stem + "a.wav.qma";
    const std::string other = dir_ + "/" + stem + "b.wav.qma";
    takenByAKilledProcess([&] {
        static OsiFileLock held;
        static OsiWriterTemporary file, folder;
        return held.tryLock(one.c_str()) && file.createFile(one.c_str()) && folder.createFolder(one.c_str());
    });
    OsiWriterTemporary living;
    ASSERT_TRUE(living.createFile(other.c_str())) << std::strerror(errno);
    OsiTemporaryFileName named(other.c_str());
    ASSERT_TRUE(named.found()) << std::strerror(errno);
    const auto count = [this] { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); };
    ASSERT_EQ(count(), 5) << "the killed writer's lock file and two temporaries, the other's two";
    EXPECT_TRUE(OsiFileLock::isLock(one.c_str()));
    EXPECT_FALSE(OsiFileLock::isLock(other.c_str()));

    OsiFileLock next;
    OsiFileLock beside;
    ASSERT_TRUE(next.tryLock(one.c_str())) << next.failure().c_str();
    EXPECT_TRUE(next.tookOver());
    ASSERT_TRUE(beside.tryLock(other.c_str())) << beside.failure().c_str();
    EXPECT_FALSE(beside.tookOver());
    EXPECT_EQ(count(), 4) << "the killed writer's temporaries went, the other's stayed";
    EXPECT_TRUE(fs::exists(living.path().c_str()));
    EXPECT_TRUE(fs::exists(named.name().c_str()));
    const std::string kept = OsiWriterTemporary::keptName(living.path().c_str()).c_str();
    EXPECT_LE(fs::path(kept).filename().string().size(), 255u);
    EXPECT_EQ(kept.substr(kept.size() - 7), ".qmkept");
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_LE(entry.path().filename().string().size(), 255u);
}

// A long name that holds a ':' or a '~' (which OsiFilePath reads as the end
// of a volume and of a folder) has its writer's temporaries and temporary
// names beside it, fitted whole to the folder's limit, at every length up
// to the limit: and what a killed writer left of it goes with the next
// holder of its lock.
TEST_F(LockFolder, ALongNameWithAColonOrATildeHasItsTemporariesBesideIt)
{
    const std::size_t limit = OsiNameLimitOf(dir_.c_str());
    const auto leafIn = [this](const std::string& path) {
        EXPECT_EQ(path.rfind(dir_ + "/", 0), 0u) << path;
        const std::string leaf = path.substr(std::min(path.size(), dir_.size() + 1));
        EXPECT_EQ(leaf.find('/'), std::string::npos) << leaf;
        return leaf;
    };
    for (const char separator : {':', '~'}) {
        for (const std::size_t bytes : {240u, 245u, 250u, 255u}) {
            SCOPED_TRACE(std::string(1, separator) + " in " + std::to_string(bytes) + " bytes");
            const std::string name = std::string(100, 'a') + separator + std::string(bytes - 105, 'b') + ".wav";
            const std::string target = dir_ + "/" + name;
            OsiWriterTemporary file;
            OsiWriterTemporary folder;
            ASSERT_TRUE(file.createFile(target.c_str())) << std::strerror(errno);
            ASSERT_TRUE(folder.createFolder(target.c_str())) << std::strerror(errno);
            OsiTemporaryFileName named(target.c_str());
            ASSERT_TRUE(named.found()) << std::strerror(errno);
            for (const std::string& path : {std::string(file.path().c_str()), std::string(folder.path().c_str()),
                                           std::string(named.name().c_str())}) {
                const std::string leaf = leafIn(path);
                EXPECT_LE(leaf.size(), limit) << leaf;
                EXPECT_EQ(leaf.substr(0, 101), name.substr(0, 101)) << leaf;
            }
            std::filesystem::remove(named.name().c_str());
        }
        const std::string target = dir_ + "/" + std::string(100, 'k') + separator + std::string(150, 'k') + ".wav";
        takenByAKilledProcess([&] {
            static OsiFileLock held;
            static OsiWriterTemporary left;
            return held.tryLock(target.c_str()) && left.createFile(target.c_str());
        });
        OsiFileLock next;
        ASSERT_TRUE(next.tryLock(target.c_str())) << next.failure().c_str();
        EXPECT_TRUE(next.tookOver());
        next.unlock();
        EXPECT_TRUE(fs::is_empty(dir_)) << "the killed writer's temporary went with its lock";
    }
}

// Every road past the lock of a killed holder removes what that holder left
// half written under it, however young, by the lock alone: a takeover by
// tryLock, lock, lockWhenFree or a reader's lock, and a clearLock. With it go
// the temporaries of the files guardCompanion() names (a stamp), named before the
// lock is taken or while it is held; a reader and a clearLock name none. A
// temporary whose kernel lock is free goes whatever process id its name
// carries (a number a living process may have taken since: here this one's),
// and one a living writer holds stays, in another process or in this one.
TEST_F(LockFolder, EveryRoadPastAKilledHoldersLockRemovesWhatItLeftHalfWritten)
{
    const std::string target = dir_ + "/song.wav.null.qmfr";
    const std::string stamp = target + ".stamp";
    // This process's own temporary of the target, and a living writer's.
    OsiWriterTemporary own;
    ASSERT_TRUE(own.createFolder(target.c_str()));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t living = ::fork();
    ASSERT_NE(living, -1);
    if (living == 0) {
        OsiWriterTemporary file;
        const char ok = file.createFile(target.c_str()) ? 1 : 0;
        (void)::write(ready[1], &ok, 1);
        for (;;)
            ::pause();
    }
    // The living writer ends with the test, whatever it found.
    const std::unique_ptr<void, std::function<void(void*)>> ending(&ready, [living](void*) {
        ::kill(living, SIGKILL);
        ::waitpid(living, nullptr, 0);
    });
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    // The temporaries in the folder whose names begin with one of prefixes.
    const auto temporaries = [this](std::initializer_list<std::string> prefixes) {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string leaf = entry.path().filename().string();
            for (const std::string& prefix : prefixes)
                if (leaf.rfind(prefix, 0) == 0)
                    found.insert(leaf);
        }
        return found;
    };
    const auto ofTarget = [&] { return temporaries({"song.wav.null.qmfr.qmtmp", "song.wav.null.qmtmp"}); };
    const auto ofStamp = [&] { return temporaries({"song.wav.null.qmfr.stamp.qmtmp"}); };
    const std::set<std::string> livingOnes = ofTarget();
    ASSERT_EQ(livingOnes.size(), 2u);

    struct Road {
        const char* name;
        bool guarded;   // the stamp's temporaries go too
        std::function<bool(OsiFileLock&, OsiReadLock&)> take;
    };
    const char* path = target.c_str();
    const Road roads[] = {
        {"tryLock", true,
         [&](OsiFileLock& lock, OsiReadLock&) { lock.guardCompanion(stamp.c_str()); return lock.tryLock(path); }},
        {"lock", true,
         [&](OsiFileLock& lock, OsiReadLock&) { lock.guardCompanion(stamp.c_str()); return lock.lock(path, 1, 3); }},
        {"lockWhenFree", true,
         [&](OsiFileLock& lock, OsiReadLock&) {
             lock.guardCompanion(stamp.c_str());
             return lock.lockWhenFree(path, 10);
         }},
        {"guard named while held", true,
         [&](OsiFileLock& lock, OsiReadLock&) {
             const bool taken = lock.tryLock(path);
             lock.guardCompanion(stamp.c_str());
             return taken && lock.tookOver();
         }},
        {"reader", false, [&](OsiFileLock&, OsiReadLock& reader) { return reader.lock(path, 1, 3) && !reader.unlocked(); }},
        {"clearLock", false, [&](OsiFileLock&, OsiReadLock&) { return OsiFileLock::clearLock(path); }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        takenByAKilledProcess([&] {
            static OsiFileLock held;
            static OsiWriterTemporary file, folder, stampFolder;
            return held.tryLock(path) && file.createFile(path) && folder.createFolder(path)
                && stampFolder.createFolder(stamp.c_str());
        });
        const std::string reused = dir_ + "/song.wav.null.qmtmp" + std::to_string(::getpid()) + "-Reused.qmfr";
        writeFile(reused, "half a realisation");
        ASSERT_EQ(ofTarget().size(), 5u);
        ASSERT_EQ(ofStamp().size(), 1u);

        OsiFileLock lock;
        OsiReadLock reader;
        EXPECT_TRUE(road.take(lock, reader));
        EXPECT_EQ(ofTarget(), livingOnes);
        EXPECT_EQ(ofStamp().size(), road.guarded ? 0u : 1u);
        // The stamp's temporary that a road leaves goes with the minute
        // sweep; the next road starts without it.
        for (const std::string& left : ofStamp())
            fs::remove_all(dir_ + "/" + left);
    }
}

TEST_F(LockFolder, AWriterTemporaryWhoseLockCannotBeTakenIsNotMade)
{
    KernelLocksRefused = true;
    OsiWriterTemporary file, folder;
    const bool fileMade = file.createFile((dir_ + "/song.wav").c_str());
    const bool folderMade = folder.createFolder((dir_ + "/song.qma").c_str());
    KernelLocksRefused = false;
    EXPECT_FALSE(fileMade);
    EXPECT_FALSE(folderMade);
    EXPECT_FALSE(file.active());
    EXPECT_TRUE(fs::is_empty(dir_)) << "nothing is left of the failed writes";
    EXPECT_TRUE(file.createFile((dir_ + "/song.wav").c_str()));
}

// ---- temporary names ----

TEST_F(LockFolder, TemporaryNameBesideTheFileIsReservedForItsTaker)
{
    fs::create_directories(dir_ + "/a/b");
    std::string take = dir_ + "/a/b/take.wav";
    OsiTemporaryFileName temporary(take.c_str());
    ASSERT_TRUE(temporary.found());
    EXPECT_TRUE(std::regex_match(std::string(temporary.name()),
                                 std::regex(dir_ + "/a/b/taketmp0000[0-9]{4}\\.wav")))
        << temporary.name();
    EXPECT_TRUE(fs::is_regular_file(temporary.name().c_str()));
    EXPECT_EQ(fs::file_size(temporary.name().c_str()), 0u);
    // Whoever asks next gets another name.
    OsiTemporaryFileName second(take.c_str());
    ASSERT_TRUE(second.found());
    EXPECT_NE(second.name(), temporary.name());

    string_ext<char> output;
    OsiTemporaryFileName named((dir_ + "/plain").c_str(), output);
    EXPECT_TRUE(named.found());
    EXPECT_EQ(output, named.name());
    EXPECT_TRUE(std::regex_match(std::string(output), std::regex(dir_ + "/plaintmp0000[0-9]{4}")));
}

TEST_F(LockFolder, NoTemporaryNameWithoutANameOrAFolder)
{
    string_ext<char> output = "stale";
    OsiTemporaryFileName folder((dir_ + "/").c_str(), output);
    EXPECT_FALSE(folder.found());
    EXPECT_EQ(output, "");
    EXPECT_FALSE(OsiTemporaryFileName(nullptr).found());
    OsiTemporaryFileName missing((dir_ + "/no/folder/take.wav").c_str(), output);
    EXPECT_FALSE(missing.found());
    EXPECT_EQ(output, "");
}

TEST_F(LockFolder, TemporaryNumbersAreNotTheSharedLibrarySequence)
{
    // Two processes with the same C library state (as two sessions started
    // alike, or children of one process) draw names in folders of their
    // own, where no reservation can tell them apart.
    std::srand(4711);
    const auto names = [this](const std::string& folder) {
        fs::create_directory(dir_ + "/" + folder);
        return qmtest::inChildProcess([this, folder] {
            std::string drawn;
            for (int i = 0; i < 3; ++i)
                drawn += fs::path(OsiTemporaryFileName((dir_ + "/" + folder + "/take.wav").c_str()).name().c_str())
                             .filename()
                             .string();
            return drawn;
        });
    };
    const std::string first = names("first");
    const std::string second = names("second");
    EXPECT_EQ(first.size(), 3 * std::string("taketmp00001234.wav").size()) << first;
    EXPECT_NE(first, second);
}

TEST_F(LockFolder, TemporaryNameGivesUpWhenEveryNameIsTaken)
{
    const std::string base = dir_ + "/take";
    for (int number = 0; number < 10000; ++number) {
        char name[32];
        std::snprintf(name, sizeof name, "tmp%08d.wav", number);
        writeFile(base + name, "");
    }
    string_ext<char> output = "stale";
    OsiTemporaryFileName temporary((base + ".wav").c_str(), output);
    EXPECT_FALSE(temporary.found());
    EXPECT_EQ(output, "");
    EXPECT_TRUE(std::regex_match(std::string(temporary.name()), std::regex(base + "tmp0000[0-9]{4}\\.wav")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 10000);
}

// ---- file copies ----

class CopySizes : public LockFolder, public ::testing::WithParamInterface<int> {};

TEST_P(CopySizes, CopyIsByteIdentical)
{
    std::string data;
    for (int i = 0; i < GetParam(); ++i)
        data += char((i * 131 + i / 256) & 0xFF);
    std::string source = dir_ + "/source.bin";
    std::string destination = dir_ + "/copy.bin";
    writeFile(source, data);
    writeFile(destination, std::string(9000, 'z'));
    ASSERT_EQ(::chmod(source.c_str(), 0754), 0);

    OsiFileCopy copy(source.c_str(), destination.c_str());
    EXPECT_TRUE(copy.succeeded());
    EXPECT_EQ(contents(destination), data);
    struct stat status;
    ASSERT_EQ(::stat(destination.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(OsiFileCopy, CopySizes, ::testing::Values(0, 1, 4095, 4096, 4097, 8192, 10000));

TEST_F(LockFolder, CopyFailuresAreReported)
{
    std::string source = dir_ + "/source.bin";
    writeFile(source, "payload");

    EXPECT_FALSE(OsiFileCopy((dir_ + "/missing").c_str(), (dir_ + "/out").c_str()).succeeded());
    EXPECT_FALSE(fs::exists(dir_ + "/out"));
    EXPECT_FALSE(OsiFileCopy(source.c_str(), (dir_ + "/no/folder/out").c_str()).succeeded());
    EXPECT_FALSE(OsiFileCopy(nullptr, source.c_str()).succeeded());
    EXPECT_FALSE(OsiFileCopy(source.c_str(), nullptr).succeeded());

    // Onto itself, by the same or another name: the source stays whole.
    EXPECT_FALSE(OsiFileCopy(source.c_str(), source.c_str()).succeeded());
    EXPECT_FALSE(OsiFileCopy(source.c_str(), (dir_ + "/./source.bin").c_str()).succeeded());
    EXPECT_EQ(contents(source), "payload");
}

// ---- names and time zone ----

TEST(OsiFileNameFromPath, LastComponent)
{
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"dir/sub/file.txt", "file.txt"},
        {"file.txt", "file.txt"},
        {"C:\\dir\\file.txt", "file.txt"},
        {"a/b\\c/d.txt", "c/d.txt"},  // a backslash wins over later slashes
        {"dir/", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OsiFileNameFromPath(c.path).name(), c.name) << (c.path ? c.path : "(null)");
}

TEST(ResetTimeZone, PutsAnEmptyTimeZone)
{
    ::setenv("TZ", "Europe/Berlin", 1);
    EXPECT_EQ(reset_time_zone(), 0);
    const char* zone = std::getenv("TZ");
    ASSERT_NE(zone, nullptr);
    EXPECT_STREQ(zone, "");
}
