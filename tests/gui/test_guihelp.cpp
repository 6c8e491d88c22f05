#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "guihelp.h"

namespace {

// A stand-in viewer on PATH that appends its argument, as one line, to a
// record file.
class GuiHelpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "guihelpXXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern + "/";
        record = folder + "opened.txt";
        std::ofstream stub(folder + "xdg-open");
        stub << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record << "'\n";
        stub.close();
        chmod((folder + "xdg-open").c_str(), 0755);
        const char* path = std::getenv("PATH");
        savedPath = path ? path : "";
        setenv("PATH", (folder.substr(0, folder.size() - 1) + ":" + savedPath).c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", savedPath.c_str(), 1);
        std::system(("rm -rf '" + folder + "'").c_str());
    }

    // The lines recorded, sorted, once `count` have arrived (the viewers run
    // detached, so they may finish after help() returned, in any order).
    std::vector<std::string> opened(size_t count)
    {
        std::vector<std::string> lines;
        for (int attempt = 0; attempt < 3000 && lines.size() < count; ++attempt) {
            lines.clear();
            std::ifstream in(record);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            if (lines.size() < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    std::string folder;
    std::string record;
    std::string savedPath;
};

TEST_F(GuiHelpTest, OpensDocumentsAsOneArgumentWithoutAShell)
{
    GuiHelp* help = new GuiHelp("player.html", "/opt/Quimer 3.7/bin/../Resources/help/");
    const char* tricky = "Dialogs~Open; rm -rf $HOME `x` 'q'.html";
    EXPECT_TRUE(help->help(nullptr, true));
    EXPECT_TRUE(help->help(tricky, false));
    EXPECT_TRUE(help->help("ü.html", true));
    std::vector<std::string> lines = opened(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1|/opt/Quimer 3.7/bin/../Resources/help/player.html");
    EXPECT_EQ(lines[1], "1|/opt/Quimer 3.7/bin/../Resources/help/ü.html");
    EXPECT_EQ(lines[2], std::string("1|") + tricky);
    help->removeReference();
}

TEST_F(GuiHelpTest, MenuHelpTakesTheFirstAssociationOrTheDefault)
{
    static const GuiMenuHelpAssociationInfo table[] = {
        {10, "first.html"}, {10, "second.html"}, {20, "other.html"}};
    GuiHelp* help = new GuiHelp("default.html", "/base/");
    help->associateMenuAndHelpId(table, 3);
    help->associateMenuAndHelpId(nullptr, 3);
    EXPECT_TRUE(help->menuHelp(10));
    EXPECT_TRUE(help->menuHelp(30));
    std::vector<std::string> lines = opened(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1|/base/default.html");
    EXPECT_EQ(lines[1], "1|/base/first.html");
    help->removeReference();
}

TEST_F(GuiHelpTest, LongPathsAreCutTo1023Bytes)
{
    GuiHelp* help = new GuiHelp("x", "/");
    EXPECT_TRUE(help->help(std::string(3000, 'a').c_str(), true));
    std::vector<std::string> lines = opened(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "1|/" + std::string(1022, 'a'));
    help->removeReference();
}

// Without a viewer the request fails and says why; nothing is left running.
TEST_F(GuiHelpTest, MissingViewerIsReported)
{
    setenv("PATH", "/nonexistent", 1);
    GuiHelp* help = new GuiHelp("player.html", "/");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(help->help(nullptr, true));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("xdg-open"), std::string::npos) << said;
    help->removeReference();
}

// The intermediate child is reaped at once: no zombie stays behind.
TEST_F(GuiHelpTest, LeavesNoChildToReap)
{
    GuiHelp* help = new GuiHelp("player.html", "/");
    ASSERT_TRUE(help->help(nullptr, true));
    opened(1);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    help->removeReference();
}

TEST(GuiGetAppPath, FolderOfTheRunningExecutable)
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string folder(exe, std::string(exe).rfind('/') + 1);
    EXPECT_EQ(GuiGetAppPath("../lib/").path(), folder + "../lib/");
    EXPECT_EQ(GuiGetAppPath(nullptr).path(), folder);
}

}  // namespace
