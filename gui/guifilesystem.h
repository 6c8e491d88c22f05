// Texts to and from the file system: paths are split at '/' only, since on
// Linux ':', '~' and '\\' are ordinary characters of a file name, and texts
// cross into the toolkit's strings as UTF-8 whatever the process locale
// (under a C locale the locale's conversion turns non-ASCII into nothing).
#pragma once

#include <wx/string.h>

#include "costring.h"

struct GuiPathParts {
    string_ext<char> directory;  // up to and including the last '/'
    string_ext<char> name;       // what follows, up to its last '.'
    string_ext<char> extension;  // from that '.' on, the dot included

    explicit GuiPathParts(const char* path);
    string_ext<char> join() const { return directory + name + extension; }
};

// A null text gives the empty string; so does text that is not valid UTF-8.
wxString GuiToWx(const char* text);
string_ext<char> GuiFromWx(const wxString& text);
