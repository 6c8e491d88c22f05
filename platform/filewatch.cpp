#include "filewatch.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// What is heard of the file itself, and of names that extend it. A write
// is heard when its writer closes the file or lets its lock go, not at each
// write: a change is read as a whole, never half made.
constexpr uint32_t FileEvents = IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t CompanionEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

} // namespace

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
    std::string folder;
    std::string name;
    if (path && *path) {
        const std::string given(path);
        const std::size_t slash = given.rfind('/');
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
        name = slash == std::string::npos ? given : given.substr(slash + 1);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (folderWatch_ >= 0 && folder == folder_) {
        name_ = name;
        return !name.empty();
    }
    if (folderWatch_ >= 0)
        ::inotify_rm_watch(notifications_, folderWatch_);
    folderWatch_ = -1;
    folder_ = folder;
    name_ = name;
    if (name.empty() || notifications_ < 0 || stop_ < 0)
        return false;
    folderWatch_ = ::inotify_add_watch(notifications_, folder.c_str(), FileEvents | IN_ONLYDIR);
    if (folderWatch_ < 0)
        return false;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread(&OsiFileWatch::run, this);
        } catch (...) {
            ::inotify_rm_watch(notifications_, folderWatch_);
            folderWatch_ = -1;
            return false;
        }
    }
    return true;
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
    for (long at = 0; at + long(sizeof(inotify_event)) <= length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += long(sizeof(inotify_event)) + long(event->len);
        if (event->mask & IN_Q_OVERFLOW) {
            heard = true;
            continue;
        }
        if (event->wd != folderWatch_ || folderWatch_ < 0)
            continue;
        if (event->mask & IN_IGNORED) {
            // The folder went away: nothing more is heard of it.
            folderWatch_ = -1;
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
    return heard;
}
