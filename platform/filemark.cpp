/*
 * Marks are extended attributes on a link itself, not its target; setting one creates or replaces
 * it.
 */
#include "filemark.h"

#include <sys/xattr.h>

bool OsiSetFileMark(const char* path, const char* name, const char* text, size_t size)
{
    return ::lsetxattr(path, name, text, size, 0) == 0;
}

long OsiGetFileMark(const char* path, const char* name, char* text, size_t capacity)
{
    return static_cast<long>(::lgetxattr(path, name, text, capacity));
}
