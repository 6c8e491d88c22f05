// The staged service programs for tests that build a session engine on them:
// a library folder of their own holding links to the programs and the DSP
// module (the engine starts its programs from the folder it is given), and
// this process's children as /proc shows them, so that a test that killed a
// program can check that none is left as a zombie.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "qmtestfiles.h"

namespace qmstaged {

inline bool staged(const char* program)
{
    return std::filesystem::exists(std::string(QM_STAGE_DIR) + "/bin/" + program);
}

// "<folder>/lib/" with links to the named staged programs and the module.
inline std::string libraryFolder(const qmtest::TempFolder& folder, std::initializer_list<const char*> programs)
{
    const std::string library = folder.path("lib") + "/";
    std::filesystem::create_directories(library);
    for (const char* program : programs)
        std::filesystem::create_symlink(std::string(QM_STAGE_DIR) + "/bin/" + program, library + program);
    std::filesystem::create_symlink(std::string(QM_STAGE_DIR) + "/lib/libqmdsp.so.0", library + "libqmdsp.so.0");
    return library;
}

// The direct children of this process with their state letter ('Z' for a
// zombie) and the name they run under.
struct Child {
    pid_t pid;
    char state;
    std::string name;
};

inline std::vector<Child> children()
{
    std::vector<Child> found;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return found;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
        pid_t pid = 0;
        while (list >> pid) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            const size_t open = line.find('(');
            const size_t close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size())
                continue;
            found.push_back({pid, line[close + 2], line.substr(open + 1, close - open - 1)});
        }
    }
    closedir(tasks);
    return found;
}

// Whether the program serving is the one started as `started` or, where
// another listener took the port chosen for it in the moment between the
// choice and its listen, the one its client started again in its place on
// another port: the first has then ended and been collected.
inline bool servedByStartOf(pid_t started, pid_t serving)
{
    if (serving <= 0 || started <= 0)
        return false;
    return serving == started || (::kill(started, 0) != 0 && errno == ESRCH);
}

inline bool zombieLeft()
{
    for (const Child& child : children())
        if (child.state == 'Z')
            return true;
    return false;
}

} // namespace qmstaged
