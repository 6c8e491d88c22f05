#include "accounts.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include <grp.h>
#include <pwd.h>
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

// The sources that list every entry they hold when walked through: the
// files (compat: the files with the old notation for a directory's entries,
// which are then walked too) and systemd's own users and groups. A directory
// server (ldap, sss, winbind) may list only part, or nothing, of what it
// answers one lookup for.
bool listsEveryEntry(const std::string& source)
{
    return source == "files" || source == "compat" || source == "systemd";
}

// Whether each source of database (passwd, group) lists every entry it holds.
bool walkedWhole(const std::string& text, const std::string& database)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string name;
        if (!(words >> name) || name != database + ":")
            continue;
        for (std::string source; words >> source;) {
            // An action ("[NOTFOUND=return]") is not a source.
            if (source.front() == '[') {
                while (source.back() != ']' && words >> source) {
                }
                continue;
            }
            if (!listsEveryEntry(source))
                return false;
        }
        return true;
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
    return walkedWhole(text.str(), "passwd") && walkedWhole(text.str(), "group");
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

// Adds the accounts whose primary group is group and that accounts does not
// hold yet; false where the walk did not reach the end.
bool addAccountsOfPrimaryGroup(gid_t group, OsiAccounts& accounts)
{
    return walkThrough<struct passwd>(::setpwent, ::endpwent, ::getpwent_r, [&](const struct passwd& found) {
        const bool known = std::any_of(accounts.users.begin(), accounts.users.end(),
                                       [&](const OsiAccounts::User& user) {
                                           return user.uid == found.pw_uid && user.name == found.pw_name;
                                       });
        if (found.pw_gid == group && !known)
            accounts.users.push_back({found.pw_uid, found.pw_gid, found.pw_name});
    });
}

// Adds the entries of group's number that accounts does not hold yet (by
// name), with their members; false where the walk did not reach the end.
bool addGroupEntries(gid_t group, OsiAccounts& accounts)
{
    return walkThrough<struct group>(::setgrent, ::endgrent, ::getgrent_r, [&](const struct group& found) {
        const std::string name = found.gr_name ? found.gr_name : "";
        const bool known = std::any_of(accounts.groups.begin(), accounts.groups.end(),
                                       [&](const OsiAccounts::Group& listed) { return listed.name == name; });
        if (found.gr_gid != group || known)
            return;
        OsiAccounts::Group listed{found.gr_gid, name, {}};
        for (char** member = found.gr_mem; member && *member; ++member)
            listed.members.push_back(*member);
        accounts.groups.push_back(listed);
    });
}

// Adds the account of each name the groups list that accounts does not
// hold yet; false where one could not be looked up.
bool addListedAccounts(OsiAccounts& accounts)
{
    bool read = true;
    std::vector<std::string> names;
    for (const OsiAccounts::Group& listed : accounts.groups)
        names.insert(names.end(), listed.members.begin(), listed.members.end());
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

} // namespace

OsiAccounts OsiAccountsOfGroup(gid_t group, const std::vector<uid_t>& users)
{
    OsiAccounts accounts;
    for (const uid_t uid : users) {
        OsiAccounts::User user;
        bool failed = false;
        if (accountNumbered(uid, user, failed))
            accounts.users.push_back(user);
        else if (failed)
            accounts.complete = false;
    }
    std::vector<char> buffer;
    struct group entry {};
    struct group* found = nullptr;
    const int error = withRoom(buffer, [&](char* room, std::size_t size) {
        return ::getgrgid_r(group, &entry, room, size, &found);
    });
    if (error != 0 && error != ENOENT && error != ESRCH)
        accounts.complete = false;
    if (found) {
        OsiAccounts::Group listed;
        listed.gid = found->gr_gid;
        listed.name = found->gr_name ? found->gr_name : "";
        for (char** member = found->gr_mem; member && *member; ++member)
            listed.members.push_back(*member);
        accounts.groups.push_back(listed);
    }
    // Who else has the group, by their primary group or by another entry of
    // its number, only a walk through every account and group tells.
    if (!databaseWalkedWhole()) {
        accounts.complete = false;
    } else {
        const std::lock_guard<std::mutex> one(walking);
        if (!addAccountsOfPrimaryGroup(group, accounts) || !addGroupEntries(group, accounts))
            accounts.complete = false;
    }
    if (!addListedAccounts(accounts))
        accounts.complete = false;
    return accounts;
}

bool OsiHomeOfAccount(const std::string& name, std::string& home)
{
    OsiAccounts::User user;
    bool failed = false;
    return accountNamed(name, user, &home, failed);
}
