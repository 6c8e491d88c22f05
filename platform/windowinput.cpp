#include "windowinput.h"

#include <dlfcn.h>

void osx_window_takes_input(void* toolkitWindow, bool on)
{
    // GTK's own grab, found at run time in the GTK library the toolkit
    // loaded: wxWidgets offers no call for it outside its own modal loop,
    // and the program builds without GTK's headers.
    using GrabCall = void (*)(void*);
    static const auto add = reinterpret_cast<GrabCall>(::dlsym(RTLD_DEFAULT, "gtk_grab_add"));
    static const auto remove = reinterpret_cast<GrabCall>(::dlsym(RTLD_DEFAULT, "gtk_grab_remove"));
    if (toolkitWindow && add && remove)
        (on ? add : remove)(toolkitWindow);
}
