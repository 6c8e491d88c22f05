// Where the desktop toolkit keeps its own settings (the file dialogs' sort
// order, sizes and recent folders). They are written through the user's
// session bus; a machine without one, and without dbus-launch to start one
// (a bare X server, Xvfb, a remote login), makes every write print a
// warning on standard error. There the toolkit keeps them in memory for
// the run instead.
#pragma once

// Chooses the in-memory settings store (GSETTINGS_BACKEND=memory) when no
// session bus can be reached: DBUS_SESSION_BUS_ADDRESS is unset or empty,
// $XDG_RUNTIME_DIR/bus does not exist and dbus-launch is not on PATH. A
// store the user chose (GSETTINGS_BACKEND set) is kept. Answers whether the
// memory store was chosen. Call at program start, before the toolkit starts
// and while only one thread runs (it changes the environment).
bool osx_choose_desktop_settings_store();
