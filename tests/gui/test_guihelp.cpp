/*
 * Checks that GuiHelp hands each document to the external viewer found on PATH as one argument,
 * joining relative names to the base folder, choosing menu help from an association table, cutting
 * long paths and reporting a missing viewer. Each expected viewer line is "1|" followed by the
 * argument. GuiHelp objects are released with removeReference rather than deleted.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "guihelp.h"
#include "qmstubviewer.h"

namespace {

// Every test runs with a stand-in viewer on PATH.
class GuiHelpTest : public ::testing::Test {
protected:
    std::vector<std::string> opened(size_t count) const { return viewer.opened(count); }

    QmStubViewer viewer;
};

TEST_F(GuiHelpTest, OpensDocumentsAsOneArgumentWithoutAShell)
{
    // The base path is used as given, spaces and ".." included, with no normalising.
    GuiHelp* help = new GuiHelp("player.html", "/opt/Quimer 3.7/bin/../Resources/help/");
    const char* tricky = "Dialogs~Open; rm -rf $HOME `x` 'q'.html";
    // A null name opens the default document; true joins a name to the base folder and false uses
    // it exactly as it is.
    EXPECT_TRUE(help->help(nullptr, true));
    EXPECT_TRUE(help->help(tricky, false));
    EXPECT_TRUE(help->help("ü.html", true));
    std::vector<std::string> lines = opened(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1|/opt/Quimer 3.7/bin/../Resources/help/player.html");
    EXPECT_EQ(lines[1], "1|/opt/Quimer 3.7/bin/../Resources/help/ü.html");
    // The semicolon, $, backticks and quotes all arrive unchanged inside the one argument, which
    // shows that no shell took part.
    EXPECT_EQ(lines[2], std::string("1|") + tricky);
    help->removeReference();
}

TEST_F(GuiHelpTest, MenuHelpTakesTheFirstAssociationOrTheDefault)
{
    // Id 10 appears twice, and the first entry wins.
    static const GuiMenuHelpAssociationInfo table[] = {
        {10, "first.html"}, {10, "second.html"}, {20, "other.html"}};
    GuiHelp* help = new GuiHelp("default.html", "/base/");
    help->associateMenuAndHelpId(table, 3);
    // A null table is ignored, so the table set before stays in use.
    help->associateMenuAndHelpId(nullptr, 3);
    EXPECT_TRUE(help->menuHelp(10));
    // An id with no entry opens the default document.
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
    // The joined path is cut to 1023 bytes: "/" followed by 1022 letters.
    EXPECT_EQ(lines[0], "1|/" + std::string(1022, 'a'));
    help->removeReference();
}

// Without a viewer the request fails and says why; nothing is left running.
TEST_F(GuiHelpTest, MissingViewerIsReported)
{
    // No viewer can be found on this PATH.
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
    // waitpid answers -1 with ECHILD only when this process has no children at all, so the
    // intermediate process was reaped and the viewer is not a child.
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
    // The folder of the executable keeps its trailing slash.
    std::string folder(exe, std::string(exe).rfind('/') + 1);
    // The relative part is appended exactly as given, with ".." left unresolved.
    EXPECT_EQ(GuiGetAppPath("../lib/").path(), folder + "../lib/");
    EXPECT_EQ(GuiGetAppPath(nullptr).path(), folder);
}

}  // namespace
