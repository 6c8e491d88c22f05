#include "qmsworkingfolder.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "cofile.h"
#include "cofilelock.h"
#include "copath.h"
#include "cosync.h"
#include "qmafilenames.h"

namespace {

// Longest part of a file's name kept in its own folder's name, in bytes:
// the name stays readable and the folder's name far below the system's limit.
constexpr std::size_t ReadableNameBytes = 96;

bool isFolder(const char* path)
{
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// 64-bit FNV-1a: spreads paths that differ in one character far apart.
uint64_t pathHash(const std::string& text)
{
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// The file's name cut to ReadableNameBytes without splitting a UTF-8
// character.
std::string readableName(const std::string& name)
{
    if (name.size() <= ReadableNameBytes)
        return name;
    std::size_t end = ReadableNameBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end);
}

// How often a folder is taken again that the clean-up of another open
// removed between its making and its hold; each removal needs an open that
// made the folder and ends, so a few tries are plenty.
constexpr int HoldTries = 4;

// The uses of a held folder (QMsWorkingFolder::use) are read locks of one
// byte each on the open folder, at this offset and above, one byte for each
// file's name (a hash: two names that share a byte only keep a file longer).
// The locks belong to the open folder, so they end with the hold, also with
// a process that is killed, and are seen by every other hold of the folder.
constexpr off_t UsesStart = off_t(1) << 40;
// The removals of files by a clean-up (QMsWorkingFolder::removeUnlessUsed)
// are read locks of one byte each as well, at this offset and above, held
// from before the clean-up looks at a file's uses until the file is gone. A
// folder opened for reading takes no write lock, so each side marks itself
// and then looks at the other's mark: a use and a removal that meet see each
// other at least once, and then the removal leaves the file or the use waits
// until the file is gone.
constexpr off_t RemovalsStart = UsesStart + (off_t(1) << 32);
// How often a use looks again whether a removal it met is over; a removal
// lasts the moment of one unlink.
constexpr unsigned RemovalLookMs = 1;

// An open that made the folder holds a read lock on the byte just below the
// uses' while it holds the folder, and so does every hold that saw one there:
// the last of them to go removes the folder when it is left empty, whichever
// open made it.
constexpr off_t MadeByAnOpen = UsesStart - 1;

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    void reset(int descriptor = -1)
    {
        if (descriptor_ >= 0)
            ::close(descriptor_);
        descriptor_ = descriptor;
    }
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

// Why other users may write in or open (reach) the folder shown as shown,
// by what (by), and what the user can do: run remedy on it (a command) or,
// with cacheAdvice, set another cache folder instead; wanted, where given,
// is the mode the folder should have.
string_ext<char> othersReason(const std::string& shown, const OsiFolderAccess& folder, OsiOtherUsers by,
                              const char* reach, const char* wanted, const char* remedy, bool cacheAdvice)
{
    const unsigned mode = unsigned(folder.status.st_mode & 07777);
    string_ext<char> why;
    if (by == OsiOtherUsers::AccessList && !folder.listRead) {
        // Nothing is known of the list but that the group bits of the mode
        // bound every entry it may hold: the mode's remedy helps, not one
        // of the list.
        why.sprintf("%s is not used for the files made for you: its access list %s, so it may let other users %s "
                    "it (its mode is %04o).",
                    shown.c_str(), folder.listError != 0 ? "cannot be read" : "is of a form not known here", reach,
                    mode);
        if (folder.listError != 0)
            why.append(" ").append(OsiReadFailureText(folder.listError, shown.c_str()));
    } else if (by == OsiOtherUsers::AccessList) {
        why.sprintf("%s is not used for the files made for you: its access list lets other users %s it (its mode "
                    "is %04o with an access list).",
                    shown.c_str(), reach, mode);
        if (remedy)
            remedy = "setfacl -b";
    } else {
        why.sprintf("%s is not used for the files made for you: other users may %s it (its mode is %04o%s%s%s).",
                    shown.c_str(), reach, mode, wanted ? ", not " : "", wanted ? wanted : "",
                    by == OsiOtherUsers::Group ? ", and its group is not known to be yours alone" : "");
    }
    string_ext<char> advice;
    if (!remedy)
        advice = " Instead, set XDG_CACHE_HOME to a folder of your own.";
    else if (cacheAdvice)
        advice.sprintf(" Run %s on it, or set XDG_CACHE_HOME to a folder of your own.", remedy);
    else
        advice.sprintf(" Run %s on it.", remedy);
    return why + advice;
}

// Why the folder entry name in the open folder parent (shown as shown) is
// not a folder of the user's alone; empty when it is, with child then open
// on it. Followed by no link: a folder is opened without following one.
string_ext<char> notOwnFolder(int parent, const char* name, const std::string& shown, Descriptor& child)
{
    string_ext<char> why;
    child.reset(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (child.get() < 0) {
        const int error = errno;
        if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
            why.sprintf("%s is not used for the files made for you: it is a symbolic link.", shown.c_str());
        else if (error == ENOTDIR)
            why.sprintf("%s is not used for the files made for you: it is not a folder.", shown.c_str());
        else
            why = OsiReadFailureText(error, shown.c_str());
        return why;
    }
    OsiFolderAccess access;
    OsiOtherUsers others = OsiOtherUsers::None;
    if (!access.take(child.get()))
        why = OsiReadFailureText(errno, shown.c_str());
    else if (access.status.st_uid != ::getuid())
        why.sprintf("%s is not used for the files made for you: it belongs to another user.", shown.c_str());
    else if ((others = OsiOthersMayOpen(access, ::getuid(), QMsWorkingFolder::Accounts)) != OsiOtherUsers::None)
        why = othersReason(shown, access, others, "open", "0700", "chmod 700", false);
    if (!why.empty())
        child.reset();
    return why;
}

// The lock that stands for the use (start UsesStart) or the removal
// (RemovalsStart) of the file named by file's last part.
struct flock fileLock(off_t start, const char* file, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start + off_t(pathHash(OsiFileNameFromPath(file).name().c_str()) & 0xffffffffu);
    lock.l_len = 1;
    return lock;
}

// Whether a hold other than the one open as held marks file (a use or a
// removal, by start); -1 when that cannot be looked at.
int markedElsewhere(int held, off_t start, const char* file)
{
    struct flock probe = fileLock(start, file, F_WRLCK);
    if (OsiRecordLock(held, F_OFD_GETLK, probe) != 0)
        return -1;
    return probe.l_type != F_UNLCK ? 1 : 0;
}

// The lock that tells that an open made the folder.
struct flock madeLock(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = MadeByAnOpen;
    lock.l_len = 1;
    return lock;
}

} // namespace

std::function<void(const char*)> QMsWorkingFolder::AfterChecks;
OsiGroupAccounts QMsWorkingFolder::Accounts = OsiAccountsOfGroup;
std::function<void(const char*)> QMsWorkingFolder::AfterLook;

QMsWorkingFolder::~QMsWorkingFolder()
{
    clear();
}

bool QMsWorkingFolder::ownFolderSafe(const char* folder, bool create, bool& made, string_ext<char>& why)
{
    int parent = -1;
    int own = -1;
    if (!openOwnFolder(folder, create, made, why, parent, own))
        return false;
    ::close(parent);
    ::close(own);
    return true;
}

bool QMsWorkingFolder::openOwnFolder(const char* folder, bool create, bool& made, string_ext<char>& why,
                                     int& parent, int& own)
{
    made = false;
    parent = -1;
    own = -1;
    why.clear();
    const OsiCachePath cache("", false);
    std::string root = cache.path().c_str();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    const std::string path = folder ? folder : "";
    if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size() + 1, root + "/") != 0) {
        why.sprintf("%s is not a folder of the user's cache folder.", path.c_str());
        return false;
    }
    // The cache folder itself is the user's choice (it may be a link), but
    // whoever may write in it may swap the folders below it: it belongs to
    // the user or the system and no other user may write in it.
    Descriptor current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    OsiFolderAccess access;
    if (current.get() < 0 || !access.take(current.get())) {
        why = OsiReadFailureText(errno, root.c_str());
        return false;
    }
    const bool mine = access.status.st_uid == ::getuid();
    if (!mine && access.status.st_uid != 0) {
        why.sprintf("%s is not used for the files made for you: it belongs to another user.", root.c_str());
        return false;
    }
    const OsiOtherUsers others = OsiOthersMayWrite(access, ::getuid(), Accounts);
    if (others != OsiOtherUsers::None) {
        why = othersReason(root, access, others, "write in", nullptr, mine ? "chmod go-w" : nullptr, true);
        return false;
    }
    // Each folder below it, down to the own folder, is walked without
    // following a link.
    Descriptor above;
    std::string shown = root;
    std::size_t at = root.size() + 1;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(at, end - at);
        at = end + 1;
        if (name.empty())
            continue;
        shown += "/" + name;
        const bool last = at >= path.size();
        if (create) {
            if (::mkdirat(current.get(), name.c_str(), 0700) == 0)
                made = made || last;
            else if (errno != EEXIST) {
                why = OsiWriteFailureText(errno, shown.c_str());
                return false;
            }
        }
        Descriptor child;
        why = notOwnFolder(current.get(), name.c_str(), shown, child);
        if (!why.empty()) {
            if (made)
                ::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR);
            made = false;
            return false;
        }
        above.reset(::dup(current.get()));
        current.reset(::dup(child.get()));
    }
    parent = ::dup(above.get());
    own = ::dup(current.get());
    if (parent < 0 || own < 0) {
        why = OsiReadFailureText(errno, path.c_str());
        if (parent >= 0)
            ::close(parent);
        if (own >= 0)
            ::close(own);
        parent = own = -1;
        return false;
    }
    return true;
}

string_ext<char> QMsWorkingFolder::besideFor(const char* audio)
{
    if (!audio || !*audio)
        return {};
    return QMaConstructFileName(audio, WorkingFolder, SourceFile).c_str();
}

string_ext<char> QMsWorkingFolder::ownFolderFor(const char* path)
{
    if (!path || !*path)
        return {};
    const OsiCachePath cache(CacheSubfolder, false);
    if (cache.path().empty())
        return {};
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    if (error)
        full = path;
    full = full.lexically_normal();
    const std::string name = readableName(full.filename().string());
    char hash[24];
    std::snprintf(hash, sizeof hash, "-%016" PRIx64, pathHash(full.string()));
    return cache.path() + (name + hash).c_str();
}

std::vector<string_ext<char>> QMsWorkingFolder::existingFor(const char* audio)
{
    std::vector<string_ext<char>> folders;
    const string_ext<char> beside = besideFor(audio);
    if (!beside.empty() && isFolder(beside.c_str()))
        folders.push_back(beside);
    const string_ext<char> own = ownFolderFor(audio);
    bool made = false;
    string_ext<char> why;
    if (!own.empty() && ownFolderSafe(own.c_str(), false, made, why))
        folders.push_back(own);
    return folders;
}

bool QMsWorkingFolder::choose(const char* beside, const char* path)
{
    clear();
    string_ext<char> whyNotBeside;
    // The working folder of a file that lies in an own folder (an MP3's
    // converted AIFF) is in the user's cache too: it is made and used as
    // the own folders are.
    if (beside && *beside && insideCache(beside)) {
        if (takeChecked(beside, false, whyNotBeside))
            return true;
    } else if (beside && *beside && prepare(beside, whyNotBeside)) {
        return true;
    }
    string_ext<char> whyNotOwn;
    // Only the cache folder itself is made by path: the folders below it
    // are made and checked one by one, never through a link, and the own
    // folder is then used through the descriptor that was checked.
    const OsiCachePath cache("", true);
    const string_ext<char> own = ownFolderFor(path);
    if (cache.path().empty())
        whyNotOwn = cache.reason();
    else if (!own.empty() && takeChecked(own.c_str(), true, whyNotOwn))
        return true;
    reason_.sprintf("No folder can take the files made for %s.", path ? path : "");
    for (const string_ext<char>& why : {whyNotBeside, whyNotOwn}) {
        if (!why.empty())
            reason_ += " " + why;
    }
    return false;
}

bool QMsWorkingFolder::holdExisting(const char* folder)
{
    clear();
    if (!folder || !*folder) {
        reason_ = "No folder is named.";
        return false;
    }
    if (!insideCache(folder)) {
        const int descriptor = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) {
            reason_ = OsiReadFailureText(errno, folder);
            return false;
        }
        if (!hold(descriptor, AT_FDCWD, folder)) {
            reason_.sprintf("%s was removed while it was being held.", folder);
            return false;
        }
        path_ = folder;
        reach_ = path_;
        shareMade();
        return true;
    }
    bool made = false;
    int parent = -1;
    int checked = -1;
    if (!openOwnFolder(folder, false, made, reason_, parent, checked))
        return false;
    const bool held = hold(checked, parent, OsiFileNameFromPath(folder).name().c_str());
    ::close(parent);
    if (!held) {
        reason_.sprintf("%s was removed while it was being held.", folder);
        return false;
    }
    reach_ = OsiOpenFolderPath(held_);
    if (reach_.empty()) {
        reason_.sprintf("%s cannot be reached through the folder that was checked.", folder);
        letGo();
        return false;
    }
    path_ = folder;
    shareMade();
    return true;
}

std::unique_ptr<QMsWorkingFolder> QMsWorkingFolder::holding(const char* audio, const char* folder,
                                                             const std::vector<string_ext<char>>& uses)
{
    if (!audio || !*audio || !folder || !*folder)
        return nullptr;
    for (const string_ext<char>& working : existingFor(audio)) {
        if (!OsiSameFile(working.c_str(), folder))
            continue;
        auto held = std::make_unique<QMsWorkingFolder>();
        if (!held->holdExisting(working.c_str()))
            continue;
        for (const string_ext<char>& file : uses)
            held->use(file.c_str());
        return held;
    }
    return nullptr;
}

bool QMsWorkingFolder::insideCache(const char* folder)
{
    const OsiCachePath root(CacheSubfolder, false);
    const std::string inside = root.path().c_str();
    return !inside.empty() && std::string(folder).rfind(inside, 0) == 0 && std::strlen(folder) > inside.size();
}

bool QMsWorkingFolder::takeChecked(const char* folder, bool own, string_ext<char>& why)
{
    const string_ext<char> name = OsiFileNameFromPath(folder).name();
    for (int tries = 0; tries < HoldTries; ++tries) {
        bool made = false;
        int parent = -1;
        int checked = -1;
        if (!openOwnFolder(folder, true, made, why, parent, checked))
            return false;
        // Held before anything is made in it, and only while it is still
        // the folder of that name: one that a clean-up removed since it was
        // opened is made again.
        if (!hold(checked, parent, name.c_str())) {
            ::close(parent);
            continue;
        }
        path_ = folder;
        made_ = made;
        parent_ = parent;
        shareMade();
        if (AfterChecks)
            AfterChecks(folder);
        const string_ext<char> through = OsiOpenFolderPath(held_);
        if (through.empty())
            why.sprintf("%s is not used for the files made for you: the system offers no way to reach it through "
                        "the folder that was checked.",
                        folder);
        else if (takesNewFiles(through.c_str(), folder, why)) {
            reach_ = through;
            own_ = own;
            return true;
        }
        clear();
        return false;
    }
    why.sprintf("%s was removed each time it was made, by the clean-up of another open.", folder);
    return false;
}

bool QMsWorkingFolder::prepare(const char* folder, string_ext<char>& why)
{
    for (int tries = 0; tries < HoldTries; ++tries) {
        bool made = false;
        if (!isFolder(folder)) {
            if (::mkdir(folder, 0700) == 0)
                made = true;
            else if (errno != EEXIST) {
                why = OsiWriteFailureText(errno, folder);
                return false;
            }
        }
        const int descriptor = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0 && errno == ENOENT)
            continue;
        if (descriptor < 0) {
            why = OsiReadFailureText(errno, folder);
            return false;
        }
        // Held before anything is made in it, and only while it is still
        // the folder of that name: one that a clean-up removed since it was
        // opened is made again.
        if (!hold(descriptor, AT_FDCWD, folder))
            continue;
        path_ = folder;
        reach_ = path_;
        made_ = made;
        shareMade();
        if (takesNewFiles(folder, folder, why))
            return true;
        clear();
        return false;
    }
    why.sprintf("%s was removed each time it was made, by the clean-up of another open.", folder);
    return false;
}

bool QMsWorkingFolder::takesNewFiles(const char* reach, const char* shown, string_ext<char>& why) const
{
    // A folder that exists may still refuse new files (a read-only medium,
    // a folder of another user): one is made to find out.
    std::string probe = std::string(reach) + "/.qmprobe-XXXXXX";
    const int descriptor = ::mkstemp(probe.data());
    if (descriptor == -1) {
        why = OsiWriteFailureText(errno, shown);
        return false;
    }
    // The hold and the uses of the folder, and the analysis's lock and the
    // writers' temporaries in it, are kernel locks: a file system that keeps
    // none (a network file system without its lock service) cannot keep
    // two opens of a file apart, and is not used.
    struct flock uses = fileLock(UsesStart, probe.c_str(), F_WRLCK);
    int error = lockError_;
    if (error == 0 && OsiFlock(descriptor, LOCK_EX | LOCK_NB) != 0)
        error = errno;
    if (error == 0 && OsiRecordLock(held_, F_OFD_GETLK, uses) != 0)
        error = errno;
    ::close(descriptor);
    ::unlink(probe.c_str());
    if (error == 0)
        return true;
    why.sprintf("%s cannot take the files made for you: its file system keeps no file locks (%s), and without "
                "them two opens of a file could remove what the other uses.",
                shown, std::strerror(error));
    if (insideCache(shown))
        why += " Set XDG_CACHE_HOME to a folder on a local disk.";
    return false;
}

bool QMsWorkingFolder::hold(int descriptor, int at, const char* name)
{
    struct stat held {};
    struct stat named {};
    const int follow = at == AT_FDCWD ? 0 : AT_SYMLINK_NOFOLLOW;
    // A file system that keeps no locks leaves the folder open without one,
    // as it can only be: an existing folder is read so, and choose() does
    // not take it (takesNewFiles).
    lockError_ = 0;
    while (OsiFlock(descriptor, LOCK_SH) != 0) {
        if (errno != EINTR) {
            lockError_ = errno;
            break;
        }
    }
    if (::fstat(descriptor, &held) != 0 || ::fstatat(at, name, &named, follow) != 0 || held.st_dev != named.st_dev
        || held.st_ino != named.st_ino) {
        ::close(descriptor);
        return false;
    }
    held_ = descriptor;
    return true;
}

bool QMsWorkingFolder::holdAlone()
{
    if (held_ < 0)
        return false;
    if (OsiFlock(held_, LOCK_EX | LOCK_NB) == 0)
        return true;
    // A conversion of a lock that fails ends the lock held before (flock
    // converts by letting go first): the shared lock is taken again, so the
    // hold stays what this object says it is.
    OsiFlock(held_, LOCK_SH);
    return false;
}

bool QMsWorkingFolder::use(const char* file)
{
    if (held_ < 0 || !file || !*file)
        return false;
    // A hold taken in the moment between another open's making of the
    // folder and its saying so learns it here.
    if (!madeByAnOpen_)
        shareMade();
    struct flock use = fileLock(UsesStart, file, F_RDLCK);
    if (OsiRecordLock(held_, F_OFD_SETLK, use) != 0)
        return false;
    // A clean-up that is removing the file meanwhile may not have seen this
    // use: it is waited for, and the file is then gone.
    int removing = 0;
    while ((removing = markedElsewhere(held_, RemovalsStart, file)) == 1)
        msSleep(RemovalLookMs);
    return removing == 0;
}

bool QMsWorkingFolder::removeUnlessUsed(const char* file)
{
    // Marked as going before its uses are looked at, so that no other hold
    // begins to use it between the look and the removal unseen. A use that
    // cannot be looked at is taken for one.
    struct flock removal = fileLock(RemovalsStart, file, F_RDLCK);
    if (held_ < 0 || OsiRecordLock(held_, F_OFD_SETLK, removal) != 0)
        return false;
    const bool unused = markedElsewhere(held_, UsesStart, file) == 0;
    if (unused) {
        if (AfterLook)
            AfterLook(file);
        std::remove(file);
    }
    removal.l_type = F_UNLCK;
    OsiRecordLock(held_, F_OFD_SETLK, removal);
    return unused;
}

void QMsWorkingFolder::removeMadeFolder()
{
    // What another open made and left in it since keeps the folder. An own
    // folder is removed through the folder above it that was checked.
    if (parent_ >= 0)
        ::unlinkat(parent_, OsiFileNameFromPath(path_.c_str()).name().c_str(), AT_REMOVEDIR);
    else
        ::rmdir(path_.c_str());
    made_ = false;
}

void QMsWorkingFolder::shareMade()
{
    madeByAnOpen_ = false;
    if (held_ < 0)
        return;
    struct flock probe = madeLock(F_WRLCK);
    if (!made_ && (OsiRecordLock(held_, F_OFD_GETLK, probe) != 0 || probe.l_type == F_UNLCK))
        return;
    struct flock lock = madeLock(F_RDLCK);
    madeByAnOpen_ = OsiRecordLock(held_, F_OFD_SETLK, lock) == 0 || made_;
}

void QMsWorkingFolder::clear()
{
    // The last hold to go of a folder an open made removes it when empty,
    // also where the open that made it went first (cancelled) while this
    // one held it. Where the folder's file system keeps no locks no open
    // takes it (takesNewFiles): the folder this one made goes when it is
    // empty.
    if ((made_ || madeByAnOpen_) && (holdAlone() || (made_ && lockError_ != 0)))
        removeMadeFolder();
    letGo();
    path_.clear();
    reach_.clear();
    reason_.clear();
    made_ = false;
    madeByAnOpen_ = false;
    own_ = false;
}

void QMsWorkingFolder::letGo()
{
    if (held_ >= 0)
        ::close(held_);
    if (parent_ >= 0)
        ::close(parent_);
    held_ = -1;
    parent_ = -1;
    lockError_ = 0;
}

string_ext<char> QMsWorkingFolder::shown(const string_ext<char>& text) const
{
    if (reach_.empty() || reach_ == path_)
        return text;
    std::string result = text.c_str();
    const std::string from = reach_.c_str();
    const std::string to = path_.c_str();
    for (std::size_t at = result.find(from); at != std::string::npos; at = result.find(from, at)) {
        // The descriptor's number ends where no digit follows.
        const std::size_t end = at + from.size();
        if (end < result.size() && result[end] >= '0' && result[end] <= '9') {
            at = end;
            continue;
        }
        result.replace(at, from.size(), to);
        at += to.size();
    }
    return result.c_str();
}

std::vector<string_ext<char>> QMsWorkingFolder::removeMadeUnlessUsed(const std::vector<string_ext<char>>& made)
{
    std::vector<string_ext<char>> used;
    if (path_.empty())
        return used;
    // Alone in the folder, all this open made goes. While another open
    // holds it, only what no other hold uses goes: every open names what it
    // uses before it looks at it.
    const bool alone = holdAlone();
    for (const string_ext<char>& file : made) {
        if (file.empty())
            continue;
        if (alone)
            std::remove(file.c_str());
        else if (!removeUnlessUsed(file.c_str()) && OsiFileStatus().statusOf(file.c_str()))
            used.push_back(shown(file));
    }
    if (made_ && alone)
        removeMadeFolder();
    made_ = false;
    clear();
    return used;
}
