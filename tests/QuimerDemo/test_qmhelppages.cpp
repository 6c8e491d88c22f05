#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "qmprogressdlg.h"

namespace {

namespace fs = std::filesystem;

// The dialogs open their pages below the executable's folder, so the pages
// are looked up from the staged programs' folder as the dialogs do.
const std::string ProgramFolder = std::string(QM_STAGE_DIR) + "/bin/";

TEST(QMHelpPages, EveryDialogPageIsStagedAndItsLinksResolve)
{
    const char* pages[] = {
        "../Resources/help/player.html",
        QMProgressDlg::HelpPage,
        "../Resources/help/links/Dialogs~Open_Reference.html",
        "../Resources/help/links/Dialogs~Tasks.html",
        "../Resources/help/links/Dialogs~Driver_Options.html",
        "../Resources/help/links/Dialogs~Equalizer_Options.html",
        "../Resources/help/links/Dialogs~Preferences.html",
    };
    const std::regex reference("(href)=\"([^\"#:]+)\"");
    for (const char* page : pages) {
        fs::path path = fs::path(ProgramFolder + page).lexically_normal();
        ASSERT_TRUE(fs::is_regular_file(path)) << path;
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::string html = text.str();
        EXPECT_NE(html.find("<title>"), std::string::npos) << path;
        for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it) {
            fs::path target = (path.parent_path() / (*it)[2].str()).lexically_normal();
            EXPECT_TRUE(fs::is_regular_file(target)) << path << " links to " << target;
        }
    }
}

// The start page lists the window's keys, the held-key levels among them,
// and says why the gain is greyed out while Dynamics is out.
TEST(QMHelpPages, StartPageListsTheKeysAndTheGainRule)
{
    std::ifstream in(fs::path(ProgramFolder + "../Resources/help/player.html").lexically_normal());
    std::stringstream text;
    text << in.rdbuf();
    const std::string html = text.str();
    for (const char* said : {"<kbd>Tab</kbd>", "<kbd>Shift</kbd>+<kbd>Tab</kbd>", "hold <kbd>V</kbd>, then <kbd>Up</kbd>",
                             "hold <kbd>G</kbd>, then <kbd>Up</kbd>", "<kbd>Page Up</kbd>", "<kbd>Home</kbd>",
                             "<kbd>Left</kbd>", "with Dynamics out the limiter is driven at 0 dB"})
        EXPECT_NE(html.find(said), std::string::npos) << said;
}

}  // namespace
