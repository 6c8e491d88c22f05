#include "accounts.h"

#include <cerrno>
#include <mutex>

#include <grp.h>
#include <pwd.h>

namespace {

// Room for one entry's texts; grown while the system answers that an entry
// does not fit (a group that lists many members).
constexpr std::size_t FirstBufferBytes = 16 * 1024;
constexpr std::size_t LastBufferBytes = 16 * 1024 * 1024;

// The account database's list of accounts is one stream for the whole
// process: one reader at a time walks it.
std::mutex& accountListLock()
{
    static std::mutex lock;
    return lock;
}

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

// The accounts whose primary group is group, added to accounts; false when
// the list could not be read to its end.
bool addPrimaryMembers(gid_t group, OsiAccounts& accounts)
{
    const std::lock_guard<std::mutex> hold(accountListLock());
    std::vector<char> buffer;
    ::setpwent();
    int error = 0;
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        error = withRoom(buffer, [&](char* room, std::size_t size) {
            return ::getpwent_r(&entry, room, size, &found);
        });
        if (error != 0 || !found)
            break;
        if (found->pw_gid == group)
            accounts.users.push_back({found->pw_uid, found->pw_gid, found->pw_name});
    }
    ::endpwent();
    return error == 0 || error == ENOENT;
}

// The account named name; false with found false when there is none, false
// with found true when the database could not be read.
bool accountNamed(const std::string& name, OsiAccounts::User& user, std::string* home, bool& failed)
{
    std::vector<char> buffer;
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = withRoom(buffer, [&](char* room, std::size_t size) {
        return ::getpwnam_r(name.c_str(), &entry, room, size, &found);
    });
    failed = error != 0 && error != ENOENT && error != ESRCH;
    if (!found)
        return false;
    user = {found->pw_uid, found->pw_gid, found->pw_name};
    if (home)
        *home = found->pw_dir ? found->pw_dir : "";
    return true;
}

} // namespace

OsiAccounts OsiAccountsOfGroup(gid_t group)
{
    OsiAccounts accounts;
    accounts.complete = addPrimaryMembers(group, accounts);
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
