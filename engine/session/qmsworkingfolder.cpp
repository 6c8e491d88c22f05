#include "qmsworkingfolder.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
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
#include "qmadocument.h"
#include "qmafilenames.h"
#include "qmasourcestamp.h"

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

// How the holds of one working folder keep out of each other's way.
//
// Every hold (a QMsWorkingFolder, in any process) keeps the folder open for
// reading, and all that it tells the other holds are kernel locks on that
// open folder: they end with the hold, also when its process is killed, and
// every other hold sees them. A folder opened for reading takes no write
// lock, so each mark below is a read lock that the others find by testing
// for a write lock (F_OFD_GETLK), and each side sets its own mark before it
// looks for the other's.
//
//   what it says              the lock on the open folder   set by
//   the folder is held        flock, shared                 hold()
//   the folder is held alone  flock, exclusive              tryHoldAlone()
//   an open made the folder   a read lock on MadeByAnOpen   markMadeByAnOpen()
//   a file is used            a read lock on the file's     use()
//                             byte at UsesStart
//   a file is being removed   a read lock on the file's     removeUnlessUsed()
//                             byte at RemovalsStart
//
// A file's byte is a hash of its name (two names that share one only keep a
// file longer). A hold's states, and the only moves between them:
//
//   unheld --hold()--> held --tryHoldAlone()--> alone --closeFolder()--> unheld
//                       |  <---- a failed try ----'
//                       '---------------------closeFolder()--------> unheld
//
// - unheld -> held: choose() and holdExisting(), through hold(). The shared
//   lock comes first and the check after (the open folder is still the one
//   at its name: one that a clean-up removed meanwhile is made again by
//   choose(), refused by holdExisting()), so nothing can take the folder
//   away between the check and the hold. A clean-up that holds the folder
//   alone is waited for (CleanUpWait), and the thread's wait turn can end
//   that wait. Where the file system keeps no locks the hold is the open
//   folder alone (lockError_), and choose() refuses such a folder.
// - held: use() marks a file used until the hold ends (a mark is never
//   taken back: its byte may stand for another used file too).
//   markMadeByAnOpen() sets the made-folder mark where choose() made the
//   folder or another hold's mark is there, when the hold is taken and
//   again at each use(): a hold taken between another open's making of the
//   folder and its marking learns it so.
// - held -> alone: only a clean-up, as it ends the hold
//   (removeMadeUnlessUsed(), letGoRemovingEmptyMadeFolder()), and only
//   while no other hold is there: a try, never a wait. A failed try lets go of the shared lock
//   (flock converts by letting go first); it is taken again where it can be
//   had at once, and otherwise (another clean-up took the folder alone
//   meanwhile) this clean-up goes on by its marks, the only thing the other
//   one's removals look at.
// - alone: no other hold is there, so none uses what this open made: all of
//   it goes without a look at the uses, and so does the folder when an open
//   made it (made_, or the made-folder mark) and it is left empty.
// - a clean-up that is not alone removes each file this open made unless
//   another hold uses it (removeUnlessUsed()): it marks the removal, looks
//   for uses, removes the file only when none is marked, and takes its mark
//   back after. A use and a removal of one file that meet see each other's
//   mark at least once: the removal then leaves the file, or the use waits
//   until the removal's mark goes (CleanUpWait) and finds the file gone. The
//   folder stays: the last hold to go removes it.
// - held or alone -> unheld: closeFolder() closes the open folder, which
//   ends all of its locks at once.
constexpr off_t UsesStart = off_t(1) << 40;
constexpr off_t RemovalsStart = UsesStart + (off_t(1) << 32);
constexpr off_t MadeByAnOpen = UsesStart - 1;

// The first pause of a wait for another hold's clean-up (ms): a clean-up
// lasts the moment of a few unlinks, so the first looks come soon after
// each other, each pause twice the one before up to
// QMsWorkingFolder::WaitTurnMs.
constexpr unsigned FirstCleanUpPauseMs = 1;

// Paces a wait for another hold's clean-up: a use that met its removal of
// the file, a hold that met its exclusive hold of the folder. The end of a
// kernel lock sends no event a waiter could sleep on, so the wait sleeps to
// its next look, and one that lasts (a clean-up stopped in the middle: a
// SIGSTOP, a debugger, a suspended machine's frozen process) looks once every
// WaitTurnMs. After each sleep it takes the thread's wait turn
// (OsiFileLockWaitTurn): an open's turn asks its Cancel and ends the wait.
class CleanUpWait {
public:
    // Sleeps until the next look; false when the turn ends the wait.
    bool again()
    {
        msSleep(pauseMs_);
        pauseMs_ = std::min(pauseMs_ * 2, unsigned(QMsWorkingFolder::WaitTurnMs));
        return OsiFileLockWaitTurn::takeTurn();
    }

private:
    unsigned pauseMs_ = FirstCleanUpPauseMs;
};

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
    // The other cache folder is made so that only the user may write in it:
    // a plain mkdir under umask 002 makes one at 0775, refused again where
    // the group is not known to be the user's alone; chmod also mends such
    // a folder made before.
    constexpr const char* otherCache = "set XDG_CACHE_HOME to a folder only you can write in (made with: mkdir -p "
                                       "~/qmcache && chmod 700 ~/qmcache)";
    string_ext<char> advice;
    if (!remedy)
        advice.sprintf(" Instead, %s.", otherCache);
    else if (cacheAdvice)
        advice.sprintf(" Run %s on it, or %s.", remedy, otherCache);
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
    letGoRemovingEmptyMadeFolder();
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
    // The file is known by its folder (device and inode) and its name, not
    // by the text of its path: reached through a symbolic link to its
    // folder or a bind mount, it has the one own folder, and another take
    // put in its place keeps it. A folder that cannot be looked at is
    // known by the path's text.
    struct stat folder {};
    std::string identity = full.string();
    if (::stat(full.parent_path().c_str(), &folder) == 0)
        identity = std::to_string(uint64_t(folder.st_dev)) + ":" + std::to_string(uint64_t(folder.st_ino)) + "/"
                   + full.filename().string();
    char hash[24];
    std::snprintf(hash, sizeof hash, "-%016" PRIx64, pathHash(identity));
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
    letGoRemovingEmptyMadeFolder();
    string_ext<char> whyNotBeside;
    // The working folder of a file that lies in an own folder (an MP3's
    // converted AIFF) is in the user's cache too: it is made and used as
    // the own folders are.
    if (beside && *beside && insideCache(beside)) {
        if (makeAndHoldInCache(beside, false, whyNotBeside))
            return true;
    } else if (beside && *beside && makeAndHoldBeside(beside, whyNotBeside)) {
        return true;
    }
    // A wait for another open's clean-up of beside that the thread's turn
    // ended ends the choice: the open goes no further.
    if (waitEnded_) {
        reason_ = whyNotBeside;
        return false;
    }
    string_ext<char> whyNotOwn;
    // Only the cache folder itself is made by path: the folders below it
    // are made and checked one by one, never through a link, and the own
    // folder is then used through the descriptor that was checked.
    const OsiCachePath cache("", true);
    const string_ext<char> own = ownFolderFor(path);
    if (!cache.path().empty() && !own.empty())
        takeOverStaleOwnFolder(own.c_str(), path);
    if (cache.path().empty())
        whyNotOwn = cache.reason();
    else if (!own.empty() && makeAndHoldInCache(own.c_str(), true, whyNotOwn))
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
    letGoRemovingEmptyMadeFolder();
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
            reason_ = notHeldText(folder);
            return false;
        }
        path_ = folder;
        reach_ = path_;
        markMadeByAnOpen();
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
        reason_ = notHeldText(folder);
        return false;
    }
    reach_ = OsiOpenFolderPath(held_);
    if (reach_.empty()) {
        reason_.sprintf("%s cannot be reached through the folder that was checked.", folder);
        closeFolder();
        return false;
    }
    path_ = folder;
    markMadeByAnOpen();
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

bool QMsWorkingFolder::makeAndHoldInCache(const char* folder, bool own, string_ext<char>& why)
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
            if (!waitEnded_)
                continue;
            why = notHeldText(folder);
            return false;
        }
        path_ = folder;
        made_ = made;
        parent_ = parent;
        markMadeByAnOpen();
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
        letGoRemovingEmptyMadeFolder();
        return false;
    }
    why.sprintf("%s was removed each time it was made, by the clean-up of another open.", folder);
    return false;
}

bool QMsWorkingFolder::makeAndHoldBeside(const char* folder, string_ext<char>& why)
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
        if (!hold(descriptor, AT_FDCWD, folder)) {
            if (!waitEnded_)
                continue;
            why = notHeldText(folder);
            return false;
        }
        path_ = folder;
        reach_ = path_;
        made_ = made;
        markMadeByAnOpen();
        if (takesNewFiles(folder, folder, why))
            return true;
        letGoRemovingEmptyMadeFolder();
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
    // A clean-up that holds the folder alone is waited for, asleep; a turn
    // that ends the wait leaves nothing held.
    lockError_ = 0;
    waitEnded_ = false;
    // The lock call's own error is judged, kept before the wait turn: a
    // turn may leave errno set by whatever it did (a stop question that
    // looks at a file).
    CleanUpWait wait;
    while (OsiFlock(descriptor, LOCK_SH | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK && !wait.again()) {
            waitEnded_ = true;
            ::close(descriptor);
            return false;
        }
        if (error != EWOULDBLOCK && error != EINTR) {
            lockError_ = error;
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

string_ext<char> QMsWorkingFolder::notHeldText(const char* folder) const
{
    string_ext<char> text;
    if (waitEnded_)
        text.sprintf("The wait for another open's clean-up of %s was ended.", folder);
    else
        text.sprintf("%s was removed while it was being held.", folder);
    return text;
}

bool QMsWorkingFolder::tryHoldAlone()
{
    if (held_ < 0)
        return false;
    if (OsiFlock(held_, LOCK_EX | LOCK_NB) == 0)
        return true;
    // A conversion of a lock that fails ends the lock held before (flock
    // converts by letting go first): the shared lock is taken again, so the
    // hold stays what this object says it is. Only a clean-up asks, as it
    // lets go of the folder: where another clean-up took the folder alone
    // meanwhile, this one is not kept waiting for it (that one may be
    // stopped in the middle), and goes on by its marks alone, which are all
    // that other clean-up's removals look at.
    OsiFlock(held_, LOCK_SH | LOCK_NB);
    return false;
}

bool QMsWorkingFolder::use(const char* file)
{
    if (held_ < 0 || !file || !*file)
        return false;
    // A hold taken in the moment between another open's making of the
    // folder and its saying so learns it here.
    if (!madeByAnOpen_)
        markMadeByAnOpen();
    struct flock use = fileLock(UsesStart, file, F_RDLCK);
    if (OsiRecordLock(held_, F_OFD_SETLK, use) != 0)
        return false;
    // A clean-up that is removing the file meanwhile may not have seen this
    // use: it is waited for, asleep, and the file is then gone. A turn that
    // ends the wait leaves the use marked until the hold goes (the mark's
    // byte may stand for another file this hold uses too).
    CleanUpWait wait;
    int removing = 0;
    while ((removing = markedElsewhere(held_, RemovalsStart, file)) == 1) {
        if (!wait.again())
            return false;
    }
    return removing == 0;
}

QMsWorkingFolder::RemovalUnlessUsed::RemovalUnlessUsed(QMaAnalysisFile& document, const char* audio)
    : document_(document), audio_(audio ? audio : "")
{
    document_.removeIntermediateBy([this](const char* file) {
        // A name with no file has nothing to remove: an analysis made in a
        // new folder takes no hold.
        struct stat status {};
        if (::lstat(file, &status) != 0 && errno == ENOENT)
            return true;
        if (!hold_)
            hold_ = QMsWorkingFolder::holding(audio_.c_str(), document_.workingFolder().c_str());
        return hold_ && hold_->removeUnlessUsed(file);
    });
}

QMsWorkingFolder::RemovalUnlessUsed::~RemovalUnlessUsed()
{
    document_.removeIntermediateBy({});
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

void QMsWorkingFolder::markMadeByAnOpen()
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

void QMsWorkingFolder::letGoRemovingEmptyMadeFolder()
{
    // The last hold to go of a folder an open made removes it when empty,
    // also where the open that made it went first (cancelled) while this
    // one held it. Where the folder's file system keeps no locks no open
    // takes it (takesNewFiles): the folder this one made goes when it is
    // empty.
    if ((made_ || madeByAnOpen_) && (tryHoldAlone() || (made_ && lockError_ != 0)))
        removeMadeFolder();
    closeFolder();
    path_.clear();
    reach_.clear();
    reason_.clear();
    made_ = false;
    madeByAnOpen_ = false;
    own_ = false;
}

void QMsWorkingFolder::closeFolder()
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
    const bool alone = tryHoldAlone();
    for (const string_ext<char>& file : made) {
        if (file.empty())
            continue;
        if (alone) {
            if (AfterLook)
                AfterLook(file.c_str());
            std::remove(file.c_str());
        } else if (!removeUnlessUsed(file.c_str()) && OsiFileStatus().statusOf(file.c_str()))
            used.push_back(shown(file));
    }
    if (made_ && alone)
        removeMadeFolder();
    made_ = false;
    letGoRemovingEmptyMadeFolder();
    return used;
}

namespace {

// The names of the entries of the folder open as folder that keep is true
// for; none where it cannot be read.
std::vector<std::string> entriesOf(int folder, const std::function<bool(const dirent&)>& keep)
{
    std::vector<std::string> names;
    const int listed = ::dup(folder);
    DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!listing) {
        if (listed >= 0)
            ::close(listed);
        return names;
    }
    // The copy shares its position with folder: the listing begins at the
    // start whatever was listed through folder before.
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 && keep(*entry))
            names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    return names;
}

// Whether the own folder open as folder, reached through reach, holds what
// was made for the file at path before the file's folder took another
// identity: a stamp in it names a source of the file's name whose content is
// the file's, proven as a stamp proves a file whose disk came back under
// another device number (of the inode, size and modification time stamped,
// and of the digest stamped: the file is read once). Neither the path a
// stamp names nor its equal numbers alone decide, and only what the cache
// holds is looked at: the path a stamp names may lie on a share that is
// gone, where a look may hang the open.
bool madeBeforeAMount(int folder, const std::string& reach, const char* path)
{
    const string_ext<char> fileName = OsiFileNameFromPath(path).name();
    const std::string extension = QMaSourceStamp::Extension;
    const std::vector<std::string> stamps = entriesOf(folder, [&extension](const dirent& entry) {
        const std::size_t length = std::strlen(entry.d_name);
        return length > extension.size() && extension.compare(entry.d_name + length - extension.size()) == 0;
    });
    for (const std::string& stampName : stamps) {
        QMaSourceStamp stamp;
        if (stamp.read((reach + "/" + stampName).c_str())
            && OsiFileNameFromPath(stamp.sourcePath().c_str()).name() == fileName && stamp.contentOf(path))
            return true;
    }
    return false;
}

} // namespace

void QMsWorkingFolder::takeOverStaleOwnFolder(const char* own, const char* path)
{
    // The own folder's name is the file's name, a dash and 16 hexadecimal
    // digits of a hash of its folder's identity: the folders of the same
    // file name under another identity differ only in those digits.
    constexpr std::size_t HashDigits = 16;
    const std::string name = OsiFileNameFromPath(own).name().c_str();
    struct stat status {};
    OsiFileStamp now;
    if (name.size() <= HashDigits || ::lstat(own, &status) == 0 || errno != ENOENT || !now.take(path))
        return;
    const std::string sameName = name.substr(0, name.size() - HashDigits);
    const string_ext<char> cacheFolder = OsiFolderOf(own);
    bool made = false;
    int above = -1;
    int opened = -1;
    string_ext<char> why;
    if (!openOwnFolder(cacheFolder.c_str(), false, made, why, above, opened))
        return;
    ::close(above);
    const Descriptor cache(opened);
    const std::vector<std::string> candidates = entriesOf(cache.get(), [&](const dirent& entry) {
        const std::string other = entry.d_name;
        return other.size() == name.size() && other != name && other.compare(0, sameName.size(), sameName) == 0
               && other.find_first_not_of("0123456789abcdef", sameName.size()) == std::string::npos;
    });
    for (const std::string& candidate : candidates) {
        // Held alone, as a clean-up holds a folder, with every working
        // folder in it (an MP3's AIFF's): a hold on any of them (an open
        // under way, a session playing from it) keeps it where it is.
        const std::string shown = std::string(cacheFolder.c_str()) + "/" + candidate;
        Descriptor folder;
        struct stat held {};
        struct stat named {};
        if (!notOwnFolder(cache.get(), candidate.c_str(), shown, folder).empty()
            || OsiFlock(folder.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(folder.get(), &held) != 0
            || ::fstatat(cache.get(), candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0
            || held.st_dev != named.st_dev || held.st_ino != named.st_ino)
            continue;
        std::vector<std::unique_ptr<Descriptor>> inside;
        bool alone = true;
        for (const std::string& working : entriesOf(folder.get(), [](const dirent& entry) {
                 return entry.d_type == DT_DIR || entry.d_type == DT_UNKNOWN;
             })) {
            inside.push_back(std::make_unique<Descriptor>(
                ::openat(folder.get(), working.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
            if (inside.back()->get() < 0)
                alone = alone && errno == ENOTDIR;
            else
                alone = alone && OsiFlock(inside.back()->get(), LOCK_EX | LOCK_NB) == 0;
        }
        const string_ext<char> reach = OsiOpenFolderPath(folder.get());
        if (!alone || reach.empty() || !madeBeforeAMount(folder.get(), reach.c_str(), path))
            continue;
        // Renamed only while own is missing: one that another open made or
        // took over meanwhile is that open's.
        OsiRenameInFolderNoReplace(cache.get(), candidate.c_str(), name.c_str());
        return;
    }
}
