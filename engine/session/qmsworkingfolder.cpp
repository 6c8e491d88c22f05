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

// Where only its group's permission lets other users reach a folder (none
// of othersBits is set): the words that say so after its mode.
const char* groupClause(const struct stat& status, mode_t othersBits)
{
    return (status.st_mode & othersBits) != 0 ? "" : ", and other users are in its group";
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
    if (::fstat(child.get(), &status) != 0)
        why = OsiReadFailureText(errno, shown.c_str());
    else if (status.st_uid != ::getuid())
        why.sprintf("%s is not used for the files made for you: it belongs to another user.", shown.c_str());
    else if (OsiOthersMayOpen(status, ::getuid()))
        why.sprintf("%s is not used for the files made for you: other users may open it (its mode is %04o, "
                    "not 0700%s). Run chmod 700 on it.",
                    shown.c_str(), unsigned(status.st_mode & 07777), groupClause(status, S_IRWXO));
    if (!why.empty())
        child.reset();
    return why;
}

// The lock that stands for the use of the file named by file's last part.
struct flock useLock(const char* file, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = UsesStart + off_t(pathHash(OsiFileNameFromPath(file).name().c_str()) & 0xffffffffu);
    lock.l_len = 1;
    return lock;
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
    struct stat status {};
    if (current.get() < 0 || ::fstat(current.get(), &status) != 0) {
        why = OsiReadFailureText(errno, root.c_str());
        return false;
    }
    if (status.st_uid != ::getuid() && status.st_uid != 0) {
        why.sprintf("%s is not used for the files made for you: it belongs to another user.", root.c_str());
        return false;
    }
    if (OsiOthersMayWrite(status, ::getuid())) {
        why.sprintf("%s is not used for the files made for you: other users may write in it (its mode is %04o%s). "
                    "%s set XDG_CACHE_HOME to a folder of your own.",
                    root.c_str(), unsigned(status.st_mode & 07777), groupClause(status, S_IWOTH),
                    status.st_uid == ::getuid() ? "Run chmod go-w on it, or" : "Instead,");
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

bool QMsWorkingFolder::takesNewFiles(const char* reach, const char* shown, string_ext<char>& why)
{
    // A folder that exists may still refuse new files (a read-only medium,
    // a folder of another user): one is made to find out.
    std::string probe = std::string(reach) + "/.qmprobe-XXXXXX";
    const int descriptor = ::mkstemp(probe.data());
    if (descriptor == -1) {
        why = OsiWriteFailureText(errno, shown);
        return false;
    }
    ::close(descriptor);
    ::unlink(probe.c_str());
    return true;
}

bool QMsWorkingFolder::hold(int descriptor, int at, const char* name)
{
    struct stat held {};
    struct stat named {};
    const int follow = at == AT_FDCWD ? 0 : AT_SYMLINK_NOFOLLOW;
    // A file system that keeps no locks leaves the folder open without one,
    // as it can only be.
    while (::flock(descriptor, LOCK_SH) != 0 && errno == EINTR) {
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
    if (::flock(held_, LOCK_EX | LOCK_NB) == 0)
        return true;
    // A conversion of a lock that fails ends the lock held before (flock
    // converts by letting go first): the shared lock is taken again, so the
    // hold stays what this object says it is.
    ::flock(held_, LOCK_SH);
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
    struct flock lock = useLock(file, F_RDLCK);
    return ::fcntl(held_, F_OFD_SETLK, &lock) == 0;
}

bool QMsWorkingFolder::usedElsewhere(const char* name) const
{
    struct flock probe = useLock(name, F_WRLCK);
    // A use that cannot be looked at is taken for one.
    return held_ < 0 || ::fcntl(held_, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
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
    if (!made_ && (::fcntl(held_, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK))
        return;
    struct flock lock = madeLock(F_RDLCK);
    madeByAnOpen_ = ::fcntl(held_, F_OFD_SETLK, &lock) == 0 || made_;
}

void QMsWorkingFolder::clear()
{
    // The last hold to go of a folder an open made removes it when empty,
    // also where the open that made it went first (cancelled) while this
    // one held it.
    if ((made_ || madeByAnOpen_) && holdAlone())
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
        if (!alone && usedElsewhere(file.c_str()))
            used.push_back(shown(file));
        else
            std::remove(file.c_str());
    }
    if (made_ && alone)
        removeMadeFolder();
    made_ = false;
    clear();
    return used;
}
