// File helpers shared by the tests: a temporary folder per test, removed with
// everything in it, whole-file byte access, a limit on the size of the files
// the process writes, a child process that file permissions bind, music that
// child may read but not write, an environment variable set for one test,
// and file systems mounted for one test (a small disk that fills, a
// read-only view, a disk image on a loop device).
#pragma once

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qmtest {

using Bytes = std::vector<uint8_t>;

class TempFolder {
public:
    // A new, empty folder under the system's temporary folder; the path is
    // the resolved form, so it compares equal to what getcwd answers.
    explicit TempFolder(const std::string& prefix = "qmtest")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()))
            dir_ = std::filesystem::canonical(pattern).string();
    }
    ~TempFolder()
    {
        std::error_code ignored;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

inline void writeBytes(const std::string& file, const Bytes& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The paths among files (strings of any kind with c_str()) that exist, in
// their order.
template <class Path>
std::vector<std::string> existing(const std::vector<Path>& files)
{
    std::vector<std::string> there;
    for (const Path& file : files) {
        if (std::filesystem::exists(file.c_str()))
            there.push_back(file.c_str());
    }
    return there;
}

// The whole file (empty when it cannot be read), read in large pieces: a
// character at a time through a stream iterator costs many times more, above
// all in an unoptimised sanitized build, where tests read designs and sounds
// of megabytes again and again.
inline Bytes readBytes(const std::string& file)
{
    constexpr std::size_t Piece = 1 << 16;
    std::ifstream in(file, std::ios::binary);
    Bytes bytes;
    while (in) {
        const std::size_t at = bytes.size();
        bytes.resize(at + Piece);
        in.read(reinterpret_cast<char*>(bytes.data() + at), static_cast<std::streamsize>(Piece));
        bytes.resize(at + static_cast<std::size_t>(in.gcount()));
    }
    return bytes;
}

// Limits the size of the files this process writes while it lives, so that
// writes fail part-way (the tests run as root, where permissions cannot
// make them fail); SIGXFSZ is ignored, so a write beyond the limit fails
// instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &previous_); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
};

// Runs work in a child process and answers the text it returned ("!" and a
// reason when the child could not run it or failed).
inline std::string inChildProcess(const std::function<std::string()>& work)
{
    int answer[2];
    if (::pipe(answer) != 0)
        return "!pipe";
    const pid_t child = ::fork();
    if (child == -1)
        return "!fork";
    if (child == 0) {
        ::close(answer[0]);
        const std::string text = work();
        const bool sent = ::write(answer[1], text.data(), text.size()) == ssize_t(text.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(answer[1]);
    std::string text;
    char piece[256];
    for (ssize_t n; (n = ::read(answer[0], piece, sizeof piece)) > 0;)
        text.append(piece, std::size_t(n));
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "!child failed";
}

// A child process that runs work until work stops it (raise(SIGSTOP)), held
// stopped there: for a test of what another process meets while a process
// is stopped in the middle of its work (SIGSTOP, a debugger, a suspended
// machine). One still stopped is killed and reaped when this object goes.
class StoppedChild {
public:
    explicit StoppedChild(const std::function<bool()>& work) : child_(::fork())
    {
        if (child_ == 0)
            ::_exit(work() ? 0 : 2);
        int status = 0;
        if (child_ > 0 && ::waitpid(child_, &status, WUNTRACED) == child_) {
            stopped_ = WIFSTOPPED(status);
            ended_ = !stopped_;
        }
    }
    ~StoppedChild()
    {
        if (child_ > 0 && !ended_) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    StoppedChild(const StoppedChild&) = delete;
    StoppedChild& operator=(const StoppedChild&) = delete;

    // Whether the child stopped in its work.
    bool stopped() const { return stopped_; }
    // Runs task on a thread of this process while the child stays stopped,
    // for a generous minute at most, then lets the child go on to its end
    // and waits for task: whether task ended while the child was stopped.
    bool endsWhileStopped(const std::function<void()>& task)
    {
        std::promise<void> done;
        std::future<void> ended = done.get_future();
        std::thread running([&] {
            task();
            done.set_value();
        });
        const bool inTime = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        resume();
        running.join();
        return inTime;
    }
    // Whether the child, let go on, ended with work answering true.
    bool succeeded() const { return succeeded_; }

private:
    void resume()
    {
        if (!stopped_ || ended_)
            return;
        int status = 0;
        ::kill(child_, SIGCONT);
        ended_ = ::waitpid(child_, &status, 0) == child_;
        succeeded_ = ended_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    pid_t child_;
    bool stopped_ = false;
    bool ended_ = false;
    bool succeeded_ = false;
};

// inChildProcess in a child that file permissions bind. The tests run as
// root, which permissions do not bind: the child then becomes the
// unprivileged user "nobody" (uid and gid 65534), so a file of root's that
// the test made read-only (or unreadable) is that for the child too. The
// paths the child uses must be reachable for others (folders 0755).
inline std::string inChildWithoutPrivileges(const std::function<std::string()>& work)
{
    return inChildProcess([&work] {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            return std::string("!setuid");
        return work();
    });
}

// A number that no account has as its user id, no group as its id and no
// account as its primary group, as the system's account database lists
// them: a user and group of no one, for a child that becomes an ordinary
// user whose group nobody else is in. Nothing is added to the database, so
// suites that run beside each other may both use it.
inline uint32_t unusedAccountNumber()
{
    const auto primaryOfSome = [](gid_t group) {
        bool some = false;
        ::setpwent();
        while (const struct passwd* account = ::getpwent())
            some = some || account->pw_gid == group;
        ::endpwent();
        return some;
    };
    uint32_t number = 61000;
    while (::getpwuid(number) || ::getgrgid(number) || primaryOfSome(number))
        ++number;
    return number;
}

// Sets an environment variable while the object lives, then puts back what
// was there (or unsets it).
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name)
    {
        if (const char* before = std::getenv(name))
            before_ = before, had_ = true;
        ::setenv(name, value.c_str(), 1);
    }
    // The variable unset.
    explicit ScopedEnvironment(const char* name) : name_(name)
    {
        if (const char* before = std::getenv(name))
            before_ = before, had_ = true;
        ::unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (had_)
            ::setenv(name_.c_str(), before_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::string before_;
    bool had_ = false;
};

// Where the child of inChildWithoutPrivileges finds music it may read but
// not write (the folder "music", root's), and a cache folder of its own
// ("cache", owned by that child unless told otherwise), which XDG_CACHE_HOME
// names while the object lives: a user's music on another user's share.
class SharedMusic {
public:
    explicit SharedMusic(const std::string& prefix, bool cacheWritable = true)
        : root_(prefix), music_(root_.path("music")), cache_(root_.path("cache")),
          cacheHome_("XDG_CACHE_HOME", cache_)
    {
        std::filesystem::create_directories(music_);
        std::filesystem::create_directories(cache_);
        ok_ = ::chmod(root_.dir().c_str(), 0755) == 0 && ::chmod(music_.c_str(), 0755) == 0
              && ::chmod(cache_.c_str(), 0755) == 0
              && (!cacheWritable || ::chown(cache_.c_str(), 65534, 65534) == 0);
    }
    bool ok() const { return ok_ && root_.ok(); }
    // A file in the music folder; share() makes it readable for the child.
    std::string music(const std::string& name) const { return music_ + "/" + name; }
    static bool share(const std::string& file) { return ::chmod(file.c_str(), 0644) == 0; }
    const std::string& musicFolder() const { return music_; }
    const std::string& cache() const { return cache_; }

private:
    TempFolder root_;
    std::string music_;
    std::string cache_;
    ScopedEnvironment cacheHome_;
    bool ok_ = false;
};

// A file system mounted over an existing folder for one test and unmounted
// when the test ends: a tmpfs of a given size (a disk that fills after a few
// pages) or a read-only view of another folder. Mounting needs a privilege
// that a test machine may not grant: ok() is then false and why() says so,
// for the test's skip message.
class Mount {
public:
    // A tmpfs of bytes (whole pages) over folder; with inodes, one that
    // holds no more than that many files and folders.
    static Mount smallDisk(const std::string& folder, std::size_t bytes, std::size_t inodes = 0)
    {
        Mount mount;
        std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (inodes > 0)
            options += ",nr_inodes=" + std::to_string(inodes);
        if (::mount("qmtest", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
            mount.failed("tmpfs");
        else
            mount.at_ = folder;
        return mount;
    }
    // The content of from, read-only, over folder.
    static Mount readOnlyView(const std::string& from, const std::string& folder)
    {
        Mount mount;
        if (::mount(from.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            mount.failed("bind");
            return mount;
        }
        mount.at_ = folder;
        if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            mount.failed("read-only remount");
        return mount;
    }
    // The file system of type on the block device at device, read-only,
    // over folder.
    static Mount readOnlyDevice(const std::string& device, const std::string& type, const std::string& folder)
    {
        return ofDevice(device, type, folder, true);
    }
    // The same, writable where readOnly is false.
    static Mount ofDevice(const std::string& device, const std::string& type, const std::string& folder,
                          bool readOnly)
    {
        Mount mount;
        if (::mount(device.c_str(), folder.c_str(), type.c_str(), readOnly ? MS_RDONLY : 0, nullptr) != 0)
            mount.failed(type.c_str());
        else
            mount.at_ = folder;
        return mount;
    }
    Mount(Mount&& other) noexcept : at_(std::move(other.at_)), why_(std::move(other.why_)) { other.at_.clear(); }
    Mount& operator=(Mount&&) = delete;
    Mount(const Mount&) = delete;
    ~Mount()
    {
        if (!at_.empty())
            ::umount2(at_.c_str(), MNT_DETACH);
    }

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }

private:
    Mount() = default;
    void failed(const char* what)
    {
        why_ = std::string("this machine does not let the test mount (") + what + ": " + std::strerror(errno) + ")";
        if (!at_.empty())
            ::umount2(at_.c_str(), MNT_DETACH);
        at_.clear();
    }

    std::string at_;
    std::string why_;
};

// A free loop device made a block device of an image file (read-only unless
// writable), for a test that mounts one file system under more than one
// device number (each loop device is a device number of its own); it lets go
// of the image once this object goes and no mount uses it. Where the machine
// offers no loop device to the test, ok() is false and why() says so, for
// the skip message.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image, bool writable = false)
    {
        const int mode = writable ? O_RDWR : O_RDONLY;
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int backing = ::open(image.c_str(), mode | O_CLOEXEC);
        if (control < 0 || backing < 0)
            why_ = std::string(control < 0 ? "/dev/loop-control: " : "the image: ") + std::strerror(errno);
        // Another program may take the free device first: the next is tried.
        for (int tries = 0; why_.empty() && descriptor_ < 0 && tries < 8; ++tries) {
            const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            const std::string path = "/dev/loop" + std::to_string(number);
            const int device = number >= 0 ? ::open(path.c_str(), mode | O_CLOEXEC) : -1;
            if (device < 0) {
                why_ = path + ": " + std::strerror(errno);
            } else if (::ioctl(device, LOOP_SET_FD, backing) == 0) {
                descriptor_ = device;
                path_ = path;
            } else {
                if (errno != EBUSY)
                    why_ = path + ": " + std::strerror(errno);
                ::close(device);
            }
        }
        // Let go of by the system once its last user (this object or a
        // mount) goes, also where the test ends on the way.
        if (descriptor_ >= 0) {
            struct loop_info64 info {};
            const bool read = ::ioctl(descriptor_, LOOP_GET_STATUS64, &info) == 0;
            info.lo_flags |= LO_FLAGS_AUTOCLEAR;
            if (!read || ::ioctl(descriptor_, LOOP_SET_STATUS64, &info) != 0)
                why_ = path_ + ": " + std::strerror(errno);
        }
        if (why_.empty() && descriptor_ < 0)
            why_ = "no loop device was free";
        if (control >= 0)
            ::close(control);
        if (backing >= 0)
            ::close(backing);
    }
    ~LoopDevice()
    {
        if (descriptor_ >= 0)
            ::close(descriptor_);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool ok() const { return descriptor_ >= 0 && why_.empty(); }
    const std::string& why() const { return why_; }
    const std::string& path() const { return path_; }

private:
    int descriptor_ = -1;
    std::string path_;
    std::string why_;
};

// A small file system (a tmpfs of the given size) mounted on a fresh folder,
// for writes that meet a full disk; unmounted with everything in it when the
// object goes. mounted() is false where the test may not mount (the caller
// then skips, saying so).
class SmallFileSystem {
public:
    explicit SmallFileSystem(std::size_t bytes)
        : folder_("qmsmallfs"), mount_(Mount::smallDisk(folder_.dir(), bytes))
    {
    }

    bool mounted() const { return folder_.ok() && mount_.ok(); }
    std::string path(const std::string& name) const { return folder_.path(name); }
    // Takes every byte that is left with a filler file.
    void fill() const
    {
        std::FILE* filler = std::fopen(path("filler").c_str(), "wb");
        if (!filler)
            return;
        std::setvbuf(filler, nullptr, _IONBF, 0);
        const std::vector<char> piece(4096, 'f');
        while (std::fwrite(piece.data(), 1, piece.size(), filler) == piece.size()) {
        }
        while (std::fputc('f', filler) != EOF) {
        }
        std::fclose(filler);
    }

private:
    TempFolder folder_;
    Mount mount_;
};

} // namespace qmtest
