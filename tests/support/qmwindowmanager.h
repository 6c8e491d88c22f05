// A window manager (openbox) for display tests where sizes, decorations and
// the keyboard focus matter as on a desktop: started on the test's X server
// for the life of the object and ended by its process id. Tests skip what
// needs it when openbox is not installed.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

extern char** environ;

class QmWindowManager {
public:
    QmWindowManager()
    {
        char program[] = "openbox";
        char option[] = "--sm-disable";
        char* argv[] = {program, option, nullptr};
        if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            return;
        }
        // Running once the root window names its supporting window.
        for (int i = 0; i < 100 && !managing(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~QmWindowManager()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    QmWindowManager(const QmWindowManager&) = delete;
    QmWindowManager& operator=(const QmWindowManager&) = delete;

    bool running() const { return pid_ > 0 && managing(); }

private:
    static bool managing()
    {
        return std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0;
    }

    pid_t pid_ = -1;
};
