// How often threads went to sleep of their own accord, each sleep ending in
// a wake-up: the kernel's count of voluntary context switches. A thread that
// sleeps until its event adds nothing while nothing happens; one that wakes
// on a timer adds one per period.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace qmtest {

// The count of one thread, given its /proc task folder; -1 when unreadable.
inline long voluntarySwitches(const std::string& taskFolder)
{
    std::ifstream status(taskFolder + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size(), key) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

// The count of a thread of this process, by its kernel thread id.
inline long threadVoluntarySwitches(long tid)
{
    return voluntarySwitches("/proc/self/task/" + std::to_string(tid));
}

// The sum over all threads process pid has now; -1 when unreadable.
inline long processVoluntarySwitches(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(folder.c_str());
    if (!tasks)
        return -1;
    long sum = 0;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        const long count = voluntarySwitches(folder + "/" + task->d_name);
        sum += count > 0 ? count : 0;
    }
    closedir(tasks);
    return sum;
}

} // namespace qmtest
