#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qmdemo.h"

namespace {

namespace fs = std::filesystem;

// The settings path under a configuration folder chosen by the test.
class QMSettingsPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qmdemoiniXXXXXX";
        root_ = mkdtemp(pattern);
    }
    void TearDown() override
    {
        unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(root_);
    }
    std::string root_;
};

TEST_F(QMSettingsPathTest, FirstStartCreatesTheFolderOfTheSettingsFile)
{
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    const std::string path = QMPlayerFrame::iniFilePath().c_str();
    EXPECT_EQ(path, root_ + "/config/Quimer/Quimer 3.7/QuimerDemo.ini");
    EXPECT_TRUE(fs::is_directory(root_ + "/config/Quimer/Quimer 3.7"));
}

TEST_F(QMSettingsPathTest, AFolderThatCannotBeMadeLeavesTheBareName)
{
    // A file where the configuration folder should be.
    std::ofstream(root_ + "/blocked") << "x";
    setenv("XDG_CONFIG_HOME", (root_ + "/blocked").c_str(), 1);
    string_ext<char> path;
    QMPlayerFrame::iniFilePath(path);
    EXPECT_STREQ(path.c_str(), "QuimerDemo.ini");
}

} // namespace
