#include "copath.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "appsupport.h"
#include "codigest.h"
#include "cofile.h"

namespace {

// Working-directory buffers: 2048 characters and a terminator.
constexpr std::size_t WorkingDirSize = 2049;

bool readWorkingDir(string_ext<char>& output, std::size_t size)
{
    char* text = output.buffer(size);
    bool ok = ::getcwd(text, size) != nullptr;
    if (!ok)
        text[0] = '\0';
    output.releaseBuffer();
    return ok;
}

bool fileExists(const char* path)
{
    return OsiFileStatus().statusOf(path);
}

bool ownerMayExecute(const char* path)
{
    OsiFileStatus status;
    return status.statusOf(path) && (status.st_mode & S_IXUSR) != 0;
}

// Calls visit with each ':'-separated folder of PATH (empty entries are
// skipped) until visit answers true; false when PATH is not set or no folder
// was accepted.
template <class Visit>
bool forEachSearchFolder(Visit visit)
{
    const char* search = std::getenv("PATH");
    if (!search)
        return false;
    const char* start = search;
    for (;;) {
        const char* end = std::strchr(start, ':');
        std::size_t length = end ? std::size_t(end - start) : std::strlen(start);
        if (length > 0) {
            string_ext<char> folder(start, length);
            if (visit(folder.c_str()))
                return true;
        }
        if (!end)
            return false;
        start = end + 1;
    }
}

bool isSlash(char c) { return c == '/'; }

// Resolves the elements of path into list; expandHome is false while the
// folders of HOME themselves are resolved, so that a HOME beginning with "~/"
// cannot recurse.
bool buildList(std::vector<string_ext<char>>& list, const char* path, bool expandHome)
{
    if (!path || !*path)
        return false;
    bool relative = false;
    const char* at = path;
    if (at[0] == '.' && (at[1] == '/' || at[1] == '\\'))
        relative = true;
    else if (at[0] == '.' && at[1] == '.' && (at[2] == '/' || at[2] == '\\'))
        relative = true;

    if (expandHome && at[0] == '~' && isSlash(at[1])) {
        list.clear();
        buildList(list, std::getenv("HOME"), false);
        ++at;
        while (isSlash(*at))
            ++at;
        relative = true;
    } else if (isSlash(at[0])) {
        list.clear();
        while (isSlash(*at))
            ++at;
    }

    while (*at) {
        const char* end = at;
        while (*end && !isSlash(*end))
            ++end;
        std::size_t length = std::size_t(end - at);
        bool closed = *end != '\0';
        if (closed && length == 1 && at[0] == '.') {
            relative = true;
        } else if (closed && length == 2 && at[0] == '.' && at[1] == '.') {
            if (!list.empty())
                list.pop_back();
            relative = true;
        } else {
            list.emplace_back(at, length);
        }
        at = end;
        while (isSlash(*at))
            ++at;
    }
    return relative;
}

} // namespace

// ---- OsiFilePath ----

void OsiFilePath::split(const char* path)
{
    volume.clear();
    directory.clear();
    name.clear();
    extension.clear();
    if (!path)
        return;

    const char* at = path;
    while (*at == ' ' || *at == '"')
        ++at;

    if (const char* colon = std::strchr(at, ':')) {
        volume.assign(at, std::size_t(colon - at) + 1);
        at = colon + 1;
    }

    const char* lastSeparator = nullptr;
    for (const char* c = at; *c; ++c) {
        if (*c == '/' || *c == '~')
            lastSeparator = c;
    }
    if (lastSeparator) {
        directory.assign(at, std::size_t(lastSeparator - at) + 1);
        at = lastSeparator + 1;
    }

    // A '.' in first position starts a name (".profile"), not an extension.
    const char* dot = std::strrchr(at, '.');
    if (dot == at)
        dot = nullptr;
    if (dot) {
        name.assign(at, std::size_t(dot - at));
        const char* quote = std::strchr(dot, '"');
        extension.assign(dot, quote ? std::size_t(quote - dot) : std::strlen(dot));
    } else {
        const char* quote = std::strchr(at, '"');
        name.assign(at, quote ? std::size_t(quote - at) : std::strlen(at));
    }
}

void OsiFilePath::join(string_ext<char>& output, bool withVolume) const
{
    output.clear();
    if (withVolume)
        output += volume;
    output += directory;
    output += name;
    output += extension;
}

bool OsiFilePath::joinAbsolute(string_ext<char>& output) const
{
    output.clear();
    std::vector<string_ext<char>> list;
    string_ext<char> working;
    if (readWorkingDir(working, WorkingDirSize - 1)) {
        // The folder list of the working directory, without its volume.
        const char* colon = std::strchr(working.c_str(), ':');
        buildDirectoryList(list, colon ? colon + 1 : working.c_str());
    }
    bool relative = buildDirectoryList(list, directory.c_str());
    std::string joined(1, '/');
    for (const auto& folder : list) {
        joined.append(folder);
        joined.push_back('/');
    }
    joined.append(name);
    joined.append(extension);
    output = joined;
    return relative;
}

bool OsiFilePath::buildDirectoryList(std::vector<string_ext<char>>& list, const char* path) const
{
    return buildList(list, path, true);
}

// ---- OsiPathFromFile ----

OsiPathFromFile::OsiPathFromFile(const char* path)
{
    OsiFilePath parts(path);
    assign(parts.volume);
    append(parts.directory);
}

// ---- OsiFileStatus ----

OsiFileStatus::OsiFileStatus() : stat{} {}

OsiFileStatus::OsiFileStatus(const char* path) : stat{}
{
    statusOf(path);
}

OsiFileStatus::OsiFileStatus(const OsiFileStream& stream) : stat{}
{
    statusOf(stream);
}

OsiFileStatus::OsiFileStatus(const OsiFileStream* stream) : stat{}
{
    statusOf(stream);
}

bool OsiFileStatus::statusOf(const OsiFileStream& stream)
{
    return statusOf(stream.path().c_str());
}

bool OsiFileStatus::statusOf(const OsiFileStream* stream)
{
    return statusOf(stream ? stream->path().c_str() : nullptr);
}

int64_t OsiFileStatus::modificationNanoseconds() const
{
    return OsiFileStamp(*this).modified;
}

// ---- OsiFileStamp ----

int64_t OsiNanoseconds(const struct timespec& time)
{
    constexpr int64_t NsPerSecond = 1000000000;
    // The furthest whole second, either way, whose nanoseconds and fraction
    // still fit: 2262-04-11, and as far before 1970.
    constexpr int64_t Furthest = std::numeric_limits<int64_t>::max() / NsPerSecond - 1;
    // A time beyond either end becomes that end whole, fraction and all: a
    // fraction kept from beyond would put a later time before an earlier one.
    if (int64_t(time.tv_sec) > Furthest)
        return Furthest * NsPerSecond + (NsPerSecond - 1);
    if (int64_t(time.tv_sec) < -Furthest)
        return -Furthest * NsPerSecond;
    const int64_t fraction = std::clamp<int64_t>(int64_t(time.tv_nsec), 0, NsPerSecond - 1);
    return int64_t(time.tv_sec) * NsPerSecond + fraction;
}

OsiFileStamp::OsiFileStamp(const struct stat& status)
    : device(int64_t(status.st_dev)), inode(int64_t(status.st_ino)), size(int64_t(status.st_size))
{
#ifdef __APPLE__
    modified = OsiNanoseconds(status.st_mtimespec);
    changed = OsiNanoseconds(status.st_ctimespec);
#else
    modified = OsiNanoseconds(status.st_mtim);
    changed = OsiNanoseconds(status.st_ctim);
#endif
}

bool OsiFileStamp::take(const char* path)
{
    struct stat status {};
    const bool there = path && ::stat(path, &status) == 0;
    *this = there ? OsiFileStamp(status) : OsiFileStamp();
    return there;
}

bool OsiFileStamp::operator==(const OsiFileStamp& other) const
{
    return device == other.device && inode == other.inode && size == other.size && modified == other.modified
           && changed == other.changed;
}

bool OsiFileStatus::statusOf(const char* path)
{
    struct stat& record = *this;
    if (path && ::stat(path, &record) == 0)
        return true;
    record = {};
    return false;
}

namespace {

// The canonical form of a path whose file may not exist yet: its folder
// resolved, its name kept. Empty when the folder cannot be resolved.
std::string canonicalPath(const char* path)
{
    if (char* resolved = realpath(path, nullptr)) {
        std::string result = resolved;
        std::free(resolved);
        return result;
    }
    const std::string text = path;
    const size_t slash = text.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : text.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return {};
    char* resolved = realpath(folder.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string result = resolved;
    std::free(resolved);
    return result + "/" + name;
}

} // namespace

string_ext<char> OsiFolderOf(const char* path)
{
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    if (!slash)
        return ".";
    if (slash == path)
        return "/";
    return string_ext<char>(path, std::size_t(slash - path));
}

namespace {

// Where every name but that of a missing folder's own file system is told.
constexpr std::size_t DefaultNameLimit = 255;
// What a fitted stem leaves of the limit for the suffixes made from it.
constexpr std::size_t FittedSuffixRoom = 64;
// '-' and 16 hexadecimal digits ('-', since OsiFilePath reads a '~' as the
// end of a folder and a ':' as the end of a volume).
constexpr std::size_t DigestTextBytes = 17;

// The first bytes of text, at most bytes - DigestTextBytes of them and cut
// where no UTF-8 character is split, then '-' and the digest of all of text;
// where fewer than DigestTextBytes bytes are left, the digest's first
// hexadecimal digits alone, bytes of them.
string_ext<char> cutWithDigest(const std::string& text, std::size_t bytes)
{
    OsiDigest digest;
    digest.update(text.data(), text.size());
    char hex[DigestTextBytes + 1];
    std::snprintf(hex, sizeof hex, "-%016llx", static_cast<unsigned long long>(digest.value()));
    if (bytes < DigestTextBytes)
        return string_ext<char>(std::string(hex + 1, bytes));
    std::size_t end = std::min(text.size(), bytes - DigestTextBytes);
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return string_ext<char>(text.substr(0, end) + hex);
}

std::size_t shortenedStemBytes(std::size_t limit)
{
    return limit >= 2 * FittedSuffixRoom ? limit - FittedSuffixRoom : limit / 2;
}

// The limit the system tells for folder, or for the nearest folder above it
// that exists.
std::size_t askNameLimit(const char* folder)
{
    std::string place = folder && *folder ? folder : ".";
    for (;;) {
        errno = 0;
        const long limit = ::pathconf(place.c_str(), _PC_NAME_MAX);
        if (limit > 0)
            return std::size_t(limit);
        // No limit at all, or a folder that is there and tells none.
        if (limit == -1 && errno == 0)
            return DefaultNameLimit;
        if (place == "/" || place == ".")
            return DefaultNameLimit;
        place = OsiFolderOf(place.c_str()).c_str();
    }
}

// The calling thread's answering memo of name limits.
thread_local OsiNameLimitMemo* threadNameLimits = nullptr;

} // namespace

OsiNameLimitMemo::OsiNameLimitMemo()
{
    if (!threadNameLimits) {
        threadNameLimits = this;
        answers_ = true;
    }
}

OsiNameLimitMemo::~OsiNameLimitMemo()
{
    if (answers_)
        threadNameLimits = nullptr;
}

OsiNameLimitMemo* OsiNameLimitMemo::current()
{
    return threadNameLimits;
}

std::size_t OsiNameLimitMemo::limitOf(const char* folder)
{
    if (!answers_ && threadNameLimits)
        return threadNameLimits->limitOf(folder);
    // One folder however its path ends.
    std::string key = folder && *folder ? folder : ".";
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    for (const auto& [known, limit] : known_) {
        if (known == key)
            return limit;
    }
    const std::size_t limit = askNameLimit(key.c_str());
    known_.emplace_back(key, limit);
    return limit;
}

std::size_t OsiNameLimitOf(const char* folder)
{
    if (OsiNameLimitMemo* memo = OsiNameLimitMemo::current())
        return memo->limitOf(folder);
    return askNameLimit(folder);
}

string_ext<char> OsiShortenedStem(const char* stem, std::size_t limit)
{
    if (!stem)
        return {};
    return cutWithDigest(stem, shortenedStemBytes(limit));
}

string_ext<char> OsiFittedName(const char* stem, const char* suffix, std::size_t limit)
{
    const std::string base = stem ? stem : "";
    const std::string after = suffix ? suffix : "";
    if (base.size() + after.size() <= limit)
        return string_ext<char>(base + after);
    // What the shortened stem leaves of the limit: 64 bytes, or the other
    // half of a limit below 128.
    if (after.size() <= limit - shortenedStemBytes(limit))
        return OsiShortenedStem(base.c_str(), limit) + after.c_str();
    return cutWithDigest(base + after, limit);
}

OsiFilePath OsiSplitLastName(const char* path)
{
    OsiFilePath parts;
    if (!path)
        return parts;
    const char* slash = std::strrchr(path, '/');
    const char* leaf = slash ? slash + 1 : path;
    parts.directory.assign(path, std::size_t(leaf - path));
    const char* dot = *leaf ? std::strrchr(leaf + 1, '.') : nullptr;
    const std::size_t stemBytes = dot ? std::size_t(dot - leaf) : std::strlen(leaf);
    parts.name.assign(leaf, stemBytes);
    parts.extension = leaf + stemBytes;
    return parts;
}

string_ext<char> OsiFittedPath(const char* path)
{
    if (!path)
        return {};
    const OsiFilePath parts = OsiSplitLastName(path);
    const std::size_t leafBytes = parts.name.size() + parts.extension.size();
    // No file system takes fewer bytes than POSIX asks of all.
    if (leafBytes <= _POSIX_NAME_MAX)
        return path;
    const std::string& directory = parts.directory;
    const std::string folder = directory.empty()        ? std::string(".")
                               : directory.size() == 1 ? directory
                                                       : directory.substr(0, directory.size() - 1);
    const std::size_t limit = OsiNameLimitOf(folder.c_str());
    if (leafBytes <= limit)
        return path;
    return parts.directory + OsiFittedName(parts.name.c_str(), parts.extension.c_str(), limit);
}

string_ext<char> OsiLinkTarget(const char* path)
{
    string_ext<char> current = path ? path : "";
    // As many links as the system itself follows in one path.
    constexpr int MaximumLinks = 40;
    for (int hop = 0; hop < MaximumLinks; ++hop) {
        struct stat status;
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            break;
        std::string link(std::size_t(status.st_size > 0 ? status.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        if (n <= 0 || std::size_t(n) >= link.size())
            break;
        link.resize(std::size_t(n));
        current = link[0] == '/' ? string_ext<char>(link) : OsiFolderOf(current.c_str()) + "/" + link;
    }
    return current;
}

bool OsiFolderAccess::take(int descriptor)
{
    if (::fstat(descriptor, &status) != 0)
        return false;
    const int error = errno;
    listRead = OsiReadAccessList(descriptor, list);
    listError = listRead ? 0 : errno;
    errno = error;
    return true;
}

namespace {

bool among(const std::vector<uid_t>& users, uid_t uid)
{
    return std::find(users.begin(), users.end(), uid) != users.end();
}

// Whether group is the private group of one of the accounts alone (their
// primary group, named as that account) and nobody else is in it: no other
// account has it as their primary group, and no entry of its number lists
// another account. Where the database cannot tell all who have it, it is
// not.
bool groupOfThemAlone(gid_t group, const std::vector<uid_t>& alone, const OsiGroupAccounts& accounts)
{
    const OsiAccounts known = accounts(group, alone);
    if (!known.complete)
        return false;
    bool privateGroup = false;
    for (const OsiAccounts::Group& entry : known.groups) {
        for (const OsiAccounts::User& account : known.users) {
            if (entry.gid == group && among(alone, account.uid) && account.group == group
                && account.name == entry.name)
                privateGroup = true;
        }
    }
    if (!privateGroup)
        return false;
    for (const OsiAccounts::User& account : known.users) {
        if (account.group == group && !among(alone, account.uid))
            return false;
    }
    // A listed name that no account bears lets nobody in.
    for (const OsiAccounts::Group& entry : known.groups) {
        for (const std::string& name : entry.gid == group ? entry.members : std::vector<std::string>{}) {
            for (const OsiAccounts::User& account : known.users) {
                if (account.name == name && !among(alone, account.uid))
                    return false;
            }
        }
    }
    return true;
}

// What lets a user other than user, the folder's owner and root reach the
// folder with any of rights (read, write, search as one triplet, 07).
OsiOtherUsers othersMay(const OsiFolderAccess& folder, uid_t user, mode_t rights, const OsiGroupAccounts& accounts)
{
    const struct stat& status = folder.status;
    if ((status.st_mode & rights) != 0)
        return OsiOtherUsers::Mode;
    // The group bits of the mode bound every entry of an access list but
    // the owner's and the others': a list that cannot be read matters only
    // where they give some of rights.
    if (!folder.listRead && ((status.st_mode >> 3) & rights) != 0)
        return OsiOtherUsers::AccessList;
    std::vector<uid_t> alone = {user};
    for (const uid_t also : {uid_t(status.st_uid), uid_t(0)}) {
        if (!among(alone, also))
            alone.push_back(also);
    }
    const OsiAccessList& list = folder.list;
    for (const OsiAccessList::Named& entry : list.named) {
        if ((entry.permissions & list.mask & rights) == 0)
            continue;
        if (entry.group ? !groupOfThemAlone(gid_t(entry.id), alone, accounts) : !among(alone, uid_t(entry.id)))
            return OsiOtherUsers::AccessList;
    }
    const mode_t groupRights = list.present ? (list.owningGroup & list.mask) : ((status.st_mode >> 3) & 07);
    if ((groupRights & rights) != 0 && !groupOfThemAlone(status.st_gid, alone, accounts))
        return OsiOtherUsers::Group;
    return OsiOtherUsers::None;
}

} // namespace

OsiOtherUsers OsiOthersMayWrite(const OsiFolderAccess& folder, uid_t user, const OsiGroupAccounts& accounts)
{
    return othersMay(folder, user, S_IWOTH, accounts);
}

OsiOtherUsers OsiOthersMayOpen(const OsiFolderAccess& folder, uid_t user, const OsiGroupAccounts& accounts)
{
    return othersMay(folder, user, S_IRWXO, accounts);
}

string_ext<char> OsiOpenFolderPath(int descriptor)
{
    void* pool = osx_alloc_pool();
    char* through = nullptr;
    string_ext<char> path;
    if (osx_get_open_folder_path(&through, descriptor) && through)
        path = through;
    osx_free_pool(pool);
    return path;
}

bool OsiRenameInFolderNoReplace(int folder, const char* from, const char* to)
{
    return osx_rename_in_folder_no_replace(folder, from, to);
}

bool OsiSameFile(const char* a, const char* b)
{
    if (!a || !b || !*a || !*b)
        return false;
    if (std::strcmp(a, b) == 0)
        return true;
    OsiFileStatus first;
    OsiFileStatus second;
    if (first.statusOf(a) && second.statusOf(b))
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    const std::string canonical = canonicalPath(a);
    return !canonical.empty() && canonical == canonicalPath(b);
}

// ---- OsiDirFileStatus ----

OsiDirFileStatus::OsiDirFileStatus(const char* path)
{
    fileAndPath(path);
}

OsiDirFileStatus::OsiDirFileStatus(const OsiFileStream* stream)
{
    if (stream)
        fileAndPath(stream->path().c_str());
}

void OsiDirFileStatus::fileAndPath(const char* path)
{
    if (!path)
        return;
    path_ = path;
    statusOf(path);
}

// ---- OsiDir ----

OsiDir::OsiDir()
{
    readWorkingDir(path_, WorkingDirSize);
}

OsiDir::OsiDir(const char* path)
{
    directory(path);
}

bool OsiDir::directory(const char* path)
{
    if (!path)
        return false;
    path_ = path;
    return status_.statusOf(path);
}

OsiFileStatus OsiDir::status(const char* path) const
{
    return OsiFileStatus(path);
}

bool OsiDir::touchTime(const char* path, int32_t& accessTime, int32_t& modificationTime) const
{
    if (!path)
        return false;
    struct utimbuf times;
    times.actime = accessTime;
    times.modtime = modificationTime;
    return ::utime(path, &times) == 0;
}

// ---- OsiWorkingDir ----

OsiWorkingDir::OsiWorkingDir()
{
    readWorkingDir(directory_, WorkingDirSize);
}

OsiWorkingDir::OsiWorkingDir(const char* directory)
{
    readWorkingDir(previous_, WorkingDirSize);
    directory_ = previous_;
    if (directory && ::chdir(directory) == 0) {
        directory_ = directory;
        changed_ = true;
    }
}

OsiWorkingDir::~OsiWorkingDir()
{
    // A destructor has no one to report to: a failed return leaves the
    // working directory where it is.
    if (changed_ && !previous_.empty() && ::chdir(previous_.c_str()) != 0)
        return;
}

bool OsiWorkingDir::findAbsoluteFilePath(string_ext<char>& output, const char* file, bool search) const
{
    output.clear();
    if (!file)
        return false;
    OsiFilePath parts(file);
    string_ext<char> candidate = parts.volume;
    candidate += directory_;
    candidate += '/';
    candidate += parts.directory;
    candidate += parts.name;
    candidate += parts.extension;
    if (fileExists(candidate.c_str())) {
        output = candidate;
        return true;
    }
    if (fileExists(file)) {
        output = file;
        return true;
    }
    if (!search)
        return false;
    return forEachSearchFolder([&](const char* folder) { return testPath(file, folder, output); });
}

bool OsiWorkingDir::testPath(const char* file, const char* folder, string_ext<char>& output) const
{
    if (!file || !folder)
        return false;
    string_ext<char> candidate;
    candidate.sprintf("%s/%s", folder, file);
    if (!fileExists(candidate.c_str()))
        return false;
    output = candidate;
    return true;
}

// ---- OsiExecFilePath ----

bool OsiExecFilePath::findPath(const char* name)
{
    path_.clear();
    if (!name)
        return false;
    return forEachSearchFolder([&](const char* folder) { return testPath(name, folder, path_); });
}

bool OsiExecFilePath::testPath(const char* file, const char* folder, string_ext<char>& output) const
{
    if (!file || !folder)
        return false;
    string_ext<char> candidate;
    candidate.sprintf("%s/%s", folder, file);
    if (!ownerMayExecute(candidate.c_str()))
        return false;
    output = candidate;
    return true;
}

// ---- OsiEnviroment ----

bool OsiEnviroment::getVar(string_ext<char>& output, const char* name) const
{
    if (!name)
        return false;
    const char* value = std::getenv(name);
    if (!value)
        return false;
    output = value;
    return true;
}

bool OsiEnviroment::setVar(const string_ext<char>& value, const char* name) const
{
    // An empty name or one holding '=' would set some other variable.
    if (!name || !*name || std::strchr(name, '='))
        return false;
    // putenv keeps the text itself in the environment, so every entry stays
    // alive for the life of the process; the list is never destroyed so that
    // the environment stays readable during exit.
    static std::mutex guard;
    static auto* kept = new std::vector<char*>;
    string_ext<char> entry;
    entry += name;
    entry += '=';
    entry += value;
    char* text = new char[entry.size() + 1];
    std::memcpy(text, entry.c_str(), entry.size() + 1);
    std::lock_guard<std::mutex> hold(guard);
    kept->push_back(text);
    return ::putenv(text) == 0;
}

void dumpEnvironment(char** environment, FILE* out)
{
    if (!out)
        return;
    std::fprintf(out, "\n\n");
    if (!environment)
        return;
    for (char** entry = environment; *entry; ++entry)
        std::fprintf(out, "%s\n", *entry);
}

// ---- OsiConfigPath ----

OsiConfigPath::OsiConfigPath(const char* subfolder, bool localDomain)
{
    if (!subfolder)
        return;
    void* pool = osx_alloc_pool();
    char* folder = nullptr;
    if (osx_get_application_support_path(&folder, subfolder, localDomain) && folder)
        path_ = folder;
    osx_free_pool(pool);
}

// ---- OsiCachePath ----

OsiCachePath::OsiCachePath(const char* subfolder, bool create)
{
    void* pool = osx_alloc_pool();
    char* folder = nullptr;
    char* failed = nullptr;
    int error = 0;
    if (osx_get_cache_path(&folder, subfolder, create, &failed, &error) && folder)
        path_ = folder;
    else if (failed && *failed)
        reason_ = OsiWriteFailureText(error, failed);
    else
        reason_ = "The cache folder could not be found: neither XDG_CACHE_HOME nor HOME is set.";
    osx_free_pool(pool);
}
