#include "cofilelock.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cofile.h"
#include "copath.h"
#include "cosync.h"

namespace {

string_ext<char> lockFileOf(const char* path)
{
    string_ext<char> lockPath(path);
    lockPath += ".lck";
    return lockPath;
}

constexpr int64_t CopyPieceSize = 4096;
constexpr int TemporaryNameTries = 20;

} // namespace

// ---- OsiFileLock ----

OsiFileLock::~OsiFileLock()
{
    unlock();
}

bool OsiFileLock::tryLock(const char* path)
{
    // Taking a second lock would lose the descriptor of the first, and its
    // lock file would then never be deleted.
    if (descriptor_ != -1)
        return false;
    lockPath_ = lockFileOf(path);
    // Exclusive creation is atomic in the file system: exactly one of any
    // number of contenders succeeds.
    descriptor_ = ::open(lockPath_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    return descriptor_ != -1;
}

bool OsiFileLock::lock(const char* path, int sleepMs, int tries)
{
    if (tries < 1)
        return false;
    unsigned int pause = sleepMs > 0 ? unsigned(sleepMs) : 0u;
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (tryLock(path))
            return true;
        msSleep(pause);
    }
    return false;
}

void OsiFileLock::unlock()
{
    if (descriptor_ == -1)
        return;
    ::close(descriptor_);
    ::unlink(lockPath_.c_str());
    descriptor_ = -1;
}

bool OsiFileLock::isLock(const char* path)
{
    return OsiFileStatus().statusOf(lockFileOf(path).c_str());
}

void OsiFileLock::clearLock(const char* path)
{
    ::unlink(lockFileOf(path).c_str());
}

// ---- OsiTemporaryFileName ----

OsiTemporaryFileName::OsiTemporaryFileName(const char* path)
{
    createFileName(path);
}

OsiTemporaryFileName::OsiTemporaryFileName(const char* path, string_ext<char>& output)
{
    if (createFileName(path))
        output = name_;
    else
        output.clear();
}

bool OsiTemporaryFileName::createFileName(const char* path)
{
    found_ = false;
    name_.clear();
    if (!path)
        return false;
    OsiFilePath parts(path);
    if (parts.name.empty())
        return false;
    // The generator is deliberately not seeded here: the sequence is that of
    // the process's C library state.
    OsiFilePath candidate(parts);
    for (int attempt = 0; attempt < TemporaryNameTries && !found_; ++attempt) {
        int number = std::rand() % 10000;
        candidate.name.sprintf("%stmp%08d", parts.name.c_str(), number);
        candidate.join(name_, true);
        found_ = !OsiFileStatus().statusOf(name_.c_str());
    }
    return found_;
}

// ---- OsiFileCopy ----

OsiFileCopy::OsiFileCopy(const char* source, const char* destination)
{
    succeeded_ = copy(source, destination);
}

bool OsiFileCopy::copy(const char* source, const char* destination)
{
    if (!source || !destination)
        return false;
    // Opening the destination for writing empties it; when it is the source
    // itself that would destroy the data.
    OsiFileStatus from(source);
    OsiFileStatus to(destination);
    if (from.st_ino != 0 && from.st_ino == to.st_ino && from.st_dev == to.st_dev)
        return false;

    OsiFileStream in(source, "rb");
    if (!in.isOpen())
        return false;
    OsiFileStream out(destination, "wb");
    if (!out.isOpen())
        return false;

    if (!in.seekEnd())
        return false;
    int64_t remaining = in.tell();
    if (remaining < 0 || !in.seek(0))
        return false;

    char piece[CopyPieceSize];
    bool ok = true;
    while (ok && remaining > 0) {
        int64_t size = remaining > CopyPieceSize ? CopyPieceSize : remaining;
        ok = in.read(piece, OsiFileStream::RawBlock, 1, static_cast<unsigned long>(size)) &&
             out.write(piece, OsiFileStream::RawBlock, 1, static_cast<unsigned long>(size));
        remaining -= size;
    }
    // Write errors may only show when the buffer goes to disk.
    ok = ok && out.flush() && !out.error();
    in.close();
    out.close();

    // Only the owner's bits are carried over: the copy is private to its
    // owner whatever the group and others may do with the source.
    OsiFileStatus sourceStatus(source);
    ::chmod(destination, sourceStatus.st_mode & 0700);
    return ok;
}

// ---- OsiFileNameFromPath ----

OsiFileNameFromPath::OsiFileNameFromPath(const char* path)
{
    if (!path)
        return;
    const char* last = std::strrchr(path, '\\');
    if (!last)
        last = std::strrchr(path, '/');
    name_ = last ? last + 1 : path;
}

// ---- time zone ----

int reset_time_zone()
{
    // putenv keeps this very text in the environment.
    static char entry[] = "TZ=";
    return ::putenv(entry);
}
