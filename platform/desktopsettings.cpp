#include "desktopsettings.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

bool set(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// True when an executable of that name is found on PATH.
bool onPath(const char* program)
{
    const char* path = std::getenv("PATH");
    if (!path)
        return false;
    const std::string folders = path;
    for (size_t start = 0; start <= folders.size();) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        if (access((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

bool sessionBusReachable()
{
    if (set("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    if (set("XDG_RUNTIME_DIR") && access((std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus").c_str(), F_OK) == 0)
        return true;
    return onPath("dbus-launch");
}

} // namespace

bool osx_choose_desktop_settings_store()
{
    if (set("GSETTINGS_BACKEND") || sessionBusReachable())
        return false;
    return setenv("GSETTINGS_BACKEND", "memory", 1) == 0;
}
