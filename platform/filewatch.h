// Tells a program soon after a file may have changed, so that a thread
// that follows the file sleeps until then rather than looking at it on a
// timer. Stands in for the platform's file-system events: a thread of its
// own sleeps on the system's notifications for the file's folder and calls
// back once per batch of events that name the file (closed after writing,
// its status changed, made, removed, renamed to or from) or a
// file whose name extends the file's (made, removed, renamed: a writer's
// lock file or temporary file, whose removal lets the file go). A call
// back says "look now", never what changed; a change the system could not
// report (its queue overflowed) calls back too.
//
// The watch follows the file where it lies: a symbolic link is followed to
// its target's folder, and when the folder is renamed away or removed the
// watch is set again at the path (a copy put back there is followed). A
// watch only makes a change heard sooner: a caller still looks on a slow
// timer, since a folder above the file may be replaced unseen and a file
// system shared over a network or served by a user program (NFS, SMB, FUSE)
// reports no change made from its other side. On such a file system no
// watch is set: the caller looks on its fast timer.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

class OsiFileWatch {
public:
    // changed runs on the watch's own thread.
    explicit OsiFileWatch(std::function<void()> changed);
    OsiFileWatch(const OsiFileWatch&) = delete;
    OsiFileWatch& operator=(const OsiFileWatch&) = delete;
    // Stops the thread; no call back runs after it returns.
    ~OsiFileWatch();

    // Follows path from now on, in place of the file followed before (null
    // or empty: none); the same path again sets the watch anew only where
    // the folder it resolves to is another one now (cheap to call on each
    // look). False when the system cannot follow its folder (it is missing,
    // its file system reports no events, or the system has no watch left):
    // the caller looks on a timer.
    bool watch(const char* path);
    // A watch is in force (false once the folder went away and none could
    // be set again).
    bool watching() const;

    // Whether a folder's file system reports the changes made to it: not
    // one shared over a network or served by a user program, whose changes
    // from the other side send no event. Decided by the file system's type.
    static bool reportsEvents(const char* folder);
    // Tests: the file-system type a folder is taken to have (in place of the
    // system's answer); null restores the system's. Set while no watch is
    // being set.
    using FileSystemType = int64_t (*)(const char* folder);
    static void fileSystemTypeForTests(FileSystemType type);

private:
    void run();
    // Handles a batch of events read from the system; true when one names
    // the file followed, or the folder went or moved (the watch is then set
    // again at the path).
    bool concerned(const char* events, long length);
    // Under mutex_: sets the watch on the folder path_ resolves to now,
    // unless it is the one watched; false when none is in force.
    bool follow();
    void unwatch();

    std::function<void()> changed_;
    int notifications_ = -1;
    int stop_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;   // guards what follows
    int folderWatch_ = -1;
    std::string path_;     // as given
    std::string folder_;   // resolved
    std::string name_;
    dev_t folderDevice_ = 0;
    ino_t folderInode_ = 0;
};
