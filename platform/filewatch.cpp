#include "filewatch.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// What is heard of the file itself, and of names that extend it. A write
// is heard when its writer closes the file or lets its lock go, not at each
// write: a change is read as a whole, never half made.
constexpr uint32_t FileEvents = IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t CompanionEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// What is heard of the folder itself: it went or moved away from the path.
constexpr uint32_t FolderEvents = IN_MOVE_SELF | IN_DELETE_SELF;

// File systems whose changes made from another machine, or by the program
// that serves them, send no event here: shared over a network (NFS, SMB and
// CIFS, 9P, Ceph, Coda, AFS, Lustre), shared between cluster nodes (GFS2,
// OCFS2), or served by a user program (FUSE).
constexpr int64_t SilentFileSystems[] = {
    0x6969,             // NFS
    0x517B,             // SMB
    0xFF534D42,         // CIFS
    0xFE534D42,         // SMB2
    0x01021997,         // 9P
    0x00C36400,         // Ceph
    0x73757245,         // Coda
    0x5346414F,         // AFS
    0x6B414653,         // kAFS
    0x0BD00BD0,         // Lustre
    0x01161970,         // GFS2
    0x7461636F,         // OCFS2
    0x65735546,         // FUSE
};

std::atomic<OsiFileWatch::FileSystemType> TypeForTests{nullptr};

// The folder and the name path leads to: the file resolved where it exists
// (links followed to their target), else its folder resolved. False when
// the folder cannot be resolved.
bool resolve(const std::string& path, std::string& folder, std::string& name)
{
    char resolved[PATH_MAX];
    std::string whole;
    if (::realpath(path.c_str(), resolved)) {
        whole = resolved;
    } else {
        const std::size_t slash = path.rfind('/');
        const std::string given = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty() || !::realpath(given.c_str(), resolved))
            return false;
        whole = resolved;
        whole += whole == "/" ? name : "/" + name;
    }
    const std::size_t slash = whole.rfind('/');
    folder = slash == 0 ? "/" : whole.substr(0, slash);
    name = whole.substr(slash + 1);
    return !name.empty();
}

} // namespace

bool OsiFileWatch::reportsEvents(const char* folder)
{
    int64_t type = 0;
    if (const FileSystemType forTests = TypeForTests.load()) {
        type = forTests(folder);
    } else {
        struct statfs system {};
        if (!folder || ::statfs(folder, &system) != 0)
            return true;
        type = int64_t(system.f_type) & 0xFFFFFFFF;
    }
    for (const int64_t silent : SilentFileSystems) {
        if (type == silent)
            return false;
    }
    return true;
}

void OsiFileWatch::fileSystemTypeForTests(FileSystemType type)
{
    TypeForTests.store(type);
}

OsiFileWatch::OsiFileWatch(std::function<void()> changed) : changed_(std::move(changed))
{
    notifications_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

OsiFileWatch::~OsiFileWatch()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int descriptor : {notifications_, stop_})
        if (descriptor >= 0)
            ::close(descriptor);
}

bool OsiFileWatch::watch(const char* path)
{
    std::lock_guard<std::mutex> guard(mutex_);
    path_ = path ? path : "";
    if (!follow())
        return false;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread(&OsiFileWatch::run, this);
        } catch (...) {
            unwatch();
            return false;
        }
    }
    return true;
}

bool OsiFileWatch::follow()
{
    std::string folder;
    std::string name;
    struct stat status {};
    if (path_.empty() || !resolve(path_, folder, name) || ::stat(folder.c_str(), &status) != 0
        || !S_ISDIR(status.st_mode)) {
        unwatch();
        return false;
    }
    // The folder watched is the one at the path still: nothing to set.
    if (folderWatch_ >= 0 && folder == folder_ && status.st_dev == folderDevice_ && status.st_ino == folderInode_) {
        name_ = name;
        return true;
    }
    unwatch();
    folder_ = folder;
    name_ = name;
    if (notifications_ < 0 || stop_ < 0 || !reportsEvents(folder.c_str()))
        return false;
    folderWatch_ = ::inotify_add_watch(notifications_, folder.c_str(), FileEvents | FolderEvents | IN_ONLYDIR);
    if (folderWatch_ < 0)
        return false;
    folderDevice_ = status.st_dev;
    folderInode_ = status.st_ino;
    return true;
}

void OsiFileWatch::unwatch()
{
    if (folderWatch_ >= 0)
        ::inotify_rm_watch(notifications_, folderWatch_);
    folderWatch_ = -1;
    folderDevice_ = 0;
    folderInode_ = 0;
}

bool OsiFileWatch::watching() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return folderWatch_ >= 0;
}

void OsiFileWatch::run()
{
    // Room for many events at once, aligned as the system writes them.
    alignas(inotify_event) char events[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    pollfd waits[2] = {{stop_, POLLIN, 0}, {notifications_, POLLIN, 0}};
    for (;;) {
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waits[0].revents)
            return;
        bool heard = false;
        for (;;) {
            const ssize_t length = ::read(notifications_, events, sizeof events);
            if (length <= 0)
                break;
            heard = concerned(events, long(length)) || heard;
        }
        if (heard && changed_)
            changed_();
    }
}

bool OsiFileWatch::concerned(const char* events, long length)
{
    std::lock_guard<std::mutex> guard(mutex_);
    bool heard = false;
    bool moved = false;
    for (long at = 0; at + long(sizeof(inotify_event)) <= length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += long(sizeof(inotify_event)) + long(event->len);
        if (event->mask & IN_Q_OVERFLOW) {
            heard = true;
            continue;
        }
        if (event->wd != folderWatch_ || folderWatch_ < 0)
            continue;
        if (event->mask & (IN_IGNORED | FolderEvents)) {
            // The folder went or moved away: whatever is at the path now is
            // followed instead, and looked at.
            if (event->mask & IN_IGNORED)
                folderWatch_ = -1;
            moved = true;
            heard = true;
            continue;
        }
        const char* name = event->len > 0 ? event->name : "";
        if (name_.empty())
            continue;
        if (name_ == name)
            heard = heard || (event->mask & FileEvents);
        else if (std::strncmp(name, name_.c_str(), name_.size()) == 0)
            heard = heard || (event->mask & CompanionEvents);
    }
    if (moved) {
        // A folder renamed back at once keeps its watch; a new one is
        // followed; none there leaves no watch (the caller looks on a timer).
        follow();
    }
    return heard;
}
