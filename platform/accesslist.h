// The access list a file may carry beyond its mode (a POSIX ACL, kept in the
// extended attribute system.posix_acl_access): the users and groups it
// names, and the mask that bounds what they and the file's group get.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/types.h>

// A file's access list. Permissions are the three bits read, write and
// search/execute (4, 2, 1), as one triplet of a mode.
struct OsiAccessList {
    struct Named {
        bool group = false; // a named group; otherwise a named user
        uint32_t id = 0;    // the user or group number
        mode_t permissions = 0;
    };
    // False where the file has no list: its mode alone says who reaches it.
    bool present = false;
    // The entry of the file's group, its own permissions; with a list that
    // has a mask, the group bits of the mode show the mask instead.
    mode_t owningGroup = 0;
    // What the named entries and the file's group get at most (all bits
    // where the list has no mask).
    mode_t mask = 07;
    std::vector<Named> named;
};

// Reads the access list of the file open as descriptor into list: true with
// present false where it has none or its file system keeps none; false with
// errno the system's reason where it cannot be read, false with errno 0
// where it is not in the form this reader knows.
bool OsiReadAccessList(int descriptor, OsiAccessList& list);
// The list in its stored form (a version word, then entries of a tag, the
// permissions and an id, little-endian); false where bytes is not one.
bool OsiParseAccessList(const uint8_t* bytes, std::size_t size, OsiAccessList& list);
