// The per-user (or machine-wide) settings folder of this platform, standing in
// for the Application Support folder: $XDG_CONFIG_HOME (default ~/.config) for
// the user, the first folder of $XDG_CONFIG_DIRS (default /etc/xdg) for the
// local domain.
#pragma once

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
