/* Preloaded into a service program by the tests (LD_PRELOAD): fails the k-th
 * call of one class on the files whose path holds a marker, as the system
 * would, whichever library makes the call (the sound-file library writes
 * with write() itself, the runtime through stdio). Set by the environment:
 *   QM_IOFAULT_MARK     text that the path of a counted file holds;
 *   QM_IOFAULT_AT       the call (from 1) that fails; 0 fails none;
 *   QM_IOFAULT_LASTING  when set (not empty), every counted call from the
 *                       k-th on fails, as a cause that does not go away;
 *   QM_IOFAULT_CLASS    the calls counted: "write" (write, pwrite, fwrite),
 *                       "sync" (fsync, fdatasync), "rename", "open" (an open
 *                       for writing or creating: open, openat, fopen),
 *                       "read" (read, pread, fread) or "close"; unset, the
 *                       writes, syncs, closes and renames together;
 *   QM_IOFAULT_COUNT    a file that holds the number of calls counted so far
 *                       (8 bytes, native order), for the test to read after.
 * A failed write, sync, rename, open or close answers ENOSPC, as a full disk
 * would; a failed read answers EIO, as a failing device would. A failed
 * stdio call also sets the stream's error flag, as one the system failed.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

enum CallClass { Write, Sync, Rename, Open, Read, Close };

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
    if (!mark() || fd < 0)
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

static int markedStream(FILE* stream)
{
    return stream && markedDescriptor(fileno(stream));
}

/* Whether calls of this class are counted in this run. */
static int countedClass(enum CallClass kind)
{
    const char* only = getenv("QM_IOFAULT_CLASS");
    if (!only || !*only)
        return kind == Write || kind == Sync || kind == Rename || kind == Close;
    static const char* const names[] = {"write", "sync", "rename", "open", "read", "close"};
    return strcmp(only, names[kind]) == 0;
}

/* stdio's own calls are counted only in a run that names its class: the
 * runs without one count the system calls alone. */
static int classGiven(void)
{
    const char* only = getenv("QM_IOFAULT_CLASS");
    return only && *only;
}

/* Counts the call; true when it is one to fail (errno is then set). */
static int failsNow(enum CallClass kind)
{
    if (!countedClass(kind))
        return 0;
    const char* at = getenv("QM_IOFAULT_AT");
    const char* lasting = getenv("QM_IOFAULT_LASTING");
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
    const long long k = at ? atoll(at) : 0;
    if (k < 1 || (lasting && *lasting ? counted < k : counted != k))
        return 0;
    errno = kind == Read ? EIO : ENOSPC;
    return 1;
}

/* A stdio stream that the system failed carries the error flag. */
static void streamFailed(FILE* stream)
{
    const int error = errno;
    stream->_flags |= 0x0020; /* glibc's _IO_ERR_SEEN, which ferror reports */
    errno = error;
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

/* ---- write ---- */

ssize_t write(int fd, const void* data, size_t size)
{
    if (markedDescriptor(fd) && failsNow(Write))
        return -1;
    return REAL("write", ssize_t (*)(int, const void*, size_t))(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset)
{
    if (markedDescriptor(fd) && failsNow(Write))
        return -1;
    return REAL("pwrite", ssize_t (*)(int, const void*, size_t, off_t))(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset)
{
    if (markedDescriptor(fd) && failsNow(Write))
        return -1;
    return REAL("pwrite64", ssize_t (*)(int, const void*, size_t, off_t))(fd, data, size, offset);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream)
{
    if (size != 0 && count != 0 && classGiven() && markedStream(stream) && failsNow(Write)) {
        streamFailed(stream);
        return 0;
    }
    return REAL("fwrite", size_t (*)(const void*, size_t, size_t, FILE*))(data, size, count, stream);
}

/* ---- sync ---- */

int fsync(int fd)
{
    if (markedDescriptor(fd) && failsNow(Sync))
        return -1;
    return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd)
{
    if (markedDescriptor(fd) && failsNow(Sync))
        return -1;
    return REAL("fdatasync", int (*)(int))(fd);
}

/* ---- close ---- */

int close(int fd)
{
    /* A failed close still closes, as the system's does. */
    const int marked = markedDescriptor(fd);
    const int result = REAL("close", int (*)(int))(fd);
    if (marked && failsNow(Close))
        return -1;
    return result;
}

/* ---- rename ---- */

int rename(const char* from, const char* to)
{
    if (markedPath(to) && failsNow(Rename))
        return -1;
    return REAL("rename", int (*)(const char*, const char*))(from, to);
}

/* ---- open for writing ---- */

static int writingFlags(int flags)
{
    return (flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT) != 0;
}

static int writingMode(const char* mode)
{
    return mode && strpbrk(mode, "wa+") != NULL;
}

/* The mode argument of an open that creates. */
#define OPEN_MODE(flags, last)                                                                                         \
    mode_t mode = 0;                                                                                                   \
    if (((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE) {                                                   \
        va_list arguments;                                                                                             \
        va_start(arguments, last);                                                                                     \
        mode = va_arg(arguments, mode_t);                                                                              \
        va_end(arguments);                                                                                             \
    }

int open(const char* path, int flags, ...)
{
    OPEN_MODE(flags, flags)
    if (writingFlags(flags) && markedPath(path) && failsNow(Open))
        return -1;
    return REAL("open", int (*)(const char*, int, ...))(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    OPEN_MODE(flags, flags)
    if (writingFlags(flags) && markedPath(path) && failsNow(Open))
        return -1;
    return REAL("open64", int (*)(const char*, int, ...))(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...)
{
    OPEN_MODE(flags, flags)
    if (writingFlags(flags) && markedPath(path) && failsNow(Open))
        return -1;
    return REAL("openat", int (*)(int, const char*, int, ...))(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...)
{
    OPEN_MODE(flags, flags)
    if (writingFlags(flags) && markedPath(path) && failsNow(Open))
        return -1;
    return REAL("openat64", int (*)(int, const char*, int, ...))(folder, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode)
{
    if (writingMode(mode) && classGiven() && markedPath(path) && failsNow(Open))
        return NULL;
    return REAL("fopen", FILE* (*)(const char*, const char*))(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    if (writingMode(mode) && classGiven() && markedPath(path) && failsNow(Open))
        return NULL;
    return REAL("fopen64", FILE* (*)(const char*, const char*))(path, mode);
}

/* ---- read ---- */

ssize_t read(int fd, void* data, size_t size)
{
    if (markedDescriptor(fd) && failsNow(Read))
        return -1;
    return REAL("read", ssize_t (*)(int, void*, size_t))(fd, data, size);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset)
{
    if (markedDescriptor(fd) && failsNow(Read))
        return -1;
    return REAL("pread", ssize_t (*)(int, void*, size_t, off_t))(fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off_t offset)
{
    if (markedDescriptor(fd) && failsNow(Read))
        return -1;
    return REAL("pread64", ssize_t (*)(int, void*, size_t, off_t))(fd, data, size, offset);
}

size_t fread(void* data, size_t size, size_t count, FILE* stream)
{
    if (size != 0 && count != 0 && classGiven() && markedStream(stream) && failsNow(Read)) {
        streamFailed(stream);
        return 0;
    }
    return REAL("fread", size_t (*)(void*, size_t, size_t, FILE*))(data, size, count, stream);
}
