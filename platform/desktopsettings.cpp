/*
 * Chooses the in-memory settings store only when none was chosen and no session bus is found by
 * address, socket or dbus-launch.
 */
#include "desktopsettings.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "exepath.h"

namespace {

bool set(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

bool sessionBusReachable()
{
    if (set("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    // The socket's existence alone counts; no bus is asked.
    if (set("XDG_RUNTIME_DIR") && access((std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus").c_str(), F_OK) == 0)
        return true;
    return osx_on_path("dbus-launch");
}

} // namespace

bool osx_choose_desktop_settings_store()
{
    if (set("GSETTINGS_BACKEND") || sessionBusReachable())
        return false;
    return setenv("GSETTINGS_BACKEND", "memory", 1) == 0;
}
