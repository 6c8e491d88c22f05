/*
 * Checks osx_choose_desktop_settings_store, which the case shows setting GSETTINGS_BACKEND to
 * "memory" and returning true only when no session bus is named, none is in the runtime folder, no
 * dbus-launch is on PATH, and no backend is already set. The fixture saves the four variables it
 * touches, clears them, points PATH at a fresh temporary folder, and restores them and removes the
 * folder afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>

#include "desktopsettings.h"

namespace {

namespace fs = std::filesystem;

// The environment the choice reads, saved and restored around each case.
class DesktopSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : Names)
            if (const char* value = std::getenv(name))
                saved_[name] = value;
        char pattern[] = "/tmp/qmdesktopXXXXXX";
        // mkdtemp replaces the X's in place, so the pattern must be a writable array.
        folder_ = mkdtemp(pattern);
        for (const char* name : Names)
            unsetenv(name);
        // PATH holds only the temporary folder, so only programs written by program() are found.
        setenv("PATH", folder_.c_str(), 1);
    }
    void TearDown() override
    {
        for (const char* name : Names) {
            auto it = saved_.find(name);
            if (it == saved_.end())
                unsetenv(name);
            else
                setenv(name, it->second.c_str(), 1);
        }
        fs::remove_all(folder_);
    }
    void program(const char* name)
    {
        const std::string path = folder_ + "/" + name;
        // An executable stub script, so it is found as a program on PATH.
        std::ofstream(path) << "#!/bin/sh\n";
        chmod(path.c_str(), 0755);
    }
    std::string backend() const
    {
        const char* value = std::getenv("GSETTINGS_BACKEND");
        return value ? value : "";
    }

    static constexpr const char* Names[] = {"GSETTINGS_BACKEND", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                                            "PATH"};
    std::map<std::string, std::string> saved_;
    std::string folder_;
};

TEST_F(DesktopSettingsTest, MemoryStoreOnlyWhereNoSessionBusCanBeReached)
{
    // With every variable cleared, the memory store is chosen.
    EXPECT_TRUE(osx_choose_desktop_settings_store());
    EXPECT_EQ(backend(), "memory");

    unsetenv("GSETTINGS_BACKEND");
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", 1);
    EXPECT_FALSE(osx_choose_desktop_settings_store());
    EXPECT_EQ(backend(), "");

    // An empty address counts as no address, so the bus file in XDG_RUNTIME_DIR decides.
    setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    std::ofstream(folder_ + "/bus") << "";
    EXPECT_FALSE(osx_choose_desktop_settings_store()) << "the runtime folder's bus";
    fs::remove(folder_ + "/bus");

    program("dbus-launch");
    EXPECT_FALSE(osx_choose_desktop_settings_store()) << "dbus-launch starts a bus";
    EXPECT_EQ(backend(), "");
    fs::remove(folder_ + "/dbus-launch");

    // The existing backend is left as it is, and false is returned.
    setenv("GSETTINGS_BACKEND", "dconf", 1);
    EXPECT_FALSE(osx_choose_desktop_settings_store()) << "the user's choice is kept";
    EXPECT_EQ(backend(), "dconf");
}

} // namespace
