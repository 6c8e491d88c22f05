// Who a group lets in and where an account lives, as the system's account
// database tells by one lookup each: the group's entry, the accounts it lists
// as members and the accounts asked for; nothing for a group number nobody
// has.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "accounts.h"
#include "qmtestfiles.h"

namespace {

TEST(Accounts, AGroupsAccountsAndAnAccountsHome)
{
    const struct passwd* me = ::getpwuid(::getuid());
    if (!me)
        GTEST_SKIP() << "this user has no account the database lists";
    const uid_t uid = me->pw_uid;
    const gid_t gid = me->pw_gid;
    const std::string name = me->pw_name;
    const std::string home = me->pw_dir;

    const uint32_t unused = qmtest::unusedAccountNumber();
    const OsiAccounts mine = OsiAccountsOfGroup(gid, {uid, unused});
    EXPECT_TRUE(mine.complete);
    bool found = false;
    for (const OsiAccounts::User& user : mine.users)
        found = found || (user.uid == uid && user.group == gid && user.name == name);
    EXPECT_TRUE(found) << "this user, asked for";
    ASSERT_LE(mine.groups.size(), 1u);
    if (!mine.groups.empty()) {
        EXPECT_EQ(mine.groups[0].gid, gid);
        const struct group* entry = ::getgrgid(gid);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(mine.groups[0].name, entry->gr_name);
    }

    // A number no group, account or account's primary group has.
    const OsiAccounts nobody = OsiAccountsOfGroup(unused, {unused});
    EXPECT_TRUE(nobody.complete);
    EXPECT_TRUE(nobody.users.empty());
    EXPECT_TRUE(nobody.groups.empty());

    std::string foundHome;
    ASSERT_TRUE(OsiHomeOfAccount(name, foundHome));
    EXPECT_EQ(foundHome, home);
    EXPECT_FALSE(OsiHomeOfAccount("qm-no-such-account", foundHome));
}

} // namespace
