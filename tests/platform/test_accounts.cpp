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
#include <utility>
#include <vector>
#include <sys/mount.h>
#include <sys/stat.h>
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

// The tests that give a child a database of its own: run as root only (a
// mount namespace), each with a folder for the database's files and, for
// those that need no other, alice and carol, each in a private group of
// their own, beside root.
class OwnAccountDatabase : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a database of the test's own needs root (a mount namespace)";
    }

    qmtest::TempFolder folder{"qmaccounts"};
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\nalice:x:5001:5001::/home/alice:/bin/sh\n"
                               "carol:x:5003:5003::/home/carol:/bin/sh\n";
    const std::string group = "root:x:0:\nalice:x:5001:\ncarol:x:5003:\n";
};

// Those whose sources include the test's own name service source.
class OwnNameServiceSource : public OwnAccountDatabase {
protected:
    void SetUp() override
    {
        OwnAccountDatabase::SetUp();
        if (!IsSkipped() && !::dlopen(QM_TEST_NSS_MODULE, RTLD_NOW | RTLD_GLOBAL))
            GTEST_SKIP() << "the test's name service source cannot be loaded: " << ::dlerror();
    }
};

// An account alice with her private group: alone, with a second account
// whose primary group it is (useradd -g alice bob), with a second entry of
// its number that lists another account (groupadd -o -g), or one that lists
// only her; each as the name service's files list them, and the same where
// it also reads a source that may not list all it holds (a directory
// server), where who else has the group is not known. Run as root, each in
// a child with a database of its own.
TEST_F(OwnAccountDatabase, WhoHasAPrivateGroupAsTheDatabaseListsThem)
{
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
TEST_F(OwnAccountDatabase, AnAnswerFollowsEachChangeOfTheDatabasesFiles)
{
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
TEST_F(OwnNameServiceSource, TheNameServicesSourcesAsTheCLibraryReadsThem)
{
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

// What work answers where systemd's records and services are the test's
// own: a fresh /run (in the child's mount namespace, as withDatabase makes
// it) holding the folder of records /run/userdb with the entries given (a
// text each, or "->" and the name a link points to) and the folder of
// services /run/systemd/userdb with an entry named as each service; "!" and
// why where that cannot be done.
std::string withSystemdRecords(const std::vector<std::pair<std::string, std::string>>& records,
                               const std::vector<std::string>& services, const std::function<std::string()>& work)
{
    if (::mount("qmtest", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/userdb", 0755) != 0
        || ::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/userdb", 0755) != 0)
        return "!cannot make a /run of the test's own";
    for (const auto& [name, text] : records) {
        const std::string path = "/run/userdb/" + name;
        if (text.rfind("->", 0) == 0 ? ::symlink(text.substr(2).c_str(), path.c_str()) != 0
                                     : (qmtest::writeBytes(path, qmtest::Bytes(text.begin(), text.end())), false))
            return "!cannot make " + path;
    }
    for (const std::string& service : services)
        qmtest::writeBytes("/run/systemd/userdb/" + service, {});
    return work();
}

// The sources each verdict counts, a case each: the ordinary set-ups are
// walked whole (the files; Debian's files and systemd; compat over plain
// files, its other source named or left to the library), and a source that
// may answer for an account it does not list is not. The test's source
// qmtest answers for dave (primary group alice's) and carol's group of
// alice's number, and lists nothing: compat reads it for the "+" lines of
// the files where the file names it for compat's entries. systemd answers a
// lookup of a record under its name (bob.user, primary group alice's) that
// a walk lists only through a record under its number, and asks the
// services in its folder, one of which may list nothing. Where the
// library reaches such an account, alice's group is not hers alone and the
// verdict must not be complete.
TEST_F(OwnNameServiceSource, TheSourcesEachVerdictCounts)
{
    const std::string systemd = "passwd: files systemd\ngroup: files systemd\n";
    const std::string bob = R"({"userName":"bob","uid":5002,"gid":5001})";
    const std::string alone = "complete u5001:5001:alice u0:0:root g5001:alice:";
    const std::string notKnown = "not complete u5001:5001:alice u0:0:root g5001:alice: (reached)";
    const struct {
        const char* name;
        std::string sources;
        std::string more; // lines added at the end of both files
        std::vector<std::pair<std::string, std::string>> records;
        std::vector<std::string> services;
        std::string told;
    } cases[] = {
        {"the files", "passwd: files\ngroup: files\n", "", {}, {}, alone},
        {"the files and systemd", systemd, "", {}, {}, alone},
        {"compat, its other source left to the library", "passwd: compat\ngroup: compat\n", "", {}, {},
         alone},
        {"compat over the files", "passwd: compat\ngroup: compat\npasswd_compat: files\ngroup_compat: files\n", "",
         {}, {}, alone},
        {"compat over a source that lists nothing, for accounts",
         "passwd: compat\ngroup: files\npasswd_compat: qmtest\n", "+\n", {}, {}, notKnown},
        {"compat over a source that lists nothing, for groups",
         "passwd: files\ngroup: compat\ngroup_compat: qmtest\n", "+\n", {}, {}, notKnown},
        {"a source that lists nothing", "passwd: files qmtest\ngroup: files\n", "", {}, {}, notKnown},
        {"systemd's record under its name and its number", systemd, "", {{"bob.user", bob}, {"5002.user", "->bob.user"}},
         {}, "complete u5001:5001:alice u0:0:root u5002:5001:bob g5001:alice:"},
        {"systemd's record under its name alone", systemd, "", {{"bob.user", bob}}, {}, notKnown},
        {"systemd's record under its name beside another's number", systemd, "",
         {{"bob.user", bob}, {"5009.user", bob}}, {}, notKnown},
        {"systemd's own services", systemd, "", {}, {"io.systemd.DynamicUser", "io.systemd.Multiplexer"},
         alone},
        {"a service of systemd's database of another's", systemd, "", {}, {"com.example.Directory"},
         "not complete u5001:5001:alice u0:0:root g5001:alice:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = withDatabase(folder.dir(), passwd + c.more, group + c.more, c.sources, [&] {
            return withSystemdRecords(c.records, c.services, [] {
                gid_t groups[64];
                int count = 64;
                ::getgrouplist("carol", 5003, groups, &count);
                const bool reached = ::getpwnam("dave") || ::getpwnam("bob")
                                     || std::count(groups, groups + std::clamp(count, 0, 64), gid_t(5001)) != 0;
                const std::string told = ::told(5001, {5001, 0});
                // The users asked for come first, then those the walk finds;
                // an account beyond the walk's reach is shown reached.
                return told + (reached && told.find("u5002") == std::string::npos ? " (reached)" : "");
            });
        });
        if (answer.rfind("!no mount namespace", 0) == 0)
            GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_EQ(answer, c.told);
        EXPECT_FALSE(answer.rfind("complete", 0) == 0 && answer.find("(reached)") != std::string::npos)
            << "an account beyond the walk's reach may write in alice's folder";
    }
}

// A kept answer follows systemd's records: an account put in alice's group
// by a record added while the program runs is seen by the next question,
// and so is that record written over in place with another group.
TEST_F(OwnAccountDatabase, AnAnswerFollowsEachChangeOfSystemdsRecords)
{
    const std::string answer = withDatabase(folder.dir(), passwd, group, "passwd: files systemd\ngroup: files systemd\n", [&] {
        return withSystemdRecords({}, {}, [] {
            const auto record = [](const std::string& text) {
                qmtest::writeBytes("/run/userdb/bob.user", qmtest::Bytes(text.begin(), text.end()));
            };
            std::string answers = told(5001, {5001, 0}) + " | ";
            record(R"({"userName":"bob","uid":5002,"gid":5001})");
            if (::symlink("bob.user", "/run/userdb/5002.user") != 0)
                return std::string("!cannot link");
            answers += told(5001, {5001, 0}) + " | ";
            struct stat before {};
            ::stat("/run/userdb/bob.user", &before);
            record(R"({"userName":"bob", "uid":5002, "gid":5003})");
            struct stat after {};
            ::stat("/run/userdb/bob.user", &after);
            if (before.st_ino != after.st_ino)
                return std::string("!not written in place");
            return answers + told(5001, {5001, 0});
        });
    });
    if (answer.rfind("!no mount namespace", 0) == 0)
        GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(answer, "complete u5001:5001:alice u0:0:root g5001:alice: | "
                      "complete u5001:5001:alice u0:0:root u5002:5001:bob g5001:alice: | "
                      "complete u5001:5001:alice u0:0:root g5001:alice:");
}

} // namespace
