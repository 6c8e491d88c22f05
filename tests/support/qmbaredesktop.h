// A desktop on which nothing shows web pages, for the life of the object:
// $BROWSER unset, PATH only the object's "bin" folder (where a test may put
// a stand-in viewer), and data and settings folders of its own, empty, in
// place of the user's and the machine's. Programs, desktop entries and
// association lists put into them make a desktop with a browser.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "qmtestfiles.h"

class QmBareDesktop {
public:
    QmBareDesktop()
    {
        for (const std::string& folder : {bin(), applications(), config()})
            std::filesystem::create_directories(folder);
    }

    std::string bin() const { return root_.path("bin"); }
    // Where the user's desktop entries and association lists lie.
    std::string applications() const { return root_.path("data/applications"); }
    // The user's settings folder (mimeapps.list).
    std::string config() const { return root_.path("config"); }

    // A program of that name in bin() running the shell script given.
    void addProgram(const std::string& name, const std::string& script = "exit 0\n") const
    {
        const std::string path = bin() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << script;
        ::chmod(path.c_str(), 0755);
    }
    // A file of the given text at a path below the desktop's folder.
    void addFile(const std::string& path, const std::string& text) const
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }

private:
    qmtest::TempFolder root_{"qmdesktop"};
    qmtest::ScopedEnvironment path_{"PATH", root_.path("bin")};
    qmtest::ScopedEnvironment browser_{"BROWSER"};
    qmtest::ScopedEnvironment dataHome_{"XDG_DATA_HOME", root_.path("data")};
    qmtest::ScopedEnvironment dataDirs_{"XDG_DATA_DIRS", root_.path("machine")};
    qmtest::ScopedEnvironment configHome_{"XDG_CONFIG_HOME", root_.path("config")};
    qmtest::ScopedEnvironment configDirs_{"XDG_CONFIG_DIRS", root_.path("machine-config")};
    qmtest::ScopedEnvironment mailcaps_{"MAILCAPS", root_.path("mailcap")};
};
