#include "accounts.h"

#include <cerrno>

#include <grp.h>
#include <pwd.h>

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
    if (!found)
        return accounts;
    OsiAccounts::Group listed;
    listed.gid = found->gr_gid;
    listed.name = found->gr_name ? found->gr_name : "";
    for (char** member = found->gr_mem; member && *member; ++member)
        listed.members.push_back(*member);
    accounts.groups.push_back(listed);
    for (const std::string& name : listed.members) {
        OsiAccounts::User user;
        bool failed = false;
        if (accountNamed(name, user, nullptr, failed))
            accounts.users.push_back(user);
        else if (failed)
            accounts.complete = false;
    }
    return accounts;
}

bool OsiHomeOfAccount(const std::string& name, std::string& home)
{
    OsiAccounts::User user;
    bool failed = false;
    return accountNamed(name, user, &home, failed);
}
