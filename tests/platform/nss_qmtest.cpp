// A name service source of the tests' own, "qmtest", standing in for a
// directory server (ldap, sss): it answers a lookup of its account dave
// (number 5009, whose primary group is 5001), of its group qmdir (number
// 5001, listing carol) and of carol's groups at login (5001), and lists
// nothing when walked through. The C library loads it as libnss_qmtest.so.2
// where /etc/nsswitch.conf names the source; a test loads it first by its
// path, and the library then finds it by that name among the loaded ones.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <nss.h>
#include <pwd.h>

namespace {

constexpr uid_t DaveUid = 5009;
constexpr gid_t SharedGid = 5001;

// Copies text into the caller's room; null where it does not fit.
char* keep(const char* text, char*& room, std::size_t& left)
{
    const std::size_t size = std::strlen(text) + 1;
    if (size > left)
        return nullptr;
    char* kept = static_cast<char*>(std::memcpy(room, text, size));
    room += size;
    left -= size;
    return kept;
}

nss_status dave(struct passwd* result, char* room, std::size_t left, int* error)
{
    result->pw_uid = DaveUid;
    result->pw_gid = SharedGid;
    if (!(result->pw_name = keep("dave", room, left)) || !(result->pw_passwd = keep("x", room, left))
        || !(result->pw_gecos = keep("", room, left)) || !(result->pw_dir = keep("/home/dave", room, left))
        || !(result->pw_shell = keep("/bin/sh", room, left))) {
        *error = ERANGE;
        return NSS_STATUS_TRYAGAIN;
    }
    return NSS_STATUS_SUCCESS;
}

nss_status qmdir(struct group* result, char* room, std::size_t left, int* error)
{
    result->gr_gid = SharedGid;
    char* carol = nullptr;
    const std::size_t align = alignof(char*) - 1;
    if (!(result->gr_name = keep("qmdir", room, left)) || !(result->gr_passwd = keep("x", room, left))
        || !(carol = keep("carol", room, left))) {
        *error = ERANGE;
        return NSS_STATUS_TRYAGAIN;
    }
    const std::size_t pad = (align + 1 - (reinterpret_cast<std::uintptr_t>(room) & align)) & align;
    if (left < pad + 2 * sizeof(char*)) {
        *error = ERANGE;
        return NSS_STATUS_TRYAGAIN;
    }
    result->gr_mem = reinterpret_cast<char**>(room + pad);
    result->gr_mem[0] = carol;
    result->gr_mem[1] = nullptr;
    return NSS_STATUS_SUCCESS;
}

} // namespace

extern "C" {

nss_status _nss_qmtest_getpwnam_r(const char* name, struct passwd* result, char* room, std::size_t left, int* error)
{
    return std::strcmp(name, "dave") == 0 ? dave(result, room, left, error) : NSS_STATUS_NOTFOUND;
}

nss_status _nss_qmtest_getpwuid_r(uid_t uid, struct passwd* result, char* room, std::size_t left, int* error)
{
    return uid == DaveUid ? dave(result, room, left, error) : NSS_STATUS_NOTFOUND;
}

nss_status _nss_qmtest_getgrnam_r(const char* name, struct group* result, char* room, std::size_t left, int* error)
{
    return std::strcmp(name, "qmdir") == 0 ? qmdir(result, room, left, error) : NSS_STATUS_NOTFOUND;
}

nss_status _nss_qmtest_getgrgid_r(gid_t gid, struct group* result, char* room, std::size_t left, int* error)
{
    return gid == SharedGid ? qmdir(result, room, left, error) : NSS_STATUS_NOTFOUND;
}

nss_status _nss_qmtest_setpwent(int)
{
    return NSS_STATUS_SUCCESS;
}

nss_status _nss_qmtest_getpwent_r(struct passwd*, char*, std::size_t, int*)
{
    return NSS_STATUS_NOTFOUND;
}

nss_status _nss_qmtest_endpwent()
{
    return NSS_STATUS_SUCCESS;
}

nss_status _nss_qmtest_setgrent(int)
{
    return NSS_STATUS_SUCCESS;
}

nss_status _nss_qmtest_getgrent_r(struct group*, char*, std::size_t, int*)
{
    return NSS_STATUS_NOTFOUND;
}

nss_status _nss_qmtest_endgrent()
{
    return NSS_STATUS_SUCCESS;
}

nss_status _nss_qmtest_initgroups_dyn(const char* user, gid_t group, long int* start, long int* size,
                                      gid_t** groups, long int limit, int* error)
{
    if (std::strcmp(user, "carol") != 0 || group == SharedGid)
        return NSS_STATUS_NOTFOUND;
    if (*start == *size) {
        if (limit > 0 && *size >= limit)
            return NSS_STATUS_SUCCESS;
        const long int grown = *size * 2 + 1;
        gid_t* more = static_cast<gid_t*>(std::realloc(*groups, std::size_t(grown) * sizeof(gid_t)));
        if (!more) {
            *error = ENOMEM;
            return NSS_STATUS_TRYAGAIN;
        }
        *groups = more;
        *size = grown;
    }
    (*groups)[(*start)++] = SharedGid;
    return NSS_STATUS_SUCCESS;
}

} // extern "C"
