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
#pragma once

#include <functional>
#include <mutex>
#include <string>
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
    // or empty: none). False when the system cannot follow its folder (it
    // is missing, or the system has no watch left): the caller looks on a
    // timer.
    bool watch(const char* path);
    // A watch is in force (false once the folder went away).
    bool watching() const;

private:
    void run();
    // Handles a batch of events read from the system; true when one names
    // the file followed.
    bool concerned(const char* events, long length);

    std::function<void()> changed_;
    int notifications_ = -1;
    int stop_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;   // guards what follows
    int folderWatch_ = -1;
    std::string folder_;
    std::string name_;
};
