/*
 * Splits a path into folder, name and extension at its last '/' and at the last '.' after that,
 * and converts texts between UTF-8 and the toolkit's strings.
 */
#include "guifilesystem.h"

GuiPathParts::GuiPathParts(const char* path)
{
    string_ext<char> whole = path ? path : "";
    size_t slash = whole.rfind('/');
    size_t nameStart = slash == string_ext<char>::npos ? 0 : slash + 1;
    directory = whole.substr(0, nameStart);
    string_ext<char> file = whole.substr(nameStart);
    // Only the file part is searched, so "/a.d/file" has no extension, and "/a/b.tar.gz" gives
    // name "b.tar" and extension ".gz".
    size_t dot = file.rfind('.');
    if (dot == string_ext<char>::npos) {
        name = file;
    } else {
        name = file.substr(0, dot);
        extension = file.substr(dot);
    }
}

wxString GuiToWx(const char* text) { return wxString::FromUTF8(text ? text : ""); }

string_ext<char> GuiFromWx(const wxString& text)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    return string_ext<char>(utf8.data() ? utf8.data() : "", utf8.length());
}
