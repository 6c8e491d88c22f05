/* Preloaded into a service program by the tests (LD_PRELOAD): fails the k-th
 * call of one class on the files whose path holds a marker, as the system
 * would (errno set, nothing done), whichever library makes the call (the
 * sound-file library reads and writes with read() and write() itself, the
 * runtime's documents go through stdio). Set by the environment:
 *   QM_IOFAULT_MARK    text that the path of a counted file holds;
 *   QM_IOFAULT_CLASS   the calls counted: "write" (write, pwrite, fwrite,
 *                      fflush), "sync" (fsync, fdatasync), "rename",
 *                      "open" (an open or fopen that writes or creates, a
 *                      mkdir), "read" (read, pread, fread), "close" (close,
 *                      fclose), "stat" (stat, lstat, fstat, fstatat, statx),
 *                      "xattr" (getxattr, lgetxattr, fgetxattr: the reads
 *                      of a file's extended attributes, its access list);
 *                      unset or empty: the system calls that write, sync,
 *                      close or rename, counted together;
 *   QM_IOFAULT_AT      the call (from 1) that fails; 0 fails none;
 *   QM_IOFAULT_LASTING non-empty: every call from the k-th on fails too (a
 *                      cause that lasts, as a full disk does);
 *   QM_IOFAULT_ERRNO   the error set (a number); ENOSPC unless set, EIO for
 *                      reads, status calls and attribute reads;
 *   QM_IOFAULT_COUNT   a file that holds the number of calls counted so far
 *                      (8 bytes, native order), for the test to read after;
 *   QM_IOFAULT_RUN     a file that says the run a program serves now, for a
 *                      program that serves the runs of a sweep one after
 *                      another: three 8-byte numbers (native order), the
 *                      run's serial, the call that fails and non-zero for a
 *                      lasting failure. Each run's calls are counted from 1
 *                      (the count starts again when the serial changes);
 *                      while the file holds the three, they stand for
 *                      QM_IOFAULT_AT and QM_IOFAULT_LASTING;
 *   QM_IOFAULT_UNLINK_WAIT_MS  an unlink of a marked file waits this long
 *                      (ms) before it is made, so that a test can tell
 *                      whether a program answers before or after it
 *                      removes a file. Counts and fails nothing.
 *   QM_IOFAULT_LOCK_HOLD  a file whose presence holds a kernel lock
 *                      (flock) of a marked file open: while it is there,
 *                      such a lock first makes the file of this name with
 *                      ".held" added, then waits until the file is gone
 *                      (at most a minute), so that a test can act in the
 *                      moment before the lock is taken. Counts and fails
 *                      nothing.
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
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

enum CallClass { Write, Sync, Rename, Open, Read, Close, Status, Attribute };

static int64_t counted;
static int64_t countedRun = -1; /* the serial of the run counted */

/* The run the file of QM_IOFAULT_RUN says, read with raw system calls (the
 * file is never one of the counted); false without one. */
struct Run {
    int64_t serial;
    int64_t at;
    int64_t lasting;
};

static int readRun(struct Run* run)
{
    const char* path = getenv("QM_IOFAULT_RUN");
    if (!path || !*path)
        return 0;
    const int error = errno; /* the caller's errno stays as it was */
    const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    long size = 0;
    if (fd >= 0) {
        size = syscall(SYS_pread64, fd, run, sizeof *run, 0);
        syscall(SYS_close, fd);
    }
    errno = error;
    return size == (long)sizeof *run;
}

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

/* A path given relative to an open folder is that folder's path, '/', the
 * path; an empty one (AT_EMPTY_PATH) is the folder's own file. */
static int markedAt(int folder, const char* path)
{
    if (!path || path[0] == '/' || folder == AT_FDCWD)
        return markedPath(path);
    if (!*path)
        return markedDescriptor(folder);
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    char joined[8192];
    snprintf(joined, sizeof joined, "%s/%s", target, path);
    return markedPath(joined);
}

static int markedStream(FILE* stream)
{
    return stream && markedDescriptor(fileno(stream));
}

/* Whether calls of this class are counted in this run. */
static int countedClass(enum CallClass kind)
{
    static const char* const names[] = {"write", "sync", "rename", "open", "read", "close", "stat", "xattr"};
    const char* chosen = getenv("QM_IOFAULT_CLASS");
    if (!chosen || !*chosen)
        return -1;
    return strcmp(chosen, names[kind]) == 0;
}

/* Counts the call; true when it is one to fail (errno is then set). A
 * stdio call or an open is counted only when its class is chosen; a system
 * call that writes, syncs, closes or renames also when none is. */
static int fails(enum CallClass kind, int systemCall)
{
    const int chosen = countedClass(kind);
    if (chosen == 0 || (chosen < 0 && !(systemCall && kind != Open && kind != Read && kind != Attribute)))
        return 0;
    const char* at = getenv("QM_IOFAULT_AT");
    const char* lasting = getenv("QM_IOFAULT_LASTING");
    const char* countPath = getenv("QM_IOFAULT_COUNT");
    const char* error = getenv("QM_IOFAULT_ERRNO");
    long long k = at ? atoll(at) : 0;
    int lasts = lasting && *lasting;
    struct Run run;
    if (readRun(&run)) {
        if (run.serial != countedRun) {
            countedRun = run.serial;
            counted = 0;
        }
        k = run.at;
        lasts = run.lasting != 0;
    }
    ++counted;
    if (countPath) {
        /* Raw system calls: the count file is never one of the counted. */
        const long fd = syscall(SYS_openat, AT_FDCWD, countPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            syscall(SYS_pwrite64, fd, &counted, sizeof counted, 0);
            syscall(SYS_close, fd);
        }
    }
    if (k > 0 && (counted == k || (lasts && counted > k))) {
        errno = error && *error ? atoi(error) : kind == Read || kind == Status || kind == Attribute ? EIO : ENOSPC;
        return 1;
    }
    return 0;
}

/* A stdio stream that the system failed carries the error flag. */
static void streamFailed(FILE* stream)
{
    const int error = errno;
    stream->_flags |= 0x0020; /* glibc's _IO_ERR_SEEN, which ferror reports */
    errno = error;
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

static int writesOrCreates(int flags)
{
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

/* ---- writes ---- */

ssize_t write(int fd, const void* data, size_t size)
{
    if (markedDescriptor(fd) && fails(Write, 1))
        return -1;
    return REAL("write", ssize_t (*)(int, const void*, size_t))(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset)
{
    if (markedDescriptor(fd) && fails(Write, 1))
        return -1;
    return REAL("pwrite", ssize_t (*)(int, const void*, size_t, off_t))(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset)
{
    if (markedDescriptor(fd) && fails(Write, 1))
        return -1;
    return REAL("pwrite64", ssize_t (*)(int, const void*, size_t, off_t))(fd, data, size, offset);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream)
{
    if (markedStream(stream) && fails(Write, 0)) {
        streamFailed(stream);
        return 0;
    }
    return REAL("fwrite", size_t (*)(const void*, size_t, size_t, FILE*))(data, size, count, stream);
}

int fflush(FILE* stream)
{
    if (markedStream(stream) && fails(Write, 0)) {
        streamFailed(stream);
        return EOF;
    }
    return REAL("fflush", int (*)(FILE*))(stream);
}

/* ---- syncs ---- */

int fsync(int fd)
{
    if (markedDescriptor(fd) && fails(Sync, 1))
        return -1;
    return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd)
{
    if (markedDescriptor(fd) && fails(Sync, 1))
        return -1;
    return REAL("fdatasync", int (*)(int))(fd);
}

/* ---- closes: a failed close still closes, as the system's does ---- */

int close(int fd)
{
    const int marked = markedDescriptor(fd);
    const int result = REAL("close", int (*)(int))(fd);
    if (marked && fails(Close, 1))
        return -1;
    return result;
}

int fclose(FILE* stream)
{
    const int marked = markedStream(stream);
    const int result = REAL("fclose", int (*)(FILE*))(stream);
    if (marked && fails(Close, 0))
        return EOF;
    return result;
}

/* ---- renames ---- */

int rename(const char* from, const char* to)
{
    if (markedPath(to) && fails(Rename, 1))
        return -1;
    return REAL("rename", int (*)(const char*, const char*))(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to)
{
    if (markedPath(to) && fails(Rename, 1))
        return -1;
    return REAL("renameat", int (*)(int, const char*, int, const char*))(fromFolder, from, toFolder, to);
}

/* ---- kernel locks ---- */

/* Whether the file at path exists, asked with a raw system call. */
static int present(const char* path)
{
    struct stat status;
    return syscall(SYS_newfstatat, AT_FDCWD, path, &status, 0) == 0;
}

/* Holds a lock of a marked file open, as QM_IOFAULT_LOCK_HOLD says. */
static void holdBeforeLock(int fd, int operation)
{
    const char* hold = getenv("QM_IOFAULT_LOCK_HOLD");
    if (!hold || !*hold || (operation & LOCK_UN) || !present(hold) || !markedDescriptor(fd))
        return;
    const int error = errno;
    char held[4096];
    snprintf(held, sizeof held, "%s.held", hold);
    const long made = syscall(SYS_openat, AT_FDCWD, held, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0)
        syscall(SYS_close, made);
    for (int waited = 0; waited < 6000 && present(hold); ++waited) {
        struct timespec pause = {0, 10000000L};
        nanosleep(&pause, NULL);
    }
    errno = error;
}

int flock(int fd, int operation)
{
    holdBeforeLock(fd, operation);
    return REAL("flock", int (*)(int, int))(fd, operation);
}

/* ---- removals ---- */

/* Waits before a removal of a marked file, as QM_IOFAULT_UNLINK_WAIT_MS says. */
static void waitBeforeRemoval(int folder, const char* path)
{
    const char* wait = getenv("QM_IOFAULT_UNLINK_WAIT_MS");
    const long ms = wait ? atol(wait) : 0;
    if (ms <= 0 || !markedAt(folder, path))
        return;
    const int error = errno;
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
        ;
    errno = error;
}

int unlink(const char* path)
{
    waitBeforeRemoval(AT_FDCWD, path);
    return REAL("unlink", int (*)(const char*))(path);
}

int unlinkat(int folder, const char* path, int flags)
{
    waitBeforeRemoval(folder, path);
    return REAL("unlinkat", int (*)(int, const char*, int))(folder, path, flags);
}

/* ---- opens that write or create ---- */

static mode_t modeOf(int flags, va_list arguments)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(arguments, int) : 0;
}

/* Whether an open with these flags of path is one to fail. */
static int openFails(const char* path, int flags)
{
    return writesOrCreates(flags) && markedPath(path) && fails(Open, 0);
}

#define MODE_OF(flags, mode)                                                                                     \
    do {                                                                                                         \
        va_list arguments;                                                                                       \
        va_start(arguments, flags);                                                                              \
        mode = modeOf(flags, arguments);                                                                         \
        va_end(arguments);                                                                                       \
    } while (0)

int open(const char* path, int flags, ...)
{
    mode_t mode;
    MODE_OF(flags, mode);
    return openFails(path, flags) ? -1 : REAL("open", int (*)(const char*, int, ...))(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    mode_t mode;
    MODE_OF(flags, mode);
    return openFails(path, flags) ? -1 : REAL("open64", int (*)(const char*, int, ...))(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...)
{
    mode_t mode;
    MODE_OF(flags, mode);
    return openFails(path, flags) ? -1 : REAL("openat", int (*)(int, const char*, int, ...))(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...)
{
    mode_t mode;
    MODE_OF(flags, mode);
    return openFails(path, flags) ? -1
                                  : REAL("openat64", int (*)(int, const char*, int, ...))(folder, path, flags, mode);
}

int creat(const char* path, mode_t mode)
{
    if (markedPath(path) && fails(Open, 0))
        return -1;
    return REAL("creat", int (*)(const char*, mode_t))(path, mode);
}

static int writingMode(const char* mode)
{
    return mode && strpbrk(mode, "wa+") != NULL;
}

FILE* fopen(const char* path, const char* mode)
{
    if (writingMode(mode) && markedPath(path) && fails(Open, 0))
        return NULL;
    return REAL("fopen", FILE* (*)(const char*, const char*))(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    if (writingMode(mode) && markedPath(path) && fails(Open, 0))
        return NULL;
    return REAL("fopen64", FILE* (*)(const char*, const char*))(path, mode);
}

int mkdir(const char* path, mode_t mode)
{
    if (markedPath(path) && fails(Open, 0))
        return -1;
    return REAL("mkdir", int (*)(const char*, mode_t))(path, mode);
}

/* ---- reads ---- */

ssize_t read(int fd, void* data, size_t size)
{
    if (markedDescriptor(fd) && fails(Read, 0))
        return -1;
    return REAL("read", ssize_t (*)(int, void*, size_t))(fd, data, size);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset)
{
    if (markedDescriptor(fd) && fails(Read, 0))
        return -1;
    return REAL("pread", ssize_t (*)(int, void*, size_t, off_t))(fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off_t offset)
{
    if (markedDescriptor(fd) && fails(Read, 0))
        return -1;
    return REAL("pread64", ssize_t (*)(int, void*, size_t, off_t))(fd, data, size, offset);
}

size_t fread(void* data, size_t size, size_t count, FILE* stream)
{
    if (markedStream(stream) && fails(Read, 0)) {
        streamFailed(stream);
        return 0;
    }
    return REAL("fread", size_t (*)(void*, size_t, size_t, FILE*))(data, size, count, stream);
}

/* ---- status calls ---- */

int stat(const char* path, struct stat* status)
{
    if (markedPath(path) && fails(Status, 0))
        return -1;
    return REAL("stat", int (*)(const char*, struct stat*))(path, status);
}

int stat64(const char* path, struct stat64* status)
{
    if (markedPath(path) && fails(Status, 0))
        return -1;
    return REAL("stat64", int (*)(const char*, struct stat64*))(path, status);
}

int lstat(const char* path, struct stat* status)
{
    if (markedPath(path) && fails(Status, 0))
        return -1;
    return REAL("lstat", int (*)(const char*, struct stat*))(path, status);
}

int lstat64(const char* path, struct stat64* status)
{
    if (markedPath(path) && fails(Status, 0))
        return -1;
    return REAL("lstat64", int (*)(const char*, struct stat64*))(path, status);
}

int fstat(int fd, struct stat* status)
{
    if (markedDescriptor(fd) && fails(Status, 0))
        return -1;
    return REAL("fstat", int (*)(int, struct stat*))(fd, status);
}

int fstat64(int fd, struct stat64* status)
{
    if (markedDescriptor(fd) && fails(Status, 0))
        return -1;
    return REAL("fstat64", int (*)(int, struct stat64*))(fd, status);
}

int fstatat(int folder, const char* path, struct stat* status, int flags)
{
    if (markedAt(folder, path) && fails(Status, 0))
        return -1;
    return REAL("fstatat", int (*)(int, const char*, struct stat*, int))(folder, path, status, flags);
}

int fstatat64(int folder, const char* path, struct stat64* status, int flags)
{
    if (markedAt(folder, path) && fails(Status, 0))
        return -1;
    return REAL("fstatat64", int (*)(int, const char*, struct stat64*, int))(folder, path, status, flags);
}

int statx(int folder, const char* path, int flags, unsigned int mask, struct statx* status)
{
    if (markedAt(folder, path) && fails(Status, 0))
        return -1;
    return REAL("statx", int (*)(int, const char*, int, unsigned int, struct statx*))(folder, path, flags, mask,
                                                                                      status);
}

/* ---- reads of extended attributes ---- */

ssize_t getxattr(const char* path, const char* name, void* value, size_t size)
{
    if (markedPath(path) && fails(Attribute, 1))
        return -1;
    return REAL("getxattr", ssize_t (*)(const char*, const char*, void*, size_t))(path, name, value, size);
}

ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size)
{
    if (markedPath(path) && fails(Attribute, 1))
        return -1;
    return REAL("lgetxattr", ssize_t (*)(const char*, const char*, void*, size_t))(path, name, value, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size)
{
    if (markedDescriptor(fd) && fails(Attribute, 1))
        return -1;
    return REAL("fgetxattr", ssize_t (*)(int, const char*, void*, size_t))(fd, name, value, size);
}
