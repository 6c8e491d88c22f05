// The part of a modal window's hold on the application's input that a
// window over it needs, for the toolkit the player's windows are made with
// (GTK, under wxWidgets).
#pragma once

// Makes the toolkit window (a wxWindow's GetHandle()) take the
// application's input while on, as a modal window does: clicks on it and
// the window manager's close reach it, and keys pressed in the
// application's other windows come to it; off gives the input back. A
// modal dialog under it otherwise takes every click and close meant for it.
// Does nothing where the toolkit's calls are not loaded. GUI thread only.
void osx_window_takes_input(void* toolkitWindow, bool on);
