/*
 * Reads a file's POSIX ACL from its system.posix_acl_access attribute and turns the stored bytes
 * into an OsiAccessList. OsiReadAccessList fetches the bytes from the descriptor, then hands them
 * to OsiParseAccessList, which checks the version word and decodes each fixed-size entry.
 */
#include "accesslist.h"

#include <cerrno>

#include <sys/xattr.h>

namespace {

// The stored form, as the kernel's posix_acl_xattr.h gives it.
constexpr uint32_t StoredVersion = 2;
constexpr std::size_t HeaderBytes = 4;
// Each entry holds a 2-byte tag, then 2-byte permissions, then a 4-byte id.
constexpr std::size_t EntryBytes = 8;
enum Tag : uint16_t { UserObject = 0x01, User = 0x02, GroupObject = 0x04, Group = 0x08, Mask = 0x10, Other = 0x20 };

// Room for a list of many entries; a longer one is read after asking its size.
constexpr std::size_t FirstListBytes = 1024;

// Builds the value from the last byte down, so bytes {0x02, 0, 0, 0} with count 4 give 2.
uint32_t littleEndian(const uint8_t* bytes, std::size_t count)
{
    uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

} // namespace

bool OsiParseAccessList(const uint8_t* bytes, std::size_t size, OsiAccessList& list)
{
    // Resetting first means any false answer leaves a default list with present false.
    list = OsiAccessList{};
    // A 4-byte header plus whole entries is required: 28 bytes (three entries) passes, 30 fails.
    if (!bytes || size < HeaderBytes || (size - HeaderBytes) % EntryBytes != 0
        || littleEndian(bytes, 4) != StoredVersion)
        return false;
    bool owningGroupSeen = false;
    for (std::size_t at = HeaderBytes; at < size; at += EntryBytes) {
        const uint16_t tag = uint16_t(littleEndian(bytes + at, 2));
        const mode_t permissions = mode_t(littleEndian(bytes + at + 2, 2));
        const uint32_t id = littleEndian(bytes + at + 4, 4);
        // Any bit above read, write and execute makes the whole list refused.
        if ((permissions & ~mode_t(07)) != 0)
            return false;
        switch (tag) {
        case UserObject:
        case Other:
            break;
        case GroupObject:
            list.owningGroup = permissions;
            owningGroupSeen = true;
            break;
        case Mask:
            list.mask = permissions;
            break;
        case User:
        case Group:
            list.named.push_back({tag == Group, id, permissions});
            break;
        default:
            return false;
        }
    }
    // A list is accepted only if it holds a GroupObject entry.
    list.present = owningGroupSeen;
    return owningGroupSeen;
}

bool OsiReadAccessList(int descriptor, OsiAccessList& list)
{
    list = OsiAccessList{};
    std::vector<uint8_t> bytes(FirstListBytes);
    ssize_t size = ::fgetxattr(descriptor, "system.posix_acl_access", bytes.data(), bytes.size());
    // A list bigger than the first buffer is sized with a zero-length query, then read again.
    if (size < 0 && errno == ERANGE) {
        size = ::fgetxattr(descriptor, "system.posix_acl_access", nullptr, 0);
        if (size > 0) {
            bytes.resize(std::size_t(size));
            size = ::fgetxattr(descriptor, "system.posix_acl_access", bytes.data(), bytes.size());
        }
    }
    // A missing attribute or a file system without ACLs counts as success with no list.
    if (size < 0)
        return errno == ENODATA || errno == ENOTSUP;
    if (OsiParseAccessList(bytes.data(), std::size_t(size), list))
        return true;
    errno = 0;
    return false;
}
