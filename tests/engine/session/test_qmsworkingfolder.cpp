// The folders that keep what is made for an audio file: the one beside it
// where it can be written, else the user's own, named so that two sources
// never share one, and removed again only when this choice made it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qmsworkingfolder.h"
#include "qmtestfiles.h"

namespace {

namespace fs = std::filesystem;

TEST(QMsWorkingFolder, OneOwnFolderPerSourcePath)
{
    qmtest::TempFolder cache("qmswfcache");
    const qmtest::ScopedEnvironment home("XDG_CACHE_HOME", cache.dir());
    const std::string root = cache.dir() + "/Quimer/Working/";
    const std::string a = QMsWorkingFolder::ownFolderFor("/music/a/take 1.wav").c_str();
    EXPECT_EQ(a.rfind(root + "take 1.wav-", 0), 0u) << a;
    EXPECT_EQ(a.size(), root.size() + std::string("take 1.wav-").size() + 16) << "a readable name and a hash";
    EXPECT_NE(QMsWorkingFolder::ownFolderFor("/music/b/take 1.wav").c_str(), a) << "same name, other folder";
    EXPECT_EQ(QMsWorkingFolder::ownFolderFor("/music/./a/../a/take 1.wav").c_str(), a) << "one path, two spellings";
    // A name too long to keep whole is cut, never inside a character.
    std::string longName;
    for (int i = 0; i < 60; ++i)
        longName += "é";
    const std::string cut = QMsWorkingFolder::ownFolderFor(("/music/" + longName + ".wav").c_str()).c_str();
    const std::string leaf = fs::path(cut).filename().string();
    EXPECT_LE(leaf.size(), 96u + 17u);
    EXPECT_EQ(leaf.substr(0, leaf.size() - 17), longName.substr(0, 96));
    EXPECT_TRUE(QMsWorkingFolder::ownFolderFor("").empty());
}

TEST(QMsWorkingFolder, BesideWhereItCanBeWrittenAndRemovedOnlyWhenMadeHere)
{
    qmtest::TempFolder folder("qmswf");
    qmtest::TempFolder cache("qmswfcache");
    const qmtest::ScopedEnvironment home("XDG_CACHE_HOME", cache.dir());
    const std::string audio = folder.path("take.wav");
    const std::string beside = QMsWorkingFolder::besideFor(audio.c_str()).c_str();
    EXPECT_EQ(beside, audio + ".qmc");

    QMsWorkingFolder made;
    ASSERT_TRUE(made.choose(beside.c_str(), audio.c_str()));
    EXPECT_EQ(made.path(), beside);
    EXPECT_TRUE(made.made());
    EXPECT_FALSE(made.own());
    EXPECT_TRUE(fs::is_directory(beside));
    EXPECT_TRUE(fs::is_empty(beside)) << "the file that tried the folder is gone";
    EXPECT_EQ(QMsWorkingFolder::existingFor(audio.c_str()).size(), 1u);

    // Chosen again, the folder is there already: it stays.
    QMsWorkingFolder found;
    ASSERT_TRUE(found.choose(beside.c_str(), audio.c_str()));
    EXPECT_FALSE(found.made());
    found.removeIfMade();
    EXPECT_TRUE(fs::is_directory(beside));
    made.removeIfMade();
    EXPECT_FALSE(fs::exists(beside));

    // A name taken by a file sends the files to the user's own folder.
    qmtest::writeBytes(beside, {1});
    QMsWorkingFolder own;
    ASSERT_TRUE(own.choose(beside.c_str(), audio.c_str()));
    EXPECT_TRUE(own.own());
    EXPECT_EQ(own.path(), QMsWorkingFolder::ownFolderFor(audio.c_str()));
    EXPECT_EQ(QMsWorkingFolder::existingFor(audio.c_str()), std::vector<string_ext<char>>{own.path()});
    own.removeIfMade();
    EXPECT_FALSE(fs::exists(own.path().c_str()));
    EXPECT_EQ(qmtest::readBytes(beside), qmtest::Bytes{1});
}

} // namespace
