// The per-user (or machine-wide) settings folder of this platform, standing in
// for the Application Support folder: $XDG_CONFIG_HOME (default ~/.config) for
// the user, the first folder of $XDG_CONFIG_DIRS (default /etc/xdg) for the
// local domain; and the user's cache folder, standing in for the Caches
// folder: $XDG_CACHE_HOME (default ~/.cache).
#pragma once

#include <string>

// Scoped allocation area for the texts handed out below. The pool is a
// per-thread stack; freeing a pool releases every text handed out since it was
// allocated.
void* osx_alloc_pool();
void osx_free_pool(void* pool);

// Creates <settings folder>/<subfolder> with all intermediate folders and
// answers whether that succeeded. When `path` is given it receives the folder
// followed by "/", valid until the enclosing pool is freed. A failure reason is
// printed on standard output.
bool osx_get_application_support_path(char** path, const char* subfolder, bool localDomain);

// Finds <cache folder>/<subfolder> and, with create, creates it with all
// intermediate folders (new ones readable by the user alone); answers whether
// that succeeded. When `path` is given it receives the folder followed by
// "/". On failure `failed`, when given, receives the folder that could not
// be made (empty when no cache folder is known: neither XDG_CACHE_HOME nor
// HOME is set) and `error` the errno of the failure. The texts are valid
// until the enclosing pool is freed.
bool osx_get_cache_path(char** path, const char* subfolder, bool create, char** failed, int* error);

// A path through which the folder open as descriptor, and every name in it
// (the path, '/', the name), is reached for as long as the descriptor stays
// open, whatever is done to the folder's own name meanwhile; the text is
// valid until the enclosing pool is freed. False when the system offers no
// such path (its process file system is not mounted).
bool osx_get_open_folder_path(char** path, int descriptor);

// Renames the entry from of the folder open as folder to to in that same
// folder, only while no entry of that name exists there, at once (no moment
// in which neither name or both stand). False with errno set otherwise:
// EEXIST where to exists, EINVAL or ENOSYS where the file system or the
// system cannot rename so.
bool osx_rename_in_folder_no_replace(int folder, const char* from, const char* to);

// The path a file open as descriptor was reached by when it was opened (as
// the system last knew it); the text is valid until the enclosing pool is
// freed. False when the system does not tell it.
bool osx_get_descriptor_path(char** path, int descriptor);

// One of the user's base folders: the absolute folder the variable names
// (XDG_CONFIG_HOME, XDG_DATA_HOME...), else underHome below the home folder
// (".config", ".local/share"...); empty when neither is set.
std::string osx_user_folder(const char* variable, const char* underHome);

// Names <data folder>/<subfolder>, the data folder being the user's
// $XDG_DATA_HOME (default ~/.local/share), where programs keep the files
// they bring along for the user; nothing is created. False when no data
// folder is known (neither XDG_DATA_HOME nor HOME is set); otherwise `path`
// receives the folder followed by "/", valid until the enclosing pool is
// freed.
bool osx_get_data_path(char** path, const char* subfolder);

// The user's music folder, standing in for the Music folder: $XDG_MUSIC_DIR,
// else the folder $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config, the
// file xdg-user-dirs keeps) leaves XDG_MUSIC_DIR naming, read line by line as
// the shell sources it ("$HOME" and a leading "~" the home folder, or the
// one the file set before; quotes and escapes undone; "export", "unset" and
// several assignments on a line; a later line that empties or unsets it
// leaves none). A line that changes it in a form only a shell could follow
// leaves none rather than a wrong one. Answers whether one is named that
// exists as a folder; `path` then receives it followed by "/", valid until
// the enclosing pool is freed.
bool osx_get_music_path(char** path);
