// A file's access list as the file system keeps it: the users and groups it
// names, the mask over them and the file group's own entry, read from real
// lists that setfacl writes; a file without one, and a stored form this
// reader does not know, which is not taken for an empty list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "accesslist.h"
#include "qmtestfiles.h"

namespace {

// The list of the folder at path, read through a descriptor as the checks
// read it.
bool readList(const std::string& path, OsiAccessList& list)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool read = OsiReadAccessList(descriptor, list);
    ::close(descriptor);
    return read;
}

bool setfacl(const std::string& arguments, const std::string& path)
{
    return std::system(("setfacl " + arguments + " '" + path + "' 2>/dev/null").c_str()) == 0;
}

TEST(AccessList, TheEntriesSetfaclWrites)
{
    qmtest::TempFolder root("qmacl");
    const std::string folder = root.path("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    OsiAccessList list;
    ASSERT_TRUE(readList(folder, list));
    EXPECT_FALSE(list.present) << "a folder without a list";

    const uint32_t other = qmtest::unusedAccountNumber();
    if (std::system("command -v setfacl >/dev/null") != 0)
        GTEST_SKIP() << "setfacl is not installed (the acl package)";
    if (!setfacl("-m u:" + std::to_string(other) + ":rwx,g:" + std::to_string(other) + ":r-x", folder))
        GTEST_SKIP() << "the file system of " << folder << " takes no access lists";
    ASSERT_TRUE(readList(folder, list));
    EXPECT_TRUE(list.present);
    EXPECT_EQ(list.owningGroup, 0u);
    EXPECT_EQ(list.mask, 07u) << "the union of the named entries and the group's";
    ASSERT_EQ(list.named.size(), 2u);
    EXPECT_FALSE(list.named[0].group);
    EXPECT_EQ(list.named[0].id, other);
    EXPECT_EQ(list.named[0].permissions, 07u);
    EXPECT_TRUE(list.named[1].group);
    EXPECT_EQ(list.named[1].id, other);
    EXPECT_EQ(list.named[1].permissions, 05u);

    // A list of the mask alone: the group bits of the mode show it, while
    // the group's own entry gives nothing.
    ASSERT_TRUE(setfacl("-b", folder));
    ASSERT_TRUE(setfacl("-m m::rwx", folder));
    ASSERT_TRUE(readList(folder, list));
    EXPECT_TRUE(list.present);
    EXPECT_TRUE(list.named.empty());
    EXPECT_EQ(list.owningGroup, 0u);
    EXPECT_EQ(list.mask, 07u);
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0770u);
}

TEST(AccessList, AStoredFormNotKnownIsNotRead)
{
    // Version 2: the file's owner, group and others' entries, and a mask.
    const std::vector<uint8_t> known = {2, 0, 0, 0, 1, 0, 7, 0, 0xff, 0xff, 0xff, 0xff, 4, 0, 5, 0, 0xff, 0xff, 0xff,
                                        0xff, 0x10, 0, 7, 0, 0xff, 0xff, 0xff, 0xff, 0x20, 0, 0, 0, 0xff, 0xff, 0xff,
                                        0xff};
    OsiAccessList list;
    ASSERT_TRUE(OsiParseAccessList(known.data(), known.size(), list));
    EXPECT_TRUE(list.present);
    EXPECT_EQ(list.owningGroup, 05u);
    EXPECT_EQ(list.mask, 07u);
    EXPECT_TRUE(list.named.empty());

    const struct {
        const char* name;
        std::size_t at; // the byte changed, or the size cut to
        int value;      // -1: the list cut at `at`
    } cases[] = {
        {"another version", 0, 3},
        {"an entry cut short", known.size() - 3, -1},
        {"a tag not known", 4, 0x40},
        {"permissions beyond rwx", 6, 017},
        {"no entry at all", 4, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = known;
        if (c.value < 0)
            bytes.resize(c.at);
        else
            bytes[c.at] = uint8_t(c.value);
        EXPECT_FALSE(OsiParseAccessList(bytes.data(), bytes.size(), list));
    }
}

} // namespace
