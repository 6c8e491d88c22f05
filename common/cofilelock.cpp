#include "cofilelock.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "cofile.h"
#include "coiofaults.h"
#include "copath.h"
#include "cosync.h"
#include "filewatch.h"
#include "wakesignal.h"

namespace {

// The lock file beside the file itself: a path whose last component is a
// symbolic link is followed to the file it leads to (OsiLinkTarget), so that
// a file is locked beside itself whether it is reached through a link or by
// its own path; without followLink, beside the name as given. The folders on
// the way need no resolving: a lock file beside the file is one entry of its
// folder under either path. Its name is fitted to the folder's limit, as
// every name made from another is (OsiFittedPath).
string_ext<char> lockFileOf(const char* path, bool followLink = true)
{
    string_ext<char> lockPath = followLink ? OsiLinkTarget(path) : string_ext<char>(path ? path : "");
    lockPath += ".lck";
    return OsiFittedPath(lockPath.c_str());
}

constexpr int64_t CopyPieceSize = 4096;
constexpr int TemporaryNameTries = 20;
// Temporary names carry a number below this.
constexpr int TemporaryNumbers = 10000;
// Rounds of tryLock in which the lock file is released or replaced between
// being opened and being locked; each such round means another holder made
// progress, so a few are plenty.
constexpr int LockFileRounds = 8;
// Marker of a writer's temporary name, followed by the writer's process id,
// '-' and six letters or digits.
constexpr const char* WriterMarker = ".qmtmp";
constexpr int WriterRandomLength = 6;
constexpr int WriterNameTries = 100;
// A temporary younger than this is never swept, whatever its name says: its
// writer may not have taken its kernel lock yet, and in another pid
// namespace the process id in the name tells nothing.
constexpr time_t SweepMinimumAgeSeconds = 60;
// Ends the name of a file a writer keeps beside its temporary (the file the
// temporary replaces), which no sweep removes.
constexpr const char* KeptSuffix = ".qmkept";

// Whether path still names the file open on descriptor: a lock file that was
// released (deleted) after it was opened is not the lock any more. Unknown
// when the status of either cannot be had (an input/output error, a folder
// this user may not search); errno then tells why.
enum class Naming { Same, Other, Unknown };

Naming naming(const char* path, int descriptor)
{
    struct stat named {};
    struct stat open {};
    if (::fstat(descriptor, &open) != 0)
        return Naming::Unknown;
    if (::lstat(path, &named) != 0)
        return errno == ENOENT ? Naming::Other : Naming::Unknown;
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino ? Naming::Same : Naming::Other;
}

// The kernel lock of an open file, taken without waiting.
enum class KernelLock { Taken, Held, Unsupported };

KernelLock takeKernelLock(int descriptor)
{
    if (OsiFlock(descriptor, LOCK_EX | LOCK_NB) == 0)
        return KernelLock::Taken;
    return errno == EWOULDBLOCK ? KernelLock::Held : KernelLock::Unsupported;
}

bool processLives(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// The writing process named by a writer's temporary name; 0 when the name is
// not one.
pid_t writerOf(const char* name)
{
    const char* marker = std::strstr(name, WriterMarker);
    if (!marker)
        return 0;
    const char* cursor = marker + std::strlen(WriterMarker);
    pid_t pid = 0;
    for (; std::isdigit(static_cast<unsigned char>(*cursor)); ++cursor) {
        if (pid > 100000000)
            return 0;
        pid = pid * 10 + (*cursor - '0');
    }
    if (*cursor++ != '-')
        return 0;
    for (int i = 0; i < WriterRandomLength; ++i, ++cursor)
        if (!std::isalnum(static_cast<unsigned char>(*cursor)))
            return 0;
    return *cursor == 0 || *cursor == '.' ? pid : 0;
}

// Whether name (a writer's temporary name) is that of a temporary of the
// target: <name>.qmtmp<pid>-XXXXXX<extension> for a file,
// <name><extension>.qmtmp<pid>-XXXXXX for a folder, the part before the
// marker shortened where the whole would pass limit (OsiFittedName).
bool temporaryOf(const char* name, const OsiFilePath& target, std::size_t limit)
{
    const char* marker = std::strstr(name, WriterMarker);
    if (!marker || writerOf(name) == 0)
        return false;
    const std::string prefix(name, std::size_t(marker - name));
    const char* suffix = marker + std::strlen(WriterMarker);
    while (std::isdigit(static_cast<unsigned char>(*suffix)))
        ++suffix;
    suffix += 1 + WriterRandomLength;
    const string_ext<char> leaf = target.name + target.extension;
    return ((prefix == leaf.c_str() || prefix == OsiShortenedStem(leaf.c_str(), limit).c_str()) && *suffix == 0)
           || ((prefix == target.name.c_str() || prefix == OsiShortenedStem(target.name.c_str(), limit).c_str())
               && target.extension == suffix);
}

// Whether name is that of a file a writer keeps (OsiWriterTemporary::keptName).
bool keptFile(const char* name)
{
    const std::size_t length = std::strlen(name);
    const std::size_t suffix = std::strlen(KeptSuffix);
    return length > suffix && std::strcmp(name + length - suffix, KeptSuffix) == 0;
}

// Deletes the files (not folders) inside the open folder; with keepKept, not
// those a writer kept (the folder then stays, not empty).
void emptyFolder(int folder, bool keepKept = false)
{
    const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* entries = listing == -1 ? nullptr : ::fdopendir(listing);
    if (!entries) {
        if (listing != -1)
            ::close(listing);
        return;
    }
    // An unlink never removes a folder (nor "." and ".."), so no entry's
    // status is needed first: a file whose status cannot be had goes too.
    while (const dirent* entry = ::readdir(entries)) {
        if (!(keepKept && keptFile(entry->d_name)))
            ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(entries);
}

// The thread's random source for temporary names, seeded from the system's
// entropy and the process id, and seeded again in a child made by fork, so
// that no two processes draw the same sequence.
std::mt19937_64& nameSource()
{
    thread_local std::mt19937_64 generator;
    thread_local pid_t seededFor = 0;
    const pid_t self = ::getpid();
    if (seededFor != self) {
        std::random_device entropy;
        std::seed_seq seed{entropy(), entropy(), unsigned(self)};
        generator.seed(seed);
        seededFor = self;
    }
    return generator;
}

// Six random letters and digits.
string_ext<char> randomPart()
{
    static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<int> pick(0, int(sizeof Letters) - 2);
    string_ext<char> part;
    for (int i = 0; i < WriterRandomLength; ++i)
        part += Letters[pick(nameSource())];
    return part;
}

// Whether a swept entry was changed less than a minute ago (or in the future,
// by another machine's clock).
bool tooYoungToSweep(const struct stat& status)
{
    return std::time(nullptr) - status.st_mtime < SweepMinimumAgeSeconds;
}

thread_local OsiFileLockWaitTurn* InnermostWaitTurn = nullptr;
thread_local string_ext<char> LastLockFailure;

// "The lock file "<path>" <what>: <reason of errno>."
string_ext<char> lockFailureText(const string_ext<char>& lockPath, const char* what, int error)
{
    string_ext<char> text;
    text.sprintf("The lock file \"%s\" %s: %s.", lockPath.c_str(), what, std::strerror(error));
    return text;
}

} // namespace

int OsiFlock(int descriptor, int operation)
{
    return OsiIoFaults::failsOn(OsiIoCall::Lock, descriptor) ? -1 : ::flock(descriptor, operation);
}

int OsiRecordLock(int descriptor, int command, struct flock& lock)
{
    return OsiIoFaults::failsOn(OsiIoCall::Lock, descriptor) ? -1 : ::fcntl(descriptor, command, &lock);
}

// ---- OsiFileLock ----

OsiFileLock::~OsiFileLock()
{
    unlock();
}

bool OsiFileLock::tryLock(const char* path)
{
    contended_ = false;
    tookOver_ = false;
    error_ = 0;
    // Taking a second lock would lose the descriptor of the first, and its
    // lock file would then never be deleted.
    if (descriptor_ != -1)
        return false;
    lockPath_ = lockFileOf(path, followLink_);
    for (int round = 0; round < LockFileRounds; ++round) {
        // Exclusive creation is atomic in the file system: exactly one of any
        // number of contenders makes the file.
        bool created = true;
        int descriptor = ::open(lockPath_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (descriptor == -1 && errno == EEXIST) {
            created = false;
            descriptor = ::open(lockPath_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            // Its holder has just released it: the next round may create it.
            if (descriptor == -1 && errno == ENOENT)
                continue;
            // A lock file this process may not open (another user's) can be
            // neither tested nor taken over: waiting cannot help, whether
            // its holder lives or not.
            if (descriptor == -1) {
                error_ = errno;
                return failed(lockFailureText(lockPath_, "can't be tested or taken over", error_));
            }
        }
        // The folder is missing or takes no new file: no wait can help.
        if (descriptor == -1) {
            error_ = errno;
            return failed(lockFailureText(lockPath_, "can't be made", error_));
        }
        const KernelLock kernel = takeKernelLock(descriptor);
        // On a file system without kernel locks the lock file alone decides,
        // and a stale one cannot be told from a living one.
        if (kernel == KernelLock::Unsupported && created) {
            descriptor_ = descriptor;
            return true;
        }
        if (kernel != KernelLock::Taken) {
            ::close(descriptor);
            contended_ = true;
            return false;
        }
        // A lock file whose kernel lock is free was left by a holder that
        // ended: it is taken over as it is. One that was deleted since it was
        // opened belongs to nobody any more, and the next round starts again.
        const Naming named = naming(lockPath_.c_str(), descriptor);
        if (named == Naming::Same) {
            descriptor_ = descriptor;
            tookOver_ = !created;
            if (tookOver_) {
                removeLeftoversOf(path, followLink_);
                for (const string_ext<char>& target : guarded_)
                    OsiWriterTemporary::removeLeftoversFor(target.c_str());
            }
            return true;
        }
        if (named == Naming::Unknown) {
            // Whether the lock file is still the lock cannot be told, and no
            // wait tells it: the try fails with the system's reason. A lock
            // file this try made is removed while its kernel lock is held
            // here; one that was there before stays as it was.
            error_ = errno;
            if (created)
                ::unlink(lockPath_.c_str());
            ::close(descriptor);
            return failed(lockFailureText(lockPath_, "can't be tested or taken over", error_));
        }
        ::close(descriptor);
    }
    contended_ = true;
    return false;
}

bool OsiFileLock::lock(const char* path, int sleepMs, int tries)
{
    if (tries < 1)
        return false;
    unsigned int pause = sleepMs > 0 ? unsigned(sleepMs) : 0u;
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (tryLock(path))
            return true;
        if (!contended_)
            return false;
        msSleep(pause);
        if (!OsiFileLockWaitTurn::takeTurn())
            return false;
    }
    failed(heldTextOf(lockPath_));
    contended_ = true;
    return false;
}

bool OsiFileLock::lockWhenFree(const char* path, int turnMs)
{
    if (tryLock(path))
        return true;
    if (!contended_)
        return false;
    // The watch is in force before the next try, so that a release between
    // the two is heard.
    OsiWakeSignal released;
    OsiFileWatch watch([&released] { released.wake(); });
    watch.watch(lockPath_.c_str());
    const auto period = std::chrono::milliseconds(std::max(turnMs, 1));
    while (!tryLock(path)) {
        if (!contended_)
            return false;
        released.sleepUntil(std::chrono::steady_clock::now() + period);
        if (!OsiFileLockWaitTurn::takeTurn()) {
            failed(heldTextOf(lockPath_));
            contended_ = true;
            return false;
        }
    }
    return true;
}

string_ext<char> OsiFileLock::lockFileFor(const char* path, bool followLink)
{
    return lockFileOf(path, followLink);
}

string_ext<char> OsiFileLock::stillHeldText(const char* path)
{
    return heldTextOf(lockFileOf(path ? path : ""));
}

string_ext<char> OsiFileLock::heldTextOf(const string_ext<char>& lockPath)
{
    string_ext<char> text;
    text.sprintf("The lock file \"%s\" is still held by another process.", lockPath.c_str());
    return text;
}

void OsiFileLock::guardCompanion(const char* target)
{
    if (!target || !*target)
        return;
    guarded_.emplace_back(target);
    if (descriptor_ != -1 && tookOver_)
        OsiWriterTemporary::removeLeftoversFor(target);
}

void OsiFileLock::removeLeftoversOf(const char* path, bool followLink)
{
    OsiWriterTemporary::removeLeftoversFor(path);
    if (!path || !followLink)
        return;
    const string_ext<char> locked = OsiLinkTarget(path);
    if (locked != path)
        OsiWriterTemporary::removeLeftoversFor(locked.c_str());
}

bool OsiFileLock::failed(const string_ext<char>& text)
{
    failure_ = text;
    LastLockFailure = text;
    return false;
}

const string_ext<char>& OsiFileLock::lastFailure()
{
    return LastLockFailure;
}

void OsiFileLock::unlock()
{
    guarded_.clear();
    if (descriptor_ == -1)
        return;
    // The file is deleted while its kernel lock is still held, so whoever
    // opened it meanwhile finds it gone once the lock is free. A lock file
    // that someone cleared and another holder made anew is not deleted.
    // Where its status cannot be had, the file is this holder's as long as
    // its kernel lock is held here: nobody clears or takes over a lock file
    // whose kernel lock is held.
    const Naming named = naming(lockPath_.c_str(), descriptor_);
    if (named == Naming::Same || (named == Naming::Unknown && takeKernelLock(descriptor_) == KernelLock::Taken))
        ::unlink(lockPath_.c_str());
    ::close(descriptor_);
    descriptor_ = -1;
}

bool OsiFileLock::isLock(const char* path)
{
    return OsiFileStatus().statusOf(lockFileOf(path).c_str());
}

bool OsiFileLock::clearLock(const char* path)
{
    const string_ext<char> lockPath = lockFileOf(path);
    const int descriptor = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor == -1)
        return errno == ENOENT;
    // A living holder keeps its kernel lock: its lock file stays. Where the
    // file system has no kernel locks a stale lock cannot be told from a
    // living one, and the caller's word decides.
    bool cleared = false;
    const KernelLock kernel = takeKernelLock(descriptor);
    if (kernel != KernelLock::Held) {
        // Deleted while it is held here, so that a holder that opened it
        // meanwhile finds it gone; one made anew since is not this one.
        // One whose status cannot be had is not known to be gone.
        const Naming named = naming(lockPath.c_str(), descriptor);
        // While the lock is held here, no writer under it is at work: what
        // the ended holder left half written goes first, as at a takeover.
        if (named == Naming::Same && kernel == KernelLock::Taken)
            removeLeftoversOf(path, true);
        if (named == Naming::Same)
            cleared = ::unlink(lockPath.c_str()) == 0;
        else if (named == Naming::Other)
            cleared = !OsiFileStatus().statusOf(lockPath.c_str());
    }
    ::close(descriptor);
    return cleared;
}

// ---- OsiReadLock ----

namespace {

// A change to a file within this many milliseconds of a stamp may carry the
// same time as the change before it (file times follow a coarse clock).
constexpr int64_t StampSettleMs = OsiChangingFileWait::FineTickMs;

// Milliseconds from the last change of the file's content to now; negative
// for a change stamped in the future (another machine's clock).
int64_t msSinceChange(const OsiFileStamp& stamp)
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t seconds = stamp.modified / 1000000000;
    const int64_t nanoseconds = stamp.modified % 1000000000;
    return (int64_t(now.tv_sec) - seconds) * 1000 + (now.tv_nsec - nanoseconds) / 1000000;
}

bool onReadOnlyFileSystem(const char* path)
{
    struct statvfs medium {};
    return ::statvfs(path, &medium) == 0 && (medium.f_flag & ST_RDONLY) != 0;
}

} // namespace

bool OsiReadLock::lock(const char* path, int sleepMs, int tries)
{
    unlocked_ = readOnlyMedium_ = stamped_ = waitedInVain_ = false;
    if (!path || tries < 1)
        return false;
    path_ = path;
    const unsigned int pause = sleepMs > 0 ? unsigned(sleepMs) : 0u;
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (lock_.tryLock(path))
            return true;
        const Unlocked unlocked = lock_.contended() ? Unlocked::Wait : mayReadUnlocked(path);
        if (unlocked == Unlocked::Refused)
            return false;
        if (unlocked == Unlocked::Read) {
            unlocked_ = true;
            stamped_ = before_.take(path);
            return true;
        }
        msSleep(pause);
        if (!OsiFileLockWaitTurn::takeTurn())
            return false;
    }
    // A last try, which leaves the message of a lock still held.
    if (lock_.lock(path, 0, 1))
        return true;
    waitedInVain_ = true;
    return false;
}

OsiReadLock::Unlocked OsiReadLock::mayReadUnlocked(const char* path)
{
    const int error = lock_.error();
    if (error == EROFS || (error != 0 && onReadOnlyFileSystem(path))) {
        readOnlyMedium_ = true;
        return Unlocked::Read;
    }
    if (error != EACCES && error != EPERM)
        return Unlocked::Refused;
    // A lock file this user may not open for writing may still be tested:
    // its holder's kernel lock shows whether a writer is at work.
    const string_ext<char> lockPath = lockFileOf(path);
    const int descriptor = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor == -1)
        return Unlocked::Read;
    const bool held = OsiFlock(descriptor, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor);
    return held ? Unlocked::Wait : Unlocked::Read;
}

bool OsiReadLock::unchanged() const
{
    if (!unlocked_ || readOnlyMedium_)
        return true;
    // A file missing before and after is missing still: its read fails as
    // it is, and reading again would not bring it.
    OsiFileStamp after;
    const bool there = after.take(path_.c_str());
    if (!stamped_ || !there)
        return !stamped_ && !there;
    if (after != before_)
        return false;
    const int64_t since = msSinceChange(before_);
    return since < 0 || since >= StampSettleMs;
}

// ---- OsiChangingFileWait ----

namespace {

int64_t steadyMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

OsiChangingFileWait::OsiChangingFileWait(int sleepMs)
    : startMs_(steadyMs()), sleepMs_(sleepMs > 0 ? unsigned(sleepMs) : 1u)
{
}

bool OsiChangingFileWait::again()
{
    if (steadyMs() - startMs_ >= ChangingWaitMs)
        return false;
    msSleep(sleepMs_);
    abandoned_ = !OsiFileLockWaitTurn::takeTurn();
    return !abandoned_;
}

OsiChangingFileWait::Settle OsiChangingFileWait::settle(const char* path, const OsiFileStamp& before)
{
    for (;;) {
        const Settle settled = look(path, before);
        if (settled != Settle::Unsettled)
            return settled;
        msSleep(sleepMs_);
        if (!OsiFileLockWaitTurn::takeTurn()) {
            abandoned_ = true;
            stillSince_ = -1;
            return Settle::KeptChanging;
        }
    }
}

OsiChangingFileWait::Settle OsiChangingFileWait::look(const char* path, const OsiFileStamp& before)
{
    OsiFileStamp now;
    const bool there = now.take(path);
    const int64_t at = steadyMs();
    if (stillSince_ < 0)
        stillSince_ = at;
    Settle settled = Settle::Unsettled;
    if (now != before)
        settled = at - startMs_ >= ChangingWaitMs ? Settle::KeptChanging : Settle::Moved;
    else if (!there || at - stillSince_ >= StillMs || stoodStill(now, realTimeNs()))
        settled = Settle::Still;
    else if (at - startMs_ >= ChangingWaitMs)
        settled = Settle::KeptChanging;
    // The next failed read starts its own time of standing still.
    if (settled != Settle::Unsettled)
        stillSince_ = -1;
    return settled;
}

bool OsiChangingFileWait::stoodStill(const OsiFileStamp& stamp, int64_t nowNs)
{
    constexpr int64_t NsPerSecond = 1000000000;
    constexpr int64_t NsPerMs = 1000000;
    const bool wholeSeconds = stamp.modified % NsPerSecond == 0 && stamp.changed % NsPerSecond == 0;
    const int64_t tickMs = wholeSeconds ? WholeSecondTickMs : FineTickMs;
    const int64_t last = std::max(stamp.modified, stamp.changed);
    // A time in the future is no stand-still, however far ahead it lies.
    if (last > nowNs)
        return false;
    // The distance is taken without sign, so that no time a stamp holds
    // overflows it.
    const uint64_t since = uint64_t(nowNs) - uint64_t(last);
    return since >= uint64_t(StillMs + tickMs + ServerClockBehindMs) * NsPerMs;
}

namespace {

std::atomic<OsiChangingFileWait::RealTimeClock> RealTimeSource{nullptr};

} // namespace

void OsiChangingFileWait::useRealTimeClock(RealTimeClock clock)
{
    RealTimeSource.store(clock);
}

int64_t OsiChangingFileWait::realTimeNs()
{
    if (const RealTimeClock clock = RealTimeSource.load())
        return clock();
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return OsiNanoseconds(now);
}

// ---- OsiFileLockWaitTurn ----

OsiFileLockWaitTurn::OsiFileLockWaitTurn(std::function<bool()> turn)
    : turn_(std::move(turn)), outer_(InnermostWaitTurn)
{
    InnermostWaitTurn = this;
}

OsiFileLockWaitTurn::~OsiFileLockWaitTurn()
{
    InnermostWaitTurn = outer_;
}

bool OsiFileLockWaitTurn::takeTurn()
{
    OsiFileLockWaitTurn* current = InnermostWaitTurn;
    if (!current || !current->turn_ || current->inTurn_)
        return true;
    current->inTurn_ = true;
    const bool goOn = current->turn_();
    current->inTurn_ = false;
    return goOn;
}

// ---- OsiWriterTemporary ----

OsiWriterTemporary::~OsiWriterTemporary()
{
    remove();
}

bool OsiWriterTemporary::createFile(const char* target)
{
    return create(target, false);
}

bool OsiWriterTemporary::createFolder(const char* target)
{
    return create(target, true);
}

bool OsiWriterTemporary::create(const char* target, bool folder)
{
    remove();
    if (!target)
        return false;
    // The name the file system sees, ':' and '~' in it included.
    const OsiFilePath parts = OsiSplitLastName(target);
    const string_ext<char> leaf = parts.name + parts.extension;
    if (leaf.empty() || leaf == "." || leaf == "..")
        return false;
    // Temporaries lie beside their target, so that the final rename stays
    // within one file system.
    const string_ext<char> place = parts.directory;
    removeLeftovers(place.c_str());
    // The part before the marker is shortened where the whole name would
    // pass the folder's limit; the marker and what follows it stay.
    const std::size_t limit = OsiNameLimitOf(place.empty() ? "." : place.c_str());
    string_ext<char> writer;
    writer.sprintf("%s%d-", WriterMarker, int(::getpid()));
    int descriptor = -1;
    string_ext<char> path;
    if (folder) {
        path = place + OsiFittedName(leaf.c_str(), (writer + "XXXXXX").c_str(), limit);
        if (::mkdtemp(path.data()))
            descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The caller learns why the folder could not be made.
        if (descriptor == -1 && !path.empty()) {
            const int error = errno;
            ::rmdir(path.c_str());
            errno = error;
        }
    } else {
        // The file gets the mode a new file of the writer gets (the umask
        // applies), since it becomes the target as it is.
        for (int attempt = 0; attempt < WriterNameTries && descriptor == -1; ++attempt) {
            const string_ext<char> suffix = writer + randomPart() + parts.extension;
            const string_ext<char> name = OsiFittedName(parts.name.c_str(), suffix.c_str(), limit);
            // A folder whose limit leaves no room for the marker beside a
            // shortened name gets no temporary: one without its marker would
            // never be known as a writer's again.
            if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
                errno = ENAMETOOLONG;
                break;
            }
            path = place + name;
            descriptor = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
            if (descriptor == -1 && errno != EEXIST)
                break;
        }
    }
    if (descriptor == -1)
        return false;
    // The lock tells a later writer that this one still works here, even
    // where process ids are not comparable (another pid namespace); a
    // temporary without it could be swept under its writer.
    if (takeKernelLock(descriptor) != KernelLock::Taken) {
        if (folder)
            ::rmdir(path.c_str());
        else
            ::unlink(path.c_str());
        ::close(descriptor);
        return false;
    }
    path_ = path;
    descriptor_ = descriptor;
    folder_ = folder;
    return true;
}

void OsiWriterTemporary::keep()
{
    if (descriptor_ != -1)
        ::close(descriptor_);
    descriptor_ = -1;
    path_.clear();
}

void OsiWriterTemporary::remove()
{
    if (descriptor_ == -1)
        return;
    if (folder_) {
        emptyFolder(descriptor_);
        ::rmdir(path_.c_str());
    } else {
        ::unlink(path_.c_str());
    }
    keep();
}

string_ext<char> OsiWriterTemporary::keptName(const char* temporary)
{
    return OsiFittedPath((string_ext<char>(temporary ? temporary : "") + KeptSuffix).c_str());
}

int OsiWriterTemporary::removeLeftovers(const char* folder)
{
    return sweep(folder, 0);
}

int OsiWriterTemporary::removeLeftoversOf(const char* folder, pid_t writer)
{
    return writer > 0 && writer != ::getpid() && !processLives(writer) ? sweep(folder, writer) : 0;
}

int OsiWriterTemporary::removeLeftoversFor(const char* target)
{
    if (!target)
        return 0;
    const OsiFilePath parts = OsiSplitLastName(target);
    if ((parts.name + parts.extension).empty())
        return 0;
    return sweep(parts.directory.c_str(), 0, &parts);
}

int OsiWriterTemporary::sweep(const char* folder, pid_t endedWriter, const OsiFilePath* target)
{
    const char* place = folder && *folder ? folder : ".";
    DIR* entries = ::opendir(place);
    if (!entries)
        return 0;
    const std::size_t limit = target ? OsiNameLimitOf(place) : 0;
    const int listing = ::dirfd(entries);
    int removed = 0;
    while (const dirent* entry = ::readdir(entries)) {
        const pid_t writer = writerOf(entry->d_name);
        if (writer == 0 || keptFile(entry->d_name))
            continue;
        if (target ? !temporaryOf(entry->d_name, *target, limit)
                   : (endedWriter != 0 && writer != endedWriter)
                         || (endedWriter == 0 && (writer == ::getpid() || processLives(writer))))
            continue;
        const int descriptor = ::openat(listing, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (descriptor == -1)
            continue;
        // The age is judged before the lock is tried, so that the sweep never
        // holds the lock of a temporary whose writer is about to take it. A
        // writer known to have ended needs no such grace.
        struct stat status {};
        if (::fstat(descriptor, &status) == 0 && (target || endedWriter != 0 || !tooYoungToSweep(status))
            && takeKernelLock(descriptor) != KernelLock::Held) {
            if (S_ISDIR(status.st_mode)) {
                emptyFolder(descriptor, true);
                removed += ::unlinkat(listing, entry->d_name, AT_REMOVEDIR) == 0;
            } else if (S_ISREG(status.st_mode)) {
                removed += ::unlinkat(listing, entry->d_name, 0) == 0;
            }
        }
        ::close(descriptor);
    }
    ::closedir(entries);
    return removed;
}

// ---- OsiTemporaryFileName ----

OsiTemporaryFileName::OsiTemporaryFileName(const char* path)
{
    createFileName(path);
}

OsiTemporaryFileName::OsiTemporaryFileName(const char* path, string_ext<char>& output)
{
    if (createFileName(path))
        output = name_;
    else
        output.clear();
}

bool OsiTemporaryFileName::createFileName(const char* path)
{
    found_ = false;
    name_.clear();
    if (!path)
        return false;
    // The name the file system sees, ':' and '~' in it included.
    const OsiFilePath parts = OsiSplitLastName(path);
    if (parts.name.empty())
        return false;
    // The name is reserved by creating it exclusively: another process (or
    // thread) that draws the same number finds it taken. Numbers come from a
    // source seeded for this process, not from the C library's shared and
    // unseeded sequence.
    // The name is shortened where it would pass the folder's limit.
    const string_ext<char> place = parts.directory;
    const std::size_t limit = OsiNameLimitOf(place.empty() ? "." : place.c_str());
    std::uniform_int_distribution<int> pick(0, TemporaryNumbers - 1);
    for (int attempt = 0; attempt < TemporaryNameTries && !found_; ++attempt) {
        string_ext<char> number;
        number.sprintf("tmp%08d", pick(nameSource()));
        name_ = place + OsiFittedName(parts.name.c_str(), (number + parts.extension).c_str(), limit);
        const int descriptor = ::open(name_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        found_ = descriptor != -1;
        if (found_)
            ::close(descriptor);
        else if (errno != EEXIST)
            break;
    }
    return found_;
}

// ---- OsiFileCopy ----

OsiFileCopy::OsiFileCopy(const char* source, const char* destination)
{
    succeeded_ = copy(source, destination);
}

bool OsiFileCopy::copy(const char* source, const char* destination)
{
    if (!source || !destination)
        return false;
    // Opening the destination for writing empties it; when it is the source
    // itself that would destroy the data.
    OsiFileStatus from(source);
    OsiFileStatus to(destination);
    if (from.st_ino != 0 && from.st_ino == to.st_ino && from.st_dev == to.st_dev)
        return false;

    OsiFileStream in(source, "rb");
    if (!in.isOpen())
        return false;
    OsiFileStream out(destination, "wb");
    if (!out.isOpen())
        return false;

    if (!in.seekEnd())
        return false;
    int64_t remaining = in.tell();
    if (remaining < 0 || !in.seek(0))
        return false;

    char piece[CopyPieceSize];
    bool ok = true;
    while (ok && remaining > 0) {
        int64_t size = remaining > CopyPieceSize ? CopyPieceSize : remaining;
        ok = in.read(piece, OsiFileStream::RawBlock, 1, static_cast<unsigned long>(size)) &&
             out.write(piece, OsiFileStream::RawBlock, 1, static_cast<unsigned long>(size));
        remaining -= size;
    }
    // Write errors may only show when the buffer goes to disk.
    ok = ok && out.flush() && !out.error();
    in.close();
    out.close();

    // Only the owner's bits are carried over: the copy is private to its
    // owner whatever the group and others may do with the source.
    OsiFileStatus sourceStatus(source);
    ::chmod(destination, sourceStatus.st_mode & 0700);
    return ok;
}

// ---- OsiFileNameFromPath ----

OsiFileNameFromPath::OsiFileNameFromPath(const char* path)
{
    if (!path)
        return;
    const char* last = std::strrchr(path, '\\');
    if (!last)
        last = std::strrchr(path, '/');
    name_ = last ? last + 1 : path;
}

// ---- time zone ----

int reset_time_zone()
{
    // putenv keeps this very text in the environment.
    static char entry[] = "TZ=";
    return ::putenv(entry);
}
