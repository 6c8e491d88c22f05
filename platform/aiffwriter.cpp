/*
 * Writes 16-bit AIFF audio through libsndfile into an empty temporary file the caller made, then
 * completes it and moves it to its final name without replacing anything there. The calls go
 * create, any number of writes, then publish or discard; the destructor discards. Every failure is
 * noted in failed_, which stops further writes, and the first errno is kept in error_.
 */
#include "aiffwriter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Renames without replacing an existing target. File systems without the
// atomic form get a hard link and an unlink, which refuses an existing
// target just the same.
bool renameNoReplace(const char* from, const char* to)
{
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    // Only a system or file system that lacks the no-replace form falls back; EEXIST and other
    // errors end here.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // link fails with EEXIST on an existing target, so the fallback also never replaces a file.
    if (::link(from, to) != 0)
        return false;
    ::unlink(from);
    return true;
}

} // namespace

OsdAiffWriter::~OsdAiffWriter()
{
    discard();
}

void OsdAiffWriter::failed(int error)
{
    // Only the first errno is kept; a library failure that set none counts as EIO.
    if (error_ == 0)
        error_ = error != 0 ? error : EIO;
    failed_ = true;
}

bool OsdAiffWriter::discardFailed()
{
    const int error = error_;
    discard();
    // If no errno was noted before, a close failing inside discard would set one; restoring the
    // saved value drops it.
    error_ = error;
    return false;
}

bool OsdAiffWriter::create(const char* temporaryPath, int32_t samplingRate, int32_t channels)
{
    discard();
    error_ = 0;
    if (!temporaryPath || !*temporaryPath || samplingRate <= 0 || channels < 1 || channels > 8)
        return false;
    // O_NOFOLLOW refuses a symbolic link, and the fstat check refuses anything but an empty
    // regular file.
    descriptor_ = ::open(temporaryPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (descriptor_ >= 0 && (::fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0)) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
    if (descriptor_ < 0)
        return false;
    path_ = ::strdup(temporaryPath);
    SF_INFO info = {};
    info.samplerate = samplingRate;
    info.channels = channels;
    info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    // SF_FALSE leaves the descriptor open for finish to sync and close.
    file_ = path_ ? sf_open_fd(descriptor_, SFM_WRITE, &info, SF_FALSE) : nullptr;
    if (!file_) {
        discard();
        return false;
    }
    channels_ = channels;
    frames_ = 0;
    failed_ = false;
    return true;
}

bool OsdAiffWriter::write(const int16_t* samples, int32_t frames)
{
    if (!file_ || failed_ || !samples || frames < 0)
        return false;
    // Cleared so that a short write without an errno is reported as EIO.
    errno = 0;
    const sf_count_t written = sf_writef_short(file_, samples, frames);
    if (written != frames) {
        failed(errno);
        return false;
    }
    frames_ += frames;
    return true;
}

bool OsdAiffWriter::finish()
{
    bool ok = !failed_;
    if (file_) {
        // The header holds the frame count; it is written by the close.
        errno = 0;
        if (sf_close(file_) != 0) {
            failed(errno);
            ok = false;
        }
        file_ = nullptr;
    }
    if (descriptor_ >= 0) {
        // The header that sf_close writes reaches the disk before the rename makes the file
        // visible.
        if (::fsync(descriptor_) != 0) {
            failed(errno);
            ok = false;
        }
        if (::close(descriptor_) != 0) {
            failed(errno);
            ok = false;
        }
        descriptor_ = -1;
    }
    return ok;
}

bool OsdAiffWriter::publish(const char* target)
{
    if (!file_ || !target || !*target)
        return discardFailed();
    if (!finish())
        return discardFailed();
    if (!renameNoReplace(path_, target)) {
        failed(errno);
        return discardFailed();
    }
    // path_ is cleared without unlinking, so a later discard cannot remove the published file.
    std::free(path_);
    path_ = nullptr;
    return true;
}

void OsdAiffWriter::discard()
{
    finish();
    if (path_) {
        ::unlink(path_);
        std::free(path_);
        path_ = nullptr;
    }
    channels_ = 0;
    frames_ = 0;
    failed_ = false;
}
