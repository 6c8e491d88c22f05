#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>

#include "appsupport.h"
#include "qmtestfiles.h"

namespace {

namespace fs = std::filesystem;

// The music folder as the user's settings name it: the environment first,
// then the line xdg-user-dirs keeps, read as the shell reads it ("$HOME" the
// home folder, quotes and escapes undone, comments and blanks after the
// value, the last line that names a folder); a folder that does not exist,
// or a line that names none, gives none.
TEST(AppSupport, MusicFolderFromTheEnvironmentOrTheUserDirsFile)
{
    qmtest::TempFolder home("appsupportmusic");
    fs::create_directories(home.path("Music"));
    fs::create_directories(home.path("Klänge"));
    fs::create_directories(home.path(".config"));
    fs::create_directories(home.path("My \"Best\" Songs"));
    fs::create_directories(home.path("back\\slash"));
    // A comment too long for a line buffer of 4 KiB, whose tail reads like
    // a line of its own.
    const std::string longComment = "XDG_MUSIC_DIR=\"$HOME/Music\"\n# " + std::string(4093, 'x') +
                                    "XDG_MUSIC_DIR=\"/nonexistent-music\"\n";
    const qmtest::ScopedEnvironment homeVariable("HOME", home.dir());
    const qmtest::ScopedEnvironment config("XDG_CONFIG_HOME", home.path(".config"));
    struct Case {
        const char* what;
        const char* environment; // XDG_MUSIC_DIR; null: unset
        const char* file;        // user-dirs.dirs; null: none
        std::string expected;    // empty: none
    } const cases[] = {
        {"the file's line", nullptr, "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n",
         home.path("Music") + "/"},
        {"a folder that does not exist", nullptr, "XDG_MUSIC_DIR=\"/nonexistent-music\"\n", ""},
        {"a folder of its own name", nullptr, "  XDG_MUSIC_DIR=\"$HOME/Klänge/\"\n", home.path("Klänge") + "/"},
        {"the environment first", "/tmp", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/tmp/"},
        {"a relative name", nullptr, "XDG_MUSIC_DIR=\"Music\"\n", ""},
        {"no file", nullptr, nullptr, ""},
        {"an escaped quote", nullptr, "XDG_MUSIC_DIR=\"$HOME/My \\\"Best\\\" Songs\"\n",
         home.path("My \"Best\" Songs") + "/"},
        {"an escaped backslash", nullptr, "XDG_MUSIC_DIR=\"$HOME/back\\\\slash\"\n", home.path("back\\slash") + "/"},
        {"a tab and a comment after the quote", nullptr, "XDG_MUSIC_DIR=\"$HOME/Music\"\t# mine\n",
         home.path("Music") + "/"},
        {"a long comment after the line", nullptr, longComment.c_str(),
         home.path("Music") + "/"},
        {"braces, no quotes", nullptr, "XDG_MUSIC_DIR=${HOME}/Klänge\n", home.path("Klänge") + "/"},
        {"the last line holds", nullptr, "XDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_MUSIC_DIR=\"$HOME/Klänge\"\n",
         home.path("Klänge") + "/"},
        {"single quotes keep $HOME as it stands", nullptr, "XDG_MUSIC_DIR='$HOME/Music'\n", ""},
        {"a command after the value", nullptr, "XDG_MUSIC_DIR=\"$HOME/Music\" true\n", ""},
        {"another variable", nullptr, "XDG_MUSIC_DIR=\"$HOMEDIR/Music\"\n", ""},
        {"another name", nullptr, "XDG_MUSIC_DIRS=\"$HOME/Music\"\n", ""},
    };
    for (const Case& c : cases) {
        fs::remove(home.path(".config/user-dirs.dirs"));
        if (c.file)
            std::ofstream(home.path(".config/user-dirs.dirs")) << c.file;
        if (c.environment)
            ::setenv("XDG_MUSIC_DIR", c.environment, 1);
        else
            ::unsetenv("XDG_MUSIC_DIR");
        void* pool = osx_alloc_pool();
        char* folder = nullptr;
        const bool found = osx_get_music_path(&folder);
        EXPECT_EQ(found, !c.expected.empty()) << c.what;
        if (found) {
            EXPECT_EQ(std::string(folder), c.expected) << c.what;
        }
        osx_free_pool(pool);
    }
    ::unsetenv("XDG_MUSIC_DIR");
}

// What the shell sources from user-dirs.dirs: a file edited by hand may
// write the home folder as "~", "export" its assignments and put several on
// one line, separated by blanks or ';', the last holding; a later line may
// empty or unset the folder, or set HOME for the lines after it. Each file
// is read by the shell as well, and the music folder is the value the shell
// leaves XDG_MUSIC_DIR with, where that is an absolute folder; or none,
// where the file names it in a form the reader does not follow.
TEST(AppSupport, MusicFolderAsTheShellReadsTheUserDirsFile)
{
    qmtest::TempFolder home("appsupportshell");
    const std::string file = home.path(".config/user-dirs.dirs");
    const qmtest::ScopedEnvironment homeVariable("HOME", home.dir());
    const qmtest::ScopedEnvironment config("XDG_CONFIG_HOME", home.path(".config"));
    const qmtest::ScopedEnvironment unset("XDG_MUSIC_DIR");
    const struct passwd* root = ::getpwnam("root");
    ASSERT_NE(root, nullptr);
    const std::string rootHome = root->pw_dir;
    const std::string h = home.dir();
    struct Case {
        std::string line;
        std::string expected;  // empty: none
        bool followed = true;  // false: the reader gives none, the shell expected
    } const cases[] = {
        {"XDG_MUSIC_DIR=~/Music", h + "/Music"},
        {"XDG_MUSIC_DIR=~", h},
        {"XDG_MUSIC_DIR=~/\"My Songs\"", h + "/My Songs"},
        {"XDG_MUSIC_DIR=~root", rootHome},
        {"XDG_MUSIC_DIR=~/a:~/b", h + "/a:" + h + "/b"},
        {"XDG_MUSIC_DIR=\"~/Music\"", ""},
        {"XDG_MUSIC_DIR=\\~/Music", ""},
        {"XDG_MUSIC_DIR=~\"/Music\"", ""},
        {"XDG_MUSIC_DIR=~qm-no-such-account/Music", ""},
        {"export XDG_MUSIC_DIR=\"$HOME/Music\"", h + "/Music"},
        {"export XDG_DESKTOP_DIR=~/Desktop XDG_MUSIC_DIR=~/Klänge # mine", h + "/Klänge"},
        {"export \"XDG_MUSIC_DIR\"=~/Music", ""},
        {"XDG_MUSIC_DIR=\"$HOME/Music\" XDG_MUSIC_DIR=\"$HOME/Klänge\"", h + "/Klänge"},
        {"XDG_MUSIC_DIR=\"$HOME/Music\"; XDG_MUSIC_DIR=\"$HOME/Klänge\"", h + "/Klänge"},
        {"XDG_MUSIC_DIR=$HOME/Music;XDG_MUSIC_DIR=~/Klänge;", h + "/Klänge"},
        {"XDG_MUSIC_DIR=$HOME/Klänge\texport XDG_DESKTOP_DIR=~/Desktop", h + "/Klänge"},
        {"XDG_MUSIC_DIR=~/Music; XDG_MUSIC_DIR=Music", ""},
        {"XDG_MUSIC_DIR=~/Music\nexport XDG_MUSIC_DIR\n", h + "/Music"},
        {"XDG_MUSIC_DIR=~/Music true", ""},
        {"XDG_MUSIC_DIR=~/Music\nXDG_MUSIC_DIR=\"\"", ""},
        {"XDG_MUSIC_DIR=~/Music\nunset XDG_MUSIC_DIR", ""},
        {"unset XDG_MUSIC_DIR; XDG_MUSIC_DIR=~/Klänge", h + "/Klänge"},
        {"XDG_MUSIC_DIR=\"${HOME}/Klänge\"", h + "/Klänge"},
        {"XDG_MUSIC_DIR=${HOME}", h},
        {"HOME=" + h + "/z XDG_MUSIC_DIR=~/m", h + "/z/m"},
        {"HOME=" + h + "/z\nXDG_MUSIC_DIR=\"$HOME/m\"", h + "/z/m"},
        {"export HOME=" + h + "/z XDG_MUSIC_DIR=~/Music", h + "/Music"},
        {"XDG_MUSIC_DIR=~/Music\nXDG_DESKTOP_DIR=`pwd`", h + "/Music"},
        {"XDG_MUSIC_DIR=~/Music\nreadonly XDG_MUSIC_DIR=" + h + "/Klänge", h + "/Klänge", false},
        {"XDG_MUSIC_DIR=~/Music\nXDG_MUSIC_DIR=`echo " + h + "/Klänge`", h + "/Klänge", false},
        {"readonly HOME=" + h + "/z\nXDG_MUSIC_DIR=~/m", h + "/z/m", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.expected.rfind(h + "/", 0) == 0)
            fs::create_directories(c.expected);
        fs::create_directories(home.path(".config"));
        std::ofstream(file) << c.line << "\n";

        // The shell's value, as an absolute folder or none.
        const std::string command = "/bin/sh -c '. \"" + file + "\"; printf %s \"$XDG_MUSIC_DIR\"' 2>/dev/null";
        std::FILE* shell = ::popen(command.c_str(), "r");
        ASSERT_NE(shell, nullptr);
        std::string sourced;
        char piece[256];
        for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, shell)) > 0;)
            sourced.append(piece, n);
        ::pclose(shell);
        if (sourced.empty() || sourced[0] != '/')
            sourced.clear();
        EXPECT_EQ(sourced, c.expected) << "as the shell reads it";

        void* pool = osx_alloc_pool();
        char* folder = nullptr;
        const std::string read = osx_get_music_path(&folder) ? std::string(folder) : std::string();
        osx_free_pool(pool);
        EXPECT_EQ(read, c.expected.empty() || !c.followed ? "" : c.expected + "/");
    }
}

} // namespace
