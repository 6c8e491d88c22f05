// Who a group lets in and where an account lives, as the system's account
// database tells: the group's entries, the accounts they list as members,
// the accounts that have it as their primary group and the accounts asked
// for; nothing for a group number nobody has; and that it cannot tell where
// the name service reads a source that may not list all it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <dlfcn.h>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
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

// What work answers in a child that sees the account database and the name
// service's sources as the texts given (bind mounts over the system's files
// in a mount namespace of its own, which ends with it, so nothing is left
// and no other process sees them); "!" and why where that cannot be done.
std::string withDatabase(const std::string& folder, const std::string& passwd, const std::string& group,
                         const std::string& sources, const std::function<std::string()>& work)
{
    return qmtest::inChildProcess([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("!no mount namespace");
        const std::pair<std::string, std::string> files[] = {
            {"/etc/passwd", passwd}, {"/etc/group", group}, {"/etc/nsswitch.conf", sources}};
        for (const auto& [system, text] : files) {
            const std::string made = folder + "/" + system.substr(system.rfind('/') + 1);
            qmtest::writeBytes(made, qmtest::Bytes(text.begin(), text.end()));
            if (::mount(made.c_str(), system.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return "!cannot bind " + system;
        }
        return work();
    });
}

// The accounts and groups the database tells for group, asked with users,
// as one text: whether complete, then each account (number, primary group,
// name) and each group entry (number, name, members), as they come.
std::string told(gid_t group, const std::vector<uid_t>& users)
{
    const OsiAccounts accounts = OsiAccountsOfGroup(group, users);
    std::string text = accounts.complete ? "complete" : "not complete";
    for (const OsiAccounts::User& user : accounts.users)
        text += " u" + std::to_string(user.uid) + ":" + std::to_string(user.group) + ":" + user.name;
    for (const OsiAccounts::Group& entry : accounts.groups) {
        text += " g" + std::to_string(entry.gid) + ":" + entry.name + ":";
        for (const std::string& member : entry.members)
            text += member + ",";
    }
    return text;
}

// An account alice with her private group: alone, with a second account
// whose primary group it is (useradd -g alice bob), with a second entry of
// its number that lists another account (groupadd -o -g), or one that lists
// only her; each as the name service's files list them, and the same where
// it also reads a source that may not list all it holds (a directory
// server), where who else has the group is not known. Run as root, each in
// a child with a database of its own.
TEST(Accounts, WhoHasAPrivateGroupAsTheDatabaseListsThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a database of the test's own needs root (a mount namespace)";
    qmtest::TempFolder folder("qmaccounts");
    const std::string root = "root:x:0:0:root:/root:/bin/sh\n";
    const std::string alice = "alice:x:5001:5001::/home/alice:/bin/sh\n";
    const std::string bob = "bob:x:5002:5001::/home/bob:/bin/sh\n";
    const std::string carol = "carol:x:5003:5003::/home/carol:/bin/sh\n";
    const std::string groups = "root:x:0:\nalice:x:5001:\ncarol:x:5003:\n";
    const std::string files = "passwd: files systemd\ngroup: files [NOTFOUND=return] systemd\n";
    const struct {
        const char* name;
        std::string passwd;
        std::string group;
        std::string sources;
        std::string told;
    } cases[] = {
        {"her private group alone", root + alice + carol, groups, files,
         "complete u5001:5001:alice u0:0:root g5001:alice:"},
        {"another account's primary group", root + alice + bob + carol, groups, files,
         "complete u5001:5001:alice u0:0:root u5002:5001:bob g5001:alice:"},
        {"a second entry of its number that lists another account", root + alice + carol,
         groups + "band:x:5001:carol\n", files,
         "complete u5001:5001:alice u0:0:root u5003:5003:carol g5001:alice: g5001:band:carol,"},
        {"a second entry of its number that lists only her", root + alice + carol, groups + "band:x:5001:alice\n",
         files, "complete u5001:5001:alice u0:0:root g5001:alice: g5001:band:alice,"},
        {"her private group alone, where accounts also come from a directory", root + alice + carol, groups,
         "passwd: files ldap\ngroup: files\n", "not complete u5001:5001:alice u0:0:root g5001:alice:"},
        {"her private group alone, where groups also come from a directory", root + alice + carol, groups,
         "passwd: compat\ngroup: sss files # a comment\n", "not complete u5001:5001:alice u0:0:root g5001:alice:"},
        // Each line of the group's number counts, and each account of a
        // name it lists: the rule refuses the first and third of these, and
        // lets the second and fourth through.
        {"a second line of her group's name and number that lists another account", root + alice + carol,
         groups + "alice:x:5001:carol\n", files,
         "complete u5001:5001:alice u0:0:root u5003:5003:carol g5001:alice: g5001:alice:carol,"},
        {"her group's line twice", root + alice + carol, groups + "alice:x:5001:\n", files,
         "complete u5001:5001:alice u0:0:root g5001:alice:"},
        {"a second account line of the name her group lists, under another number",
         root + alice + carol + "alice:x:5004:5004::/home/other:/bin/sh\n",
         "root:x:0:\nalice:x:5001:alice\ncarol:x:5003:\n", files,
         "complete u5001:5001:alice u0:0:root u5004:5004:alice g5001:alice:alice,"},
        {"a second account line of her name, where her group lists nobody",
         root + alice + carol + "alice:x:5004:5004::/home/other:/bin/sh\n", groups, files,
         "complete u5001:5001:alice u0:0:root g5001:alice:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = withDatabase(folder.dir(), c.passwd, c.group, c.sources,
                                                [] { return told(5001, {5001, 0}); });
        if (answer.rfind("!no mount namespace", 0) == 0)
            GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_EQ(answer, c.told);
    }
}

// An answer is kept while the database's files stay as they were, and read
// again once one of them changes: a line added to the groups, then a
// directory added to the sources, each seen by the next question in the
// same process.
TEST(Accounts, AnAnswerFollowsEachChangeOfTheDatabasesFiles)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a database of the test's own needs root (a mount namespace)";
    qmtest::TempFolder folder("qmaccounts");
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\nalice:x:5001:5001::/home/alice:/bin/sh\n"
                               "carol:x:5003:5003::/home/carol:/bin/sh\n";
    const std::string group = "root:x:0:\nalice:x:5001:\ncarol:x:5003:\n";
    const std::string files = "passwd: files\ngroup: files\n";
    const std::string answer = withDatabase(folder.dir(), passwd, group, files, [&] {
        const auto change = [&](const char* name, const std::string& text) {
            qmtest::writeBytes(folder.path(name), qmtest::Bytes(text.begin(), text.end()));
        };
        std::string answers = told(5001, {5001, 0}) + " | " + told(5001, {5001, 0});
        change("group", group + "band:x:5001:carol\n");
        answers += " | " + told(5001, {5001, 0});
        change("nsswitch.conf", files + "passwd: files sss\n");
        return answers + " | " + told(5001, {5001, 0});
    });
    if (answer.rfind("!no mount namespace", 0) == 0)
        GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(answer, "complete u5001:5001:alice u0:0:root g5001:alice: | "
                      "complete u5001:5001:alice u0:0:root g5001:alice: | "
                      "complete u5001:5001:alice u0:0:root u5003:5003:carol g5001:alice: g5001:band:carol, | "
                      "not complete u5001:5001:alice u0:0:root g5001:alice:");
}

// Which sources the name service reads, as the C library reads
// /etc/nsswitch.conf, against whether the database is told complete. The
// test's own source qmtest stands in for a directory server: it answers for
// an account dave whose primary group is alice's private group, for a group
// of that number that lists carol, and for carol's groups at login, and
// lists nothing when walked through. Where the library reads it, alice's
// group is not hers alone and the answer must not be complete; where it does
// not, the ordinary files are walked and the answer is. A few forms are read
// more carefully than this library does (a source after an action list it
// stops at, a last line without its line end, a line it refuses), since a
// source it reads only where the files cannot answer, or a later library,
// may reach the directory.
TEST(Accounts, TheNameServicesSourcesAsTheCLibraryReadsThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a database of the test's own needs root (a mount namespace)";
    if (!::dlopen(QM_TEST_NSS_MODULE, RTLD_NOW | RTLD_GLOBAL))
        GTEST_SKIP() << "the test's name service source cannot be loaded: " << ::dlerror();
    qmtest::TempFolder folder("qmaccounts");
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\nalice:x:5001:5001::/home/alice:/bin/sh\n"
                               "carol:x:5003:5003::/home/carol:/bin/sh\n";
    const std::string group = "root:x:0:\nalice:x:5001:\ncarol:x:5003:\n";
    const struct {
        const char* sources;
        bool read;     // whether the library reads the directory
        bool complete; // the verdict
    } cases[] = {
        {"passwd: files systemd\ngroup: files systemd\n", false, true},
        {"passwd:files qmtest\n", true, false},
        {"passwd : files qmtest\n", true, false},
        {"passwd files qmtest\n", true, false},
        {"passwd: files\npasswd: files qmtest\n", true, false},
        {"passwd: files qmtest\npasswd: files\n", false, true},
        {"passwd: files # qmtest\n", true, false},
        {"#passwd: files qmtest\n", false, true},
        {"  passwd:\tfiles qmtest\r\n", true, false},
        {"passwd: files [UNAVAIL=return]qmtest\n", true, false},
        {"passwd: files[ !UNAVAIL = return ]qmtest\n", false, false},
        {"group: files [SUCCESS=merge]qmtest\n", true, false},
        {"group: files qmtest\ninitgroups: files\n", true, false},
        {"initgroups: files qmtest\n", true, false},
        {"initgroups: files\n", false, true},
        {"passwd: files [NOTFOUND=return] qmtest\n", false, false},
        {"passwd: files [NOTFOUND=return] [UNAVAIL=continue] qmtest\n", false, false},
        {"passwd: files qmtest", false, false},
        {"passwd: files qmtest\npasswd: files", true, false},
        {"passwd: files [NOTFOUND]qmtest\n", false, false},
        {"hosts: files [NOTFOUND=again] dns\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sources);
        const std::string answer = withDatabase(folder.dir(), passwd, group, c.sources, [] {
            const bool complete = OsiAccountsOfGroup(5001, {5001, 0}).complete;
            gid_t groups[64];
            int count = 64;
            ::getgrouplist("carol", 5003, groups, &count);
            const bool read = ::getpwnam("dave") || ::getgrnam("qmdir")
                              || std::count(groups, groups + std::clamp(count, 0, 64), gid_t(5001)) != 0;
            return std::string(read ? "read" : "not read") + (complete ? ", complete" : ", not complete");
        });
        if (answer.rfind("!no mount namespace", 0) == 0)
            GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_EQ(answer, std::string(c.read ? "read" : "not read") + (c.complete ? ", complete" : ", not complete"));
        EXPECT_NE(answer, "read, complete") << "the directory's dave may write in alice's folder";
    }
}

} // namespace
