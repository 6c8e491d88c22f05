#include "accounts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>

namespace {

// Room for one entry's texts; grown while the system answers that an entry
// does not fit (a group that lists many members).
constexpr std::size_t FirstBufferBytes = 16 * 1024;
constexpr std::size_t LastBufferBytes = 16 * 1024 * 1024;

// Calls lookup(buffer, size) with a buffer that grows while it answers
// ERANGE; answers what lookup last answered.
template <typename Lookup> int withRoom(std::vector<char>& buffer, const Lookup& lookup)
{
    if (buffer.empty())
        buffer.resize(FirstBufferBytes);
    int error;
    while ((error = lookup(buffer.data(), buffer.size())) == ERANGE && buffer.size() < LastBufferBytes)
        buffer.resize(buffer.size() * 2);
    return error;
}

// The account that lookup(entry, room, size, found) finds (a getpw*_r
// call); false with failed false when there is none, false with failed true
// when the database could not be read.
template <typename Lookup>
bool accountFound(const Lookup& lookup, OsiAccounts::User& user, std::string* home, bool& failed)
{
    std::vector<char> buffer;
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = withRoom(buffer, [&](char* room, std::size_t size) { return lookup(entry, room, size, found); });
    failed = error != 0 && error != ENOENT && error != ESRCH;
    if (!found)
        return false;
    user = {found->pw_uid, found->pw_gid, found->pw_name};
    if (home)
        *home = found->pw_dir ? found->pw_dir : "";
    return true;
}

bool accountNamed(const std::string& name, OsiAccounts::User& user, std::string* home, bool& failed)
{
    return accountFound(
        [&](struct passwd& entry, char* room, std::size_t size, struct passwd*& found) {
            return ::getpwnam_r(name.c_str(), &entry, room, size, &found);
        },
        user, home, failed);
}

bool accountNumbered(uid_t uid, OsiAccounts::User& user, bool& failed)
{
    return accountFound(
        [&](struct passwd& entry, char* room, std::size_t size, struct passwd*& found) {
            return ::getpwuid_r(uid, &entry, room, size, &found);
        },
        user, nullptr, failed);
}

// Where the name service is told which sources it reads, a line each
// ("passwd: files systemd"); a database without a line, or a system without
// the file, reads the files alone.
constexpr const char* NameServiceSwitch = "/etc/nsswitch.conf";

// The blanks of the name service's file, as the C library tells them (its
// isspace in the C locale).
bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The databases the C library reads a line of the file for; a line that
// names another is no line of its.
bool nameServiceDatabase(const std::string& name)
{
    static const char* const databases[] = {
        "aliases",    "ethers",   "group",     "group_compat", "gshadow",  "hosts",
        "initgroups", "netgroup", "networks",  "passwd",       "passwd_compat", "protocols",
        "publickey",  "rpc",      "services",  "shadow",       "shadow_compat"};
    return std::any_of(std::begin(databases), std::end(databases),
                       [&](const char* database) { return name == database; });
}

// Whether the word of line from at to end is one of names, in any case.
bool wordAmong(const std::string& line, std::size_t at, std::size_t end, std::initializer_list<const char*> names)
{
    return std::any_of(names.begin(), names.end(), [&](const char* name) {
        return std::strlen(name) == end - at && ::strncasecmp(line.c_str() + at, name, end - at) == 0;
    });
}

// Reads the action list ("[NOTFOUND=return]", "[ !UNAVAIL = continue
// SUCCESS=merge ]") that begins at line[at]; the position after its ']', or
// npos where it is of a form the C library refuses.
std::size_t afterActions(const std::string& line, std::size_t at)
{
    const auto skipBlanks = [&] {
        while (at < line.size() && blank(line[at]))
            ++at;
    };
    const auto wordEnd = [&] {
        std::size_t end = at;
        while (end < line.size() && !blank(line[end]) && line[end] != '=' && line[end] != ']')
            ++end;
        return end;
    };
    ++at;
    skipBlanks();
    do {
        if (at < line.size() && line[at] == '!')
            ++at;
        std::size_t end = wordEnd();
        if (!wordAmong(line, at, end, {"SUCCESS", "UNAVAIL", "NOTFOUND", "TRYAGAIN"}))
            return std::string::npos;
        at = end;
        skipBlanks();
        if (at >= line.size() || line[at] != '=')
            return std::string::npos;
        ++at;
        skipBlanks();
        end = wordEnd();
        if (!wordAmong(line, at, end, {"RETURN", "CONTINUE", "MERGE"}))
            return std::string::npos;
        at = end;
        skipBlanks();
    } while (at < line.size() && line[at] != ']');
    return at < line.size() ? at + 1 : std::string::npos;
}

// The sources the name service reads for each database the file names, read
// as the C library reads it: of the lines that name one database, the last
// counts (one that names no source reads none). A line is its database's
// name, ended by a blank or a colon, then any blanks and colons ("passwd:files",
// "passwd : files", "passwd files"), then the sources, each a word ended by
// a blank or by the '[' of an action list, after which the next source may
// follow at once ("files [UNAVAIL=return]sss"). A '#' begins no comment
// within a line: "files # sss" reads a source "#" and sss. Where the library
// stops reading a line at an action list that follows another (or begins
// it), what follows is read all the same; where it leaves out a last line
// that has no line end, that line's sources are read beside those of the
// line before, as a later library may read it. False where
// a line of a database holds an action list of a form the library refuses:
// it then reads no database at all.
bool readSources(const std::string& text, std::map<std::string, std::vector<std::string>>& sources)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The library's line ends at its line end, or at a NUL within it;
        // a last line without its line end is taken beside the line before.
        const bool ended = !lines.eof();
        const std::size_t nul = line.find('\0');
        line = nul == std::string::npos ? line + "\n" : line.substr(0, nul);
        std::size_t at = 0;
        const auto skipBlanks = [&] {
            while (at < line.size() && blank(line[at]))
                ++at;
        };
        skipBlanks();
        const std::size_t start = at;
        while (at < line.size() && !blank(line[at]) && line[at] != ':')
            ++at;
        if (at == start || at == line.size())
            continue;
        const std::string database = line.substr(start, at - start);
        while (at < line.size() && (blank(line[at]) || line[at] == ':'))
            ++at;
        if (!nameServiceDatabase(database))
            continue;
        std::vector<std::string> read;
        for (skipBlanks(); at < line.size(); skipBlanks()) {
            if (line[at] != '[') {
                const std::size_t source = at;
                while (at < line.size() && !blank(line[at]) && line[at] != '[')
                    ++at;
                read.push_back(line.substr(source, at - source));
                skipBlanks();
            }
            if (at < line.size() && line[at] == '[' && (at = afterActions(line, at)) == std::string::npos)
                return false;
        }
        std::vector<std::string>& kept = sources[database];
        if (ended)
            kept = read;
        else
            kept.insert(kept.end(), read.begin(), read.end());
    }
    return true;
}

// The folders systemd's source reads its own records from (its drop-ins:
// NAME.user, UID.user, NAME.group, GID.group, USER:GROUP.membership), as
// systemd's user database names them; /lib/userdb is /usr/lib/userdb where
// /lib is a link to it.
constexpr const char* UserRecordFolders[] = {"/etc/userdb",           "/run/userdb",      "/run/host/userdb",
                                             "/usr/local/lib/userdb", "/usr/lib/userdb", "/lib/userdb"};

// Where the services that answer for systemd's source are found, a socket
// each, named as the service.
constexpr const char* UserRecordServices = "/run/systemd/userdb";

// The names of the entries of folder, in order; none where it cannot be
// read (or is not there).
std::vector<std::string> entriesOf(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* entries = ::opendir(folder.c_str());
    if (!entries)
        return names;
    while (const struct dirent* entry = ::readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(entries);
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the service of systemd's user database named service lists, when
// walked through, all it answers a lookup for that may put an account in a
// group the database holds. The name service's source asks neither the
// multiplexer nor the bridge back to the name service; the drop-in service
// reads the folders of records; the service manager's dynamic users each
// have an account and a group of their own, of a number no group held when
// it was given, and list no members; the machine manager's container
// accounts have nobody's group and list no members, though they are not
// listed; the home manager lists all its accounts and their groups.
// Another service may answer lookups and list nothing, as a directory
// server may.
bool serviceListsWhatCounts(const std::string& service)
{
    return service == "io.systemd.Multiplexer" || service == "io.systemd.NameServiceSwitch"
           || service == "io.systemd.DropIn" || service == "io.systemd.DynamicUser"
           || service == "io.systemd.Machine" || service == "io.systemd.Home";
}

// Whether a service of systemd's user database is there whose answers
// change while it runs with no file changing that a kept answer watches:
// the home manager's accounts are made and given groups through it.
bool serviceChangesUnwatched()
{
    const std::vector<std::string> services = entriesOf(UserRecordServices);
    return std::find(services.begin(), services.end(), "io.systemd.Home") != services.end();
}

// Whether name is a record of the folders of systemd's records named after
// what it holds (NAME.user or NAME.group, not UID.user or GID.group): its
// stem, and its kind.
bool namedRecord(const std::string& name, std::string& kind)
{
    for (const char* suffix : {".user", ".group"}) {
        const std::size_t size = std::strlen(suffix);
        if (name.size() > size && name.compare(name.size() - size, size, suffix) == 0) {
            kind = suffix;
            const std::string stem = name.substr(0, name.size() - size);
            return !std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
        }
    }
    return false;
}

// Whether a walk through systemd's records in folder lists each one a
// lookup finds: the walk lists the records under their numbers (UID.user,
// GID.group), while a lookup by name reads NAME.user or NAME.group, so each
// of those must be the very file of a record under a number beside it (as
// systemd's tools make it, a link to it).
bool recordsListed(const std::string& folder)
{
    const std::vector<std::string> names = entriesOf(folder);
    for (const std::string& name : names) {
        std::string kind;
        struct stat record {};
        if (!namedRecord(name, kind) || ::stat((folder + "/" + name).c_str(), &record) != 0)
            continue;
        const bool numbered = std::any_of(names.begin(), names.end(), [&](const std::string& other) {
            std::string otherKind;
            struct stat twin {};
            return other.size() > kind.size() && other.compare(other.size() - kind.size(), kind.size(), kind) == 0
                   && !namedRecord(other, otherKind) && ::stat((folder + "/" + other).c_str(), &twin) == 0
                   && twin.st_dev == record.st_dev && twin.st_ino == record.st_ino;
        });
        if (!numbered)
            return false;
    }
    return true;
}

// Whether systemd's source lists, when walked through, every account and
// group it answers a lookup for.
bool systemdListsEveryEntry()
{
    const std::vector<std::string> services = entriesOf(UserRecordServices);
    return std::all_of(services.begin(), services.end(), serviceListsWhatCounts)
           && std::all_of(std::begin(UserRecordFolders), std::end(UserRecordFolders),
                          [](const char* folder) { return recordsListed(folder); });
}

// Whether each source the name service reads for accounts, groups and the
// groups an account has at login (initgroups; the group's sources where the
// file names none) lists every entry it holds when walked through: the files;
// systemd's own users and groups, where each of its records and services
// lists what it answers; compat (the files with the old notation for
// another source's entries, which are then walked too) where that other
// source is the files, or the NIS maps the library reads where the file
// names none (passwd_compat, group_compat), which list every entry. A
// directory server (ldap, sss, winbind) may list only part, or nothing, of
// what it answers one lookup for.
bool everySourceWalkedWhole(const std::string& text)
{
    std::map<std::string, std::vector<std::string>> sources;
    if (!readSources(text, sources))
        return false;
    const auto compatWhole = [&](const char* compat) {
        const auto read = sources.find(compat);
        return read == sources.end() || std::all_of(read->second.begin(), read->second.end(), [](const std::string& source) {
                   return source == "files" || source == "nis";
               });
    };
    const auto listsEveryEntry = [&](const std::string& source, const char* compat) {
        if (source == "systemd")
            return systemdListsEveryEntry();
        return source == "files" || (source == "compat" && compatWhole(compat));
    };
    const std::pair<const char*, const char*> databases[] = {
        {"passwd", "passwd_compat"}, {"group", "group_compat"}, {"initgroups", "group_compat"}};
    for (const auto& database : databases) {
        const char* compat = database.second;
        const auto read = sources.find(database.first);
        if (read != sources.end()
            && !std::all_of(read->second.begin(), read->second.end(),
                            [&](const std::string& source) { return listsEveryEntry(source, compat); }))
            return false;
    }
    return true;
}

// Whether the accounts and groups the name service answers can be walked
// through whole.
bool databaseWalkedWhole()
{
    std::ifstream file(NameServiceSwitch);
    if (!file.is_open()) {
        struct stat status {};
        return ::stat(NameServiceSwitch, &status) != 0 && errno == ENOENT;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return everySourceWalkedWhole(text.str());
}

// A walk through the database is one per process: the system keeps where
// it is in one place.
std::mutex walking;

// Walks through every entry of a database, from start() to end(), calling
// take with each that next (a get*ent_r call) gives; false where the walk
// did not reach the end.
template <typename Entry, typename Take>
bool walkThrough(void (*start)(), void (*end)(), int (*next)(Entry*, char*, std::size_t, Entry**), const Take& take)
{
    std::vector<char> buffer(FirstBufferBytes);
    Entry entry {};
    Entry* found = nullptr;
    int error = 0;
    start();
    for (;;) {
        error = next(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < LastBufferBytes) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found)
            break;
        take(*found);
    }
    end();
    return error == 0 || error == ENOENT;
}

// The group entry found, with the names it lists.
OsiAccounts::Group groupOf(const struct group& found)
{
    OsiAccounts::Group listed{found.gr_gid, found.gr_name ? found.gr_name : "", {}};
    for (char** member = found.gr_mem; member && *member; ++member)
        listed.members.push_back(*member);
    return listed;
}

// Adds the entries of group's number that accounts does not hold yet: each
// line of it counts, also one that repeats another's name with other
// members; false where the walk did not reach the end.
bool addGroupEntries(gid_t group, OsiAccounts& accounts)
{
    return walkThrough<struct group>(::setgrent, ::endgrent, ::getgrent_r, [&](const struct group& found) {
        if (found.gr_gid != group)
            return;
        const OsiAccounts::Group listed = groupOf(found);
        const bool known = std::any_of(accounts.groups.begin(), accounts.groups.end(),
                                       [&](const OsiAccounts::Group& entry) {
                                           return entry.name == listed.name && entry.members == listed.members;
                                       });
        if (!known)
            accounts.groups.push_back(listed);
    });
}

// Whether one of the group entries of accounts lists name.
bool listed(const OsiAccounts& accounts, const char* name)
{
    return std::any_of(accounts.groups.begin(), accounts.groups.end(), [&](const OsiAccounts::Group& entry) {
        return std::find(entry.members.begin(), entry.members.end(), name) != entry.members.end();
    });
}

// Adds the accounts that accounts does not hold yet (by number and name)
// whose primary group is group or whose name an entry of accounts' groups
// lists: every line of that name, whatever its number; false where the walk
// did not reach the end.
bool addAccountsOfGroup(gid_t group, OsiAccounts& accounts)
{
    return walkThrough<struct passwd>(::setpwent, ::endpwent, ::getpwent_r, [&](const struct passwd& found) {
        const std::string name = found.pw_name ? found.pw_name : "";
        const bool known = std::any_of(accounts.users.begin(), accounts.users.end(),
                                       [&](const OsiAccounts::User& user) {
                                           return user.uid == found.pw_uid && user.name == name;
                                       });
        if (!known && (found.pw_gid == group || listed(accounts, name.c_str())))
            accounts.users.push_back({found.pw_uid, found.pw_gid, name});
    });
}

// Adds the account of each name the groups list that no account accounts
// holds bears (one lookup finds the first of that name; a walk, every one);
// false where one could not be looked up.
bool addListedAccounts(OsiAccounts& accounts)
{
    bool read = true;
    std::vector<std::string> names;
    for (const OsiAccounts::Group& entry : accounts.groups)
        names.insert(names.end(), entry.members.begin(), entry.members.end());
    for (const std::string& name : names) {
        const bool known = std::any_of(accounts.users.begin(), accounts.users.end(),
                                       [&](const OsiAccounts::User& user) { return user.name == name; });
        OsiAccounts::User user;
        bool failed = false;
        if (known)
            continue;
        if (accountNamed(name, user, nullptr, failed))
            accounts.users.push_back(user);
        else if (failed)
            read = false;
    }
    return read;
}

// The entries OsiAccountsOfGroup tells, read from the database; failed set
// where some of it could not be read (rather than not walked through).
OsiAccounts accountsRead(gid_t group, const std::vector<uid_t>& users, bool& failed)
{
    OsiAccounts accounts;
    for (const uid_t uid : users) {
        OsiAccounts::User user;
        bool notRead = false;
        if (accountNumbered(uid, user, notRead))
            accounts.users.push_back(user);
        failed = failed || notRead;
    }
    std::vector<char> buffer;
    struct group entry {};
    struct group* found = nullptr;
    const int error = withRoom(buffer, [&](char* room, std::size_t size) {
        return ::getgrgid_r(group, &entry, room, size, &found);
    });
    failed = failed || (error != 0 && error != ENOENT && error != ESRCH);
    if (found)
        accounts.groups.push_back(groupOf(*found));
    // Who else has the group, by their primary group, by another entry of
    // its number or by another account of a name it lists, only a walk
    // through every group and account tells.
    if (!databaseWalkedWhole()) {
        accounts.complete = false;
    } else {
        const std::lock_guard<std::mutex> one(walking);
        if (!addGroupEntries(group, accounts) || !addAccountsOfGroup(group, accounts))
            failed = true;
    }
    if (!addListedAccounts(accounts))
        failed = true;
    accounts.complete = accounts.complete && !failed;
    return accounts;
}

// What a file the database is read from is now: which file (device and
// inode), its size, and when it and its status last changed, to the
// nanosecond; where it cannot be looked at, why.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
    int error = 0;

    explicit FileState(const char* path)
    {
        struct stat status {};
        if (::stat(path, &status) != 0) {
            error = errno;
            return;
        }
        device = status.st_dev;
        inode = status.st_ino;
        size = status.st_size;
        modified = status.st_mtim;
        changed = status.st_ctim;
    }
    bool operator==(const FileState& other) const
    {
        return device == other.device && inode == other.inode && size == other.size
               && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
               && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec
               && error == other.error;
    }
};

// The files the accounts, the groups and the name service's sources are
// read from, as they are now: the files, the name service's file, each
// folder of systemd's records and each record in it (a record added,
// removed, renamed or written over in place), and the folder of the
// services that answer for systemd's source (one started or stopped).
std::vector<FileState> databaseFilesNow()
{
    std::vector<FileState> files{FileState("/etc/passwd"), FileState("/etc/group"), FileState(NameServiceSwitch),
                                 FileState(UserRecordServices)};
    for (const char* folder : UserRecordFolders) {
        files.emplace_back(folder);
        for (const std::string& name : entriesOf(folder))
            files.emplace_back((std::string(folder) + "/" + name).c_str());
    }
    return files;
}

// The answers told while the files were as toldFor holds, each kept until
// they change: a walk through the whole database is made once per group
// (and accounts asked for), not at every check of a folder.
struct Told {
    gid_t group;
    std::vector<uid_t> users;
    OsiAccounts accounts;
};
std::mutex keeping;
std::vector<FileState> toldFor;
std::vector<Told> told;

} // namespace

OsiAccounts OsiAccountsOfGroup(gid_t group, const std::vector<uid_t>& users)
{
    // The files are looked at before they are read: one changed meanwhile
    // differs from what the answer is kept for, and is read again next time.
    const std::vector<FileState> files = databaseFilesNow();
    {
        const std::lock_guard<std::mutex> one(keeping);
        if (files == toldFor) {
            for (const Told& kept : told) {
                if (kept.group == group && kept.users == users)
                    return kept.accounts;
            }
        }
    }
    bool failed = false;
    OsiAccounts accounts = accountsRead(group, users, failed);
    // A database that could not be read may be read the next time; one
    // that may change unwatched is read each time.
    if (!failed && !serviceChangesUnwatched()) {
        const std::lock_guard<std::mutex> one(keeping);
        if (files != toldFor) {
            told.clear();
            toldFor = files;
        }
        told.push_back({group, users, accounts});
    }
    return accounts;
}

bool OsiHomeOfAccount(const std::string& name, std::string& home)
{
    OsiAccounts::User user;
    bool failed = false;
    return accountNamed(name, user, &home, failed);
}
