// A short mark kept with a file, outside its content (an extended attribute
// here, as the platform's file system keeps them): it follows the file through
// renames and hard links and goes with it when the file is removed.
#pragma once

#include <cstddef>

// Puts the mark called name on the file at path (a link itself, not its
// target); false where the file system takes none.
bool OsiSetFileMark(const char* path, const char* name, const char* text, size_t size);
// Reads the mark called name of the file at path into text (at most capacity
// bytes); the mark's size, or -1 where the file has none or it does not fit.
long OsiGetFileMark(const char* path, const char* name, char* text, size_t capacity);
