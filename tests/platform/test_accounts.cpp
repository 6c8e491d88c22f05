// Who a group lets in and where an account lives, as the system's account
// database tells: every account whose primary group it is and the accounts
// it lists as members; nothing for a group number nobody has.
#include <gtest/gtest.h>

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

    const OsiAccounts mine = OsiAccountsOfGroup(gid);
    EXPECT_TRUE(mine.complete);
    bool found = false;
    for (const OsiAccounts::User& user : mine.users)
        found = found || (user.uid == uid && user.group == gid && user.name == name);
    EXPECT_TRUE(found) << "this user, whose primary group it is";
    ASSERT_LE(mine.groups.size(), 1u);
    if (!mine.groups.empty()) {
        EXPECT_EQ(mine.groups[0].gid, gid);
    }

    // A number no group has and no account's primary group is.
    const OsiAccounts nobody = OsiAccountsOfGroup(qmtest::unusedAccountNumber());
    EXPECT_TRUE(nobody.complete);
    EXPECT_TRUE(nobody.users.empty());
    EXPECT_TRUE(nobody.groups.empty());

    std::string foundHome;
    ASSERT_TRUE(OsiHomeOfAccount(name, foundHome));
    EXPECT_EQ(foundHome, home);
    EXPECT_FALSE(OsiHomeOfAccount("qm-no-such-account", foundHome));
}

} // namespace
