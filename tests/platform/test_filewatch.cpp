// The file watch: a call back for each kind of change a writer makes to the
// file it follows or to a file whose name extends it (its lock), none for
// other files of the folder, and a watch that can tell when it cannot
// follow a file.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <sys/ioctl.h>

#include "filewatch.h"
#include "qmtestfiles.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous: the machine may be loaded; nothing here is a timing requirement.
constexpr auto Deadline = std::chrono::seconds(30);
// How long a call back that must not come is given to come anyway.
constexpr auto Quiet = std::chrono::milliseconds(300);

class FileWatchTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        file_ = folder_.path("song.qmir");
        qmtest::writeBytes(file_, {1, 2, 3, 4});
    }

    int calls()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }

    // True once a call back came after the first `after` ones.
    bool calledAfter(int after, Clock::duration wait = Deadline)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        return heard_.wait_for(guard, wait, [&] { return calls_ > after; });
    }

    qmtest::TempFolder folder_{"qmfilewatch"};
    std::string file_;
    std::mutex mutex_;
    std::condition_variable heard_;
    int calls_ = 0;
    OsiFileWatch watch_{[this] {
        std::lock_guard<std::mutex> guard(mutex_);
        ++calls_;
        heard_.notify_all();
    }};
};

// Each change a writer makes is heard: written in place, its status
// changed, replaced by a rename, its lock file made and removed, removed.
TEST_F(FileWatchTest, EveryChangeOfTheFileOrItsLockIsHeard)
{
    ASSERT_TRUE(watch_.watch(file_.c_str()));
    EXPECT_TRUE(watch_.watching());
    const std::string lock = file_ + ".lck";
    const std::string replacement = folder_.path("written.tmp");
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"written in place", [&] { qmtest::writeBytes(file_, {5, 6, 7, 8}); }},
        {"status changed", [&] { std::filesystem::permissions(file_, std::filesystem::perms::owner_read); }},
        {"lock made", [&] { qmtest::writeBytes(lock, {}); }},
        {"lock removed", [&] { std::filesystem::remove(lock); }},
        {"replaced", [&] {
             qmtest::writeBytes(replacement, {9});
             std::filesystem::rename(replacement, file_);
         }},
        {"removed", [&] { std::filesystem::remove(file_); }},
    };
    for (const auto& [what, change] : changes) {
        const int before = calls();
        change();
        EXPECT_TRUE(calledAfter(before)) << what;
    }
}

// Other files of the folder, and the file followed before, are not heard.
// The test waits for the event it checks: a watch of its own, whose call
// back notes the call that handled the file's own change (the file then
// holds what the test wrote last and the watch's queue of system events is
// empty, so every event before it was handled), and by then no other call
// may have come.
TEST_F(FileWatchTest, OtherFilesAreNotHeard)
{
    // The system's event queues of this program, by descriptor.
    const auto eventQueues = [] {
        std::set<int> queues;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:inotify")
                queues.insert(std::stoi(entry.path().filename().string()));
        }
        return queues;
    };
    const std::set<int> before = eventQueues();
    int queue = -1;
    int heard = 0;
    bool ownChangeHandled = false;
    int callsThen = 0;
    OsiFileWatch watch([&] {
        std::lock_guard<std::mutex> guard(mutex_);
        ++heard;
        int pending = -1;
        if (!ownChangeHandled && qmtest::readBytes(file_) == qmtest::Bytes{5} &&
            ::ioctl(queue, FIONREAD, &pending) == 0 && pending == 0) {
            ownChangeHandled = true;
            callsThen = heard;
        }
        heard_.notify_all();
    });
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (int fd : eventQueues())
            if (!before.count(fd))
                queue = fd;
    }
    ASSERT_GE(queue, 0);

    const std::string other = folder_.path("other.qmir");
    qmtest::writeBytes(other, {1});
    ASSERT_TRUE(watch.watch(other.c_str()));
    ASSERT_TRUE(watch.watch(file_.c_str()));
    qmtest::writeBytes(other, {2});
    qmtest::writeBytes(folder_.path("song.qmi"), {3});
    // A name the file's name extends, not one that extends it.
    qmtest::writeBytes(folder_.path("song"), {4});
    // The watch takes those events before the file's own change comes, so
    // that a call they made would be a call of its own.
    const auto start = Clock::now();
    int pending = -1;
    while ((::ioctl(queue, FIONREAD, &pending) != 0 || pending > 0) && Clock::now() - start < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(pending, 0);
    qmtest::writeBytes(file_, {5});
    std::unique_lock<std::mutex> guard(mutex_);
    ASSERT_TRUE(heard_.wait_for(guard, Deadline, [&] { return ownChangeHandled; }));
    EXPECT_EQ(callsThen, 1) << "a change of another file was heard";
}

// A file in another folder is followed in place of the first.
TEST_F(FileWatchTest, AnotherFolderIsFollowedInstead)
{
    qmtest::TempFolder second("qmfilewatch");
    ASSERT_TRUE(second.ok());
    const std::string moved = second.path("song.qmir");
    qmtest::writeBytes(moved, {1});
    ASSERT_TRUE(watch_.watch(file_.c_str()));
    ASSERT_TRUE(watch_.watch(moved.c_str()));
    qmtest::writeBytes(file_, {2});
    EXPECT_FALSE(calledAfter(0, Quiet));
    qmtest::writeBytes(moved, {3});
    EXPECT_TRUE(calledAfter(0));
}

// What cannot be followed says so, and the caller looks on a timer: no
// path, a folder that does not exist, a folder that went away.
TEST_F(FileWatchTest, AFileThatCannotBeFollowedIsReported)
{
    EXPECT_FALSE(watch_.watch(nullptr));
    EXPECT_FALSE(watch_.watch(""));
    EXPECT_FALSE(watch_.watch(folder_.path("missing/song.qmir").c_str()));
    EXPECT_FALSE(watch_.watching());

    qmtest::TempFolder gone("qmfilewatch");
    ASSERT_TRUE(gone.ok());
    ASSERT_TRUE(watch_.watch(gone.path("song.qmir").c_str()));
    ASSERT_TRUE(watch_.watching());
    std::filesystem::remove_all(gone.dir());
    EXPECT_TRUE(calledAfter(0));
    EXPECT_FALSE(watch_.watching());
}

} // namespace

namespace {

// The watch follows the path, not the folder it was set on: the folder
// renamed away and a copy put back, the watch set again at the path (as a
// caller does on its slow look) hears the copy.
TEST_F(FileWatchTest, ACopyPutBackWhereTheFolderWasIsFollowed)
{
    const std::string folder = folder_.path("designs");
    const std::string file = folder + "/song.qmir";
    std::filesystem::create_directory(folder);
    qmtest::writeBytes(file, {1});
    ASSERT_TRUE(watch_.watch(file.c_str()));
    std::filesystem::copy(folder, folder_.path("copy"), std::filesystem::copy_options::recursive);
    std::filesystem::rename(folder, folder_.path("designs.old"));
    std::filesystem::rename(folder_.path("copy"), folder);
    // Its move away is heard.
    EXPECT_TRUE(calledAfter(0));
    ASSERT_TRUE(watch_.watch(file.c_str()));
    EXPECT_TRUE(watch_.watching());
    const int before = calls();
    qmtest::writeBytes(file, {2});
    EXPECT_TRUE(calledAfter(before));
}

// A file reached through a symbolic link is followed where the link leads:
// its target written by its own path is heard.
TEST_F(FileWatchTest, TheTargetOfALinkIsFollowed)
{
    qmtest::TempFolder elsewhere("qmfilewatch");
    ASSERT_TRUE(elsewhere.ok());
    const std::string target = elsewhere.path("target.qmir");
    qmtest::writeBytes(target, {1});
    const std::string link = folder_.path("link.qmir");
    std::filesystem::create_symlink(target, link);
    ASSERT_TRUE(watch_.watch(link.c_str()));
    qmtest::writeBytes(target, {2});
    EXPECT_TRUE(calledAfter(0));
}

// A file system that reports no events (shared over a network, served by a
// user program) gets no watch: the caller looks on its timer.
TEST_F(FileWatchTest, AFileSystemThatReportsNoEventsIsNotWatched)
{
    EXPECT_TRUE(OsiFileWatch::reportsEvents(folder_.dir().c_str()));
    OsiFileWatch::fileSystemTypeForTests([](const char*) -> int64_t { return 0x65735546; });   // FUSE
    EXPECT_FALSE(OsiFileWatch::reportsEvents(folder_.dir().c_str()));
    EXPECT_FALSE(watch_.watch(file_.c_str()));
    EXPECT_FALSE(watch_.watching());
    OsiFileWatch::fileSystemTypeForTests(nullptr);
    EXPECT_TRUE(watch_.watch(file_.c_str()));
}

} // namespace
