#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "appsupport.h"
#include "qmtestfiles.h"

namespace {

namespace fs = std::filesystem;

// The music folder as the user's settings name it: the environment first,
// then the line xdg-user-dirs keeps, "$HOME" read as the home folder; a
// folder that does not exist, or a line that names none, gives none.
TEST(AppSupport, MusicFolderFromTheEnvironmentOrTheUserDirsFile)
{
    qmtest::TempFolder home("appsupportmusic");
    fs::create_directories(home.path("Music"));
    fs::create_directories(home.path("Klänge"));
    fs::create_directories(home.path(".config"));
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

} // namespace
