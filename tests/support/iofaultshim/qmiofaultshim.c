/* Preloaded into a service program by the tests (LD_PRELOAD): fails the k-th
 * write, sync, close or rename of the files whose path holds a marker, as a
 * full disk would (ENOSPC), whichever library makes the call (the sound-file
 * library writes with write() itself). Set by the environment:
 *   QM_IOFAULT_MARK   text that the path of a counted file holds;
 *   QM_IOFAULT_AT     the call (from 1) that fails; 0 fails none;
 *   QM_IOFAULT_COUNT  a file that holds the number of calls counted so far
 *                     (8 bytes, native order), for the test to read after.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static int64_t counted;

static const char* mark(void)
{
    const char* text = getenv("QM_IOFAULT_MARK");
    return text && *text ? text : NULL;
}

static int markedPath(const char* path)
{
    const char* text = mark();
    return text && path && strstr(path, text) != NULL;
}

static int markedDescriptor(int fd)
{
    if (!mark())
        return 0;
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    return markedPath(target);
}

/* Counts the call; true when it is the one to fail (errno is then set). */
static int failsNow(void)
{
    const char* at = getenv("QM_IOFAULT_AT");
    const char* countPath = getenv("QM_IOFAULT_COUNT");
    ++counted;
    if (countPath) {
        /* Raw system calls: the count file is never one of the counted. */
        const long fd = syscall(SYS_openat, AT_FDCWD, countPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            syscall(SYS_pwrite64, fd, &counted, sizeof counted, 0);
            syscall(SYS_close, fd);
        }
    }
    if (at && counted == atoll(at)) {
        errno = ENOSPC;
        return 1;
    }
    return 0;
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

ssize_t write(int fd, const void* data, size_t size)
{
    if (markedDescriptor(fd) && failsNow())
        return -1;
    return REAL("write", ssize_t (*)(int, const void*, size_t))(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset)
{
    if (markedDescriptor(fd) && failsNow())
        return -1;
    return REAL("pwrite", ssize_t (*)(int, const void*, size_t, off_t))(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset)
{
    if (markedDescriptor(fd) && failsNow())
        return -1;
    return REAL("pwrite64", ssize_t (*)(int, const void*, size_t, off_t))(fd, data, size, offset);
}

int fsync(int fd)
{
    if (markedDescriptor(fd) && failsNow())
        return -1;
    return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd)
{
    if (markedDescriptor(fd) && failsNow())
        return -1;
    return REAL("fdatasync", int (*)(int))(fd);
}

int close(int fd)
{
    /* A failed close still closes, as the system's does. */
    const int marked = markedDescriptor(fd);
    const int result = REAL("close", int (*)(int))(fd);
    if (marked && failsNow())
        return -1;
    return result;
}

int rename(const char* from, const char* to)
{
    if (markedPath(to) && failsNow())
        return -1;
    return REAL("rename", int (*)(const char*, const char*))(from, to);
}
