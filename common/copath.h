// The runtime's view of the file system and the process environment: path
// splitting and joining, file status records, the working directory, the
// executable search path, environment variables and the settings folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "accesslist.h"
#include "accounts.h"
#include "costring.h"

class OsiFileStream;

// A path split into volume ("C:", with its ':'), directory (with its closing
// '/' or '~'), name and extension (with its leading '.'). Joining the four in
// order gives the path back without surrounding quotes and leading blanks.
// Callers may replace any part and join again.
class OsiFilePath {
public:
    OsiFilePath() = default;
    explicit OsiFilePath(const char* path) { split(path); }
    OsiFilePath(const OsiFilePath&) = default;
    OsiFilePath& operator=(const OsiFilePath&) = default;
    virtual ~OsiFilePath() = default;

    // Replaces the four parts by those of the path (a null path clears them).
    void split(const char* path);
    // output := volume (only with withVolume) + directory + name + extension.
    void join(string_ext<char>& output, bool withVolume) const;
    // output := the absolute form of the path against the working directory,
    // beginning with '/'. Answers whether the directory held relative
    // elements ("./", "../", "~/").
    bool joinAbsolute(string_ext<char>& output) const;
    // Adds the folder names of path to list (outermost first), resolving
    // "./", "../", a leading "~/" (the folders of HOME) and a leading '/'
    // (which restarts the list). Answers whether the path held relative
    // elements; an empty path gives false and leaves the list as it is.
    bool buildDirectoryList(std::vector<string_ext<char>>& list, const char* path) const;

    string_ext<char> volume;
    string_ext<char> directory;
    string_ext<char> name;
    string_ext<char> extension;
};

// The folder part (volume and directory) of a path: /a/b/c.wav gives /a/b/.
class OsiPathFromFile : public string_ext<char> {
public:
    explicit OsiPathFromFile(const char* path);
};

// The platform's file status record (POSIX stat) of a path or of an open
// stream's path; zero-filled when the status call fails. Sizes in bytes,
// times in seconds since 1970.
class OsiFileStatus : public stat {
public:
    OsiFileStatus();
    explicit OsiFileStatus(const char* path);
    explicit OsiFileStatus(const OsiFileStream& stream);
    explicit OsiFileStatus(const OsiFileStream* stream);
    OsiFileStatus(const OsiFileStatus&) = default;
    OsiFileStatus& operator=(const OsiFileStatus&) = default;

    // Refreshes the record from the path or the stream's path; true when the
    // status call succeeded (a null path or stream gives false).
    bool statusOf(const char* path);
    bool statusOf(const OsiFileStream& stream);
    bool statusOf(const OsiFileStream* stream);
    // The last modification time in nanoseconds since 1970 (0 when the
    // status call failed; see OsiNanoseconds for times beyond 2262).
    int64_t modificationNanoseconds() const;
};

// A time (seconds and nanoseconds since 1970) in nanoseconds since 1970.
// 64 bits of nanoseconds reach from 1677 to 2262: a time beyond either end
// (a file dated 2300) is taken as the furthest nanosecond held on its side
// (the last of 2262-04-11 23:47:15 UTC, the first of 1677-09-21 00:12:45
// UTC), so that nothing overflows and no two times are put in the wrong
// order (times beyond one end become equal).
int64_t OsiNanoseconds(const struct timespec& time);

// What tells whether a file changed: its device and inode, its size, and
// its last modification and status-change times (ns since 1970, as
// OsiNanoseconds takes them). A writer
// that changes the file in place moves a time or the size; one that replaces
// it moves the inode. All zero for a file whose status cannot be had.
struct OsiFileStamp {
    int64_t device = 0;
    int64_t inode = 0;
    int64_t size = 0;
    int64_t modified = 0;   // ns
    int64_t changed = 0;    // ns

    OsiFileStamp() = default;
    explicit OsiFileStamp(const struct stat& status);
    // The stamp of the file at path now; true when its status could be had
    // (otherwise the stamp is all zero).
    bool take(const char* path);
    bool operator==(const OsiFileStamp& other) const;
    bool operator!=(const OsiFileStamp& other) const { return !(*this == other); }
};

// Whether two paths name one file: equal texts, the same device and inode,
// or, for a file not written yet, the same path once its folder is resolved
// (so relative spellings and links are recognised). Null or empty paths
// name no file.
bool OsiSameFile(const char* a, const char* b);

// The folder that holds path: the text before its last '/' ("/" for an entry
// of the root, "." for a bare name or a null path).
string_ext<char> OsiFolderOf(const char* path);
// The name a write through path reaches: path itself, or for a symbolic
// link the name it leads to (followed link by link, a relative one from the
// link's folder), whether or not that file exists yet. A loop of links
// answers the last name followed.
string_ext<char> OsiLinkTarget(const char* path);
// Names made for a file from another's name ("<audio>.qmc", "<made>.stamp",
// "<path>.lck", a writer's temporary) stay within the longest name the
// folder that takes them allows, so that every file a user may name can be
// opened: a name that fits stays as it is, and one that would pass the limit
// takes a shortened form that stays unique to the name it stands for.
//
// The longest name (bytes) that an entry of folder may have: its file
// system's limit (pathconf's _PC_NAME_MAX) for folder, or for the nearest
// folder above it that exists; 255 where none tells. Within an
// OsiNameLimitMemo, the first answer for a folder stands.
std::size_t OsiNameLimitOf(const char* folder);
// While one lives, OsiNameLimitOf on the thread that made it asks the system
// once per folder and answers each later asking for that folder as the
// first: for one piece of work (an open) that makes many names in a few
// folders, each of which would otherwise ask again. A folder's limit is its
// file system's, and so changes only where a mount moves under it; within
// one piece of work the names made for one file then stay one and the same.
// One made inside another on the same thread answers from the outer one.
class OsiNameLimitMemo {
public:
    OsiNameLimitMemo();
    OsiNameLimitMemo(const OsiNameLimitMemo&) = delete;
    OsiNameLimitMemo& operator=(const OsiNameLimitMemo&) = delete;
    ~OsiNameLimitMemo();

    // The limit of folder as its first asking within the memo answered it.
    std::size_t limitOf(const char* folder);
    // The memo of the calling thread that answers (the outermost living
    // one); null where none lives.
    static OsiNameLimitMemo* current();

private:
    std::vector<std::pair<std::string, std::size_t>> known_;
    bool answers_ = false;
};
// stem followed by suffix where that takes at most limit bytes. Otherwise
// the stem is shortened: its first bytes (cut where no UTF-8 character is
// split), '-' and the 16 hexadecimal digits of the digest of the whole stem
// (OsiDigest), at most limit - 64 bytes in all (half the limit for a limit
// below 128), followed by suffix; so that names made from one stem with
// other suffixes share the shortened stem, and a fitted name takes a suffix
// of up to 64 bytes more (up to the other half of a limit below 128) and
// still fits. A suffix longer than that makes the whole name shortened the
// same way, to limit bytes. Where fewer than 17 bytes are left for a
// shortened part, it is the digest's first hexadecimal digits alone, as
// many as fit. A fitted name is never longer than limit.
string_ext<char> OsiFittedName(const char* stem, const char* suffix, std::size_t limit);
// The shortened stem of OsiFittedName for limit (empty for a null stem).
string_ext<char> OsiShortenedStem(const char* stem, std::size_t limit);
// path split where the file system splits it: its folder (through its last
// '/', with it) as the directory, and its last name as the name (the text
// before its last '.', not its first character) and the extension (that
// '.' and what follows it); no volume. Unlike OsiFilePath's own split, a
// ':' or '~' in the last name is part of it: for a maker of a name beside
// a file, which must fit the name the file system sees.
OsiFilePath OsiSplitLastName(const char* path);
// path with its last name fitted (OsiFittedName) to the limit of its folder
// (OsiNameLimitOf): the name's stem and suffix as OsiSplitLastName splits
// it. Every maker
// of a name derived from another builds the whole name and fits it here, so
// that each way to one made file finds it under one name.
string_ext<char> OsiFittedPath(const char* path);
// A path that reaches the folder open as descriptor (and each name in it as
// that path, '/', the name) for as long as the descriptor stays open, even
// when the folder's own name is moved or replaced by a link meanwhile: files
// are then made in the folder that was opened and checked. Empty when the
// system offers no such path.
string_ext<char> OsiOpenFolderPath(int descriptor);

// Renames the entry from of the folder open as folder to to in that same
// folder, at once and only while no entry to exists there; false with errno
// set otherwise (EEXIST where it exists; EINVAL where the file system cannot
// rename so).
bool OsiRenameInFolderNoReplace(int folder, const char* from, const char* to);

// Who is in a group, as far as the account database tells it
// (OsiAccountsOfGroup): the group's entries, the accounts they list, the
// accounts that have it as their primary group, and the accounts of users;
// a test gives a table of its own.
using OsiGroupAccounts = std::function<OsiAccounts(gid_t group, const std::vector<uid_t>& users)>;

// Whom a folder lets in besides its owner: its status and its access list.
struct OsiFolderAccess {
    struct stat status {};
    OsiAccessList list;
    // False where the access list could not be read or is of a form not
    // known here: it may then let anyone in.
    bool listRead = true;
    // Why the list could not be read (the system's reason, an errno); 0
    // where it was read or is of a form not known here.
    int listError = 0;

    // The access of the folder open as descriptor; false where its status
    // cannot be had (errno tells why).
    bool take(int descriptor);
};

// What lets a user other than user, the folder's owner and the administrator
// (root) write in or open a folder; None where nothing does.
enum class OsiOtherUsers {
    None,
    Mode,       // the permission of all others in its mode
    AccessList, // an entry of its access list, or a list that cannot be read
    Group,      // the permission of its group, a group not known to be theirs alone
};
// Whether such a user may write in (OsiOthersMayWrite) or open
// (OsiOthersMayOpen) the folder, and by what. The permission of a group (the
// folder's own, or one its access list names) lets in no other user only
// where the group is known to be of user, the owner or root alone: one's
// private group, as Debian's adduser and useradd -U make it (that account's
// primary group, named as the account), that no other account has as its
// primary group and no entry of its number lists another account in, where
// the database can be walked through whole to tell. A folder of a user's
// private group at 0775 is then the user's alone; any other group, and any
// group where the database cannot tell all who have it, counts as letting
// others in. A user an
// access list names is another user unless it is one of the three; with an
// access list, the group bits of the mode show its mask, and the folder's
// group gets its own entry within that mask.
OsiOtherUsers OsiOthersMayWrite(const OsiFolderAccess& folder, uid_t user,
                                const OsiGroupAccounts& accounts = OsiAccountsOfGroup);
OsiOtherUsers OsiOthersMayOpen(const OsiFolderAccess& folder, uid_t user,
                               const OsiGroupAccounts& accounts = OsiAccountsOfGroup);

// A file status record together with the path it describes.
class OsiDirFileStatus : public OsiFileStatus {
public:
    explicit OsiDirFileStatus(const char* path);
    explicit OsiDirFileStatus(const OsiFileStream* stream);

    // Sets the path and refreshes the status; a null path changes nothing.
    void fileAndPath(const char* path);
    const string_ext<char>& path() const { return path_; }

private:
    string_ext<char> path_;
};

// A directory path with its status record; also sets file times.
class OsiDir {
public:
    // The current working directory; the status record stays zero.
    OsiDir();
    // The path and its status (a null path leaves both empty).
    explicit OsiDir(const char* path);
    virtual ~OsiDir() = default;

    // Sets the path and its status; true when the status call succeeded.
    bool directory(const char* path);
    // The status of exactly that path (not taken relative to this directory).
    OsiFileStatus status(const char* path) const;
    // Sets the access and modification times (seconds since 1970) of path.
    bool touchTime(const char* path, int32_t& accessTime, int32_t& modificationTime) const;

    const string_ext<char>& path() const { return path_; }
    const OsiFileStatus& fileStatus() const { return status_; }

private:
    OsiFileStatus status_;
    string_ext<char> path_;
};

// The working directory: recorded, or changed for the life of this object and
// then restored. Also finds the absolute path of a file.
class OsiWorkingDir {
public:
    // Stands for the current working directory; changes nothing.
    OsiWorkingDir();
    // Changes to the directory; on success stands for it (the text as given),
    // otherwise for the old working directory.
    explicit OsiWorkingDir(const char* directory);
    OsiWorkingDir(const OsiWorkingDir&) = delete;
    OsiWorkingDir& operator=(const OsiWorkingDir&) = delete;
    // Changes back to the remembered directory when this object changed it.
    virtual ~OsiWorkingDir();

    // output := this directory + "/" + file when that exists, else the file
    // itself when it exists, else (with search) the first PATH folder + "/" +
    // file that exists. False (output empty) when none does.
    bool findAbsoluteFilePath(string_ext<char>& output, const char* file, bool search) const;
    // output := folder + "/" + file when that exists.
    bool testPath(const char* file, const char* folder, string_ext<char>& output) const;

    bool changed() const { return changed_; }
    const string_ext<char>& directory() const { return directory_; }

private:
    bool changed_ = false;
    string_ext<char> directory_;
    string_ext<char> previous_;
};

// An executable found on the search path (PATH).
class OsiExecFilePath {
public:
    OsiExecFilePath() = default;
    explicit OsiExecFilePath(const char* name) { findPath(name); }
    virtual ~OsiExecFilePath() = default;

    // The first PATH folder + "/" + name with the owner-execute bit; false
    // (path empty) when PATH is not set or no folder has it.
    bool findPath(const char* name);
    // output := folder + "/" + file when that has the owner-execute bit.
    bool testPath(const char* file, const char* folder, string_ext<char>& output) const;

    const string_ext<char>& path() const { return path_; }

private:
    string_ext<char> path_;
};

// Reads and sets the process's environment variables.
class OsiEnviroment {
public:
    // output := the variable's value; false (output unchanged) when not set.
    bool getVar(string_ext<char>& output, const char* name) const;
    // Puts name=value into the environment; the entry's text is kept for the
    // life of the process. False for a null or empty name or one holding '='.
    bool setVar(const string_ext<char>& value, const char* name) const;
};

// Writes "\n\n" and then each entry of the null-terminated array on a line.
void dumpEnvironment(char** environment, FILE* out);

// A folder under the user's (or, with localDomain, the machine's) settings
// folder, created with its parents when missing. The path ends in '/'; it is
// empty when the folder cannot be found or created.
class OsiConfigPath {
public:
    OsiConfigPath(const char* subfolder, bool localDomain);
    virtual ~OsiConfigPath() = default;

    const string_ext<char>& path() const { return path_; }

private:
    string_ext<char> path_;
};

// A folder under the user's cache folder, where the system keeps what it
// makes for the user and can make again; with create, created with its
// parents when missing, readable by the user alone. The path ends in '/'; it
// is empty when the folder cannot be found or created, and reason() then
// names the folder and the system's reason.
class OsiCachePath {
public:
    OsiCachePath(const char* subfolder, bool create);
    virtual ~OsiCachePath() = default;

    const string_ext<char>& path() const { return path_; }
    const string_ext<char>& reason() const { return reason_; }

private:
    string_ext<char> path_;
    string_ext<char> reason_;
};
