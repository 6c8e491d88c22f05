// Writing of 16-bit big-endian PCM AIFF files, standing in for the platform's
// audio file service (libsndfile's AIFF writer). The file is created fresh
// under a temporary name and reaches its final name only when it is whole,
// and never over an existing file.
#pragma once

#include <cstdint>

#include <sndfile.h>

class OsdAiffWriter {
public:
    OsdAiffWriter() = default;
    OsdAiffWriter(const OsdAiffWriter&) = delete;
    OsdAiffWriter& operator=(const OsdAiffWriter&) = delete;
    // Discards a file that was created but not published.
    ~OsdAiffWriter();

    // Writes into temporaryPath, an empty file the caller made exclusively
    // for this (a file with content is never touched), for samplingRate Hz
    // and 1 to 8 channels. False when it is missing, not an empty regular
    // file, or cannot be opened.
    bool create(const char* temporaryPath, int32_t samplingRate, int32_t channels);
    // Appends frames × channels interleaved native samples; false unless all
    // were written. After a failure the file can only be discarded.
    bool write(const int16_t* samples, int32_t frames);
    // Completes the file (header, flush to disk) and renames it to target,
    // which must not exist. False, with the temporary file removed, when
    // anything failed or target exists.
    bool publish(const char* target);
    // Closes and removes the temporary file.
    void discard();

    bool isOpen() const { return file_ != nullptr; }
    int64_t framesWritten() const { return frames_; }
    // The errno of the first write, close, sync or rename that failed since
    // the last create (0 when none did), also after the discard that
    // followed it.
    int error() const { return error_; }

private:
    // Notes a failure and its errno (EIO when the library set none).
    void failed(int error);
    // Discards the file, keeping the failure's errno; answers false.
    bool discardFailed();
    // Closes libsndfile and the descriptor; false when either reported an
    // error or a write had failed.
    bool finish();

    SNDFILE* file_ = nullptr;
    int descriptor_ = -1;
    char* path_ = nullptr;
    int32_t channels_ = 0;
    int64_t frames_ = 0;
    bool failed_ = false;
    int error_ = 0;
};
