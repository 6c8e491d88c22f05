// Sound-file streams over libsndfile, which the module does not link: it
// loads libsndfile at run time from its own folder and binds its functions
// by name. Without libsndfile the stream record hands out an inert stream
// whose opens all fail.
#pragma once

#include <cstdint>
#include <memory>
#include <sndfile.h>

#include "mdlsnd.h"
#include "modmain.h"

// The 40 libsndfile functions the binding needs, in binding order; every one
// must be present for libsndfile to count as loaded.
#define QM_LIBSNDFILE_FUNCTIONS(X)                                                                                   \
    X(sf_open)                                                                                                       \
    X(sf_open_fd)                                                                                                    \
    X(sf_open_virtual)                                                                                               \
    X(sf_error)                                                                                                      \
    X(sf_strerror)                                                                                                   \
    X(sf_error_number)                                                                                               \
    X(sf_perror)                                                                                                     \
    X(sf_error_str)                                                                                                  \
    X(sf_command)                                                                                                    \
    X(sf_format_check)                                                                                               \
    X(sf_seek)                                                                                                       \
    X(sf_set_string)                                                                                                 \
    X(sf_get_string)                                                                                                 \
    X(sf_version_string)                                                                                             \
    X(sf_current_byterate)                                                                                           \
    X(sf_read_raw)                                                                                                   \
    X(sf_write_raw)                                                                                                  \
    X(sf_readf_short)                                                                                                \
    X(sf_writef_short)                                                                                               \
    X(sf_readf_int)                                                                                                  \
    X(sf_writef_int)                                                                                                 \
    X(sf_readf_float)                                                                                                \
    X(sf_writef_float)                                                                                               \
    X(sf_readf_double)                                                                                               \
    X(sf_writef_double)                                                                                              \
    X(sf_read_short)                                                                                                 \
    X(sf_write_short)                                                                                                \
    X(sf_read_int)                                                                                                   \
    X(sf_write_int)                                                                                                  \
    X(sf_read_float)                                                                                                 \
    X(sf_write_float)                                                                                                \
    X(sf_read_double)                                                                                                \
    X(sf_write_double)                                                                                               \
    X(sf_close)                                                                                                      \
    X(sf_write_sync)                                                                                                 \
    X(sf_set_chunk)                                                                                                  \
    X(sf_get_chunk_iterator)                                                                                         \
    X(sf_next_chunk_iterator)                                                                                        \
    X(sf_get_chunk_size)                                                                                             \
    X(sf_get_chunk_data)

// The bound functions, module-wide: psf_open for sf_open and so on; null
// while libsndfile is not loaded.
#define QM_DECLARE_LIBSNDFILE_POINTER(name) extern decltype(&::name) p##name;
QM_LIBSNDFILE_FUNCTIONS(QM_DECLARE_LIBSNDFILE_POINTER)
#undef QM_DECLARE_LIBSNDFILE_POINTER

// Loads libsndfile once per library: "libsndfile.so.1" in the module's own
// folder, or, when the folder holds none, the system's copy by that name.
// Stays loaded until the module unloads.
class LibSndFileLoader {
public:
    constexpr LibSndFileLoader() = default;
    LibSndFileLoader(const LibSndFileLoader&) = delete;
    LibSndFileLoader& operator=(const LibSndFileLoader&) = delete;
    ~LibSndFileLoader();

    // True when libsndfile is (now) loaded with all 40 functions bound; a
    // failed load is tried again at the next call. Safe to call from
    // several threads.
    bool load();

private:
    void unbind();

    void* handle_ = nullptr;
    bool loaded_ = false;
};

extern LibSndFileLoader LibLoader;

// What both stream classes keep: the description and the frame position.
// Class version 2.
class OsdSndStreamBase : public OsiModuleObject<MdlSndStream> {
public:
    int32_t classVersion() const override { return 2; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersTo(name, version, className(), 2);
    }

    const SF_INFO& streamInfo() const override { return info_; }
    int32_t samplingRate() const override { return info_.samplerate; }
    int64_t samples() const override { return info_.frames; }
    int32_t channels() const override { return info_.channels; }
    int32_t format() const override { return info_.format; }
    int32_t sections() const override { return info_.sections; }

protected:
    OsdSndStreamBase() = default;
    ~OsdSndStreamBase() override = default;

    SF_INFO info_{};
    // Frames; moved by the const seeks and reads as well.
    mutable int64_t position_ = 0;
};

// The file a sound stream writes, through a page-aligned buffer of
// Bytes: what the library writes in order collects there and goes to the
// file in whole aligned pieces, so that the system never fills part of a
// page; a write elsewhere (a header rewritten) first sends what the buffer
// holds. A failed write of the system is told by the library call that
// caused it or by close, with errno the system's reason.
class OsdWriteBehind {
public:
    static constexpr int64_t Bytes = int64_t{1} << 20;
    static constexpr int64_t PageBytes = 4096;

    OsdWriteBehind() = default;
    OsdWriteBehind(const OsdWriteBehind&) = delete;
    OsdWriteBehind& operator=(const OsdWriteBehind&) = delete;
    // Closes the file, a failure untold.
    ~OsdWriteBehind();

    // Creates or truncates the file as the library would (mode 0666 less
    // the umask); false, errno set, when it cannot.
    bool open(const char* path);
    // The library's callbacks; the user data is this object.
    SF_VIRTUAL_IO* io() { return &io_; }
    // Writes what the buffer holds and closes the file: false, errno the
    // first failure's, when any write or the close failed.
    bool close();
    // The system's error of the first failed write, 0 while none failed.
    int error() const { return error_; }

private:
    static sf_count_t length(void* self);
    static sf_count_t seek(sf_count_t offset, int whence, void* self);
    static sf_count_t read(void* data, sf_count_t count, void* self);
    static sf_count_t write(const void* data, sf_count_t count, void* self);
    static sf_count_t tell(void* self);
    // Sends what the buffer holds to the file at its place.
    bool flush();

    SF_VIRTUAL_IO io_{&length, &seek, &read, &write, &tell};
    int fd_ = -1;
    unsigned char* buffer_ = nullptr;
    int64_t start_ = 0;      // file offset of the buffer's first byte
    int64_t fill_ = 0;       // bytes the buffer holds
    int64_t position_ = 0;   // where the library writes next
    int64_t length_ = 0;
    int error_ = 0;
};

// A sound file through libsndfile (loaded before any is created). Reads and
// writes convert through a fixed block on the stack (2048 doubles; 8192
// floats for a file of floats), so they allocate nothing. Class name "MdlSndStream".
class OsdSndStream : public OsdSndStreamBase {
public:
    // Samples per libsndfile call; the frames per call are this divided by
    // the file's channels.
    static constexpr int32_t BlockSamples = 2048;
    // The same for files of 32-bit floats, which go through as floats.
    static constexpr int32_t FloatBlockSamples = 8192;
    // The VBR encoding quality set on every file opened for writing.
    static constexpr double VbrEncodingQuality = 0.7;

    OsdSndStream() = default;
    // Closes the file.
    ~OsdSndStream() override;

    const char* className() const override { return "MdlSndStream"; }

    bool openForWriting(const char* path, const MdlSndStream* other) override;
    bool openForWriting(const char* path, const SF_INFO& info) override;
    bool openForReading(const char* path) override;
    bool close() override;
    bool isOpen() const override { return open_; }
    bool updateFormat(SF_INFO& info, int32_t format) const override;
    int64_t seekAbsolute(int64_t frame) const override;
    int64_t seekAbsoluteFromEnd(int64_t frames) const override;
    int64_t seekRelative(int64_t frames) const override;
    int64_t seekStart() const override;
    int64_t seekEnd() const override;
    int64_t tell() const override { return position_; }
    int32_t read(MdlInterleavedBuffer* buffer, int32_t& bufferFrame, int32_t frames) const override;
    int32_t write(const MdlInterleavedBuffer* buffer, int32_t& bufferFrame, int32_t frames) override;
    bool seekable() const override { return info_.seekable != 0; }
    int32_t numberOfSupportedFileTypes() const override;
    bool supportedFileTypeInfo(int32_t index, const char*& name, const char*& extension) const override;

private:
    // Whether a transfer of `frames` frames between this file and the buffer
    // from bufferFrame on can take place.
    bool canTransfer(const MdlInterleavedBuffer* buffer, int32_t bufferFrame, int32_t frames) const;
    int64_t seek(int64_t frames, int whence) const;
    // The transfers through a block of blockSamples samples of the type the
    // file goes through libsndfile as.
    template <class Sample>
    int32_t readThrough(Sample* block, int32_t blockSamples, MdlInterleavedBuffer* buffer, int32_t& bufferFrame,
                        int32_t frames) const;
    template <class Sample>
    int32_t writeThrough(Sample* block, int32_t blockSamples, const MdlInterleavedBuffer* buffer,
                         int32_t& bufferFrame, int32_t frames);

    SNDFILE* handle_ = nullptr;
    bool open_ = false;
    bool writing_ = false;
    // The file written, for every type whose writer does not need the
    // file's name.
    std::unique_ptr<OsdWriteBehind> behind_;
};

// The stream handed out when libsndfile cannot be loaded: it never opens.
// A write-open keeps the requested description. Class name
// "MdlSndStreamWave".
class OsdSndStreamWave : public OsdSndStreamBase {
public:
    OsdSndStreamWave() = default;
    ~OsdSndStreamWave() override = default;

    const char* className() const override { return "MdlSndStreamWave"; }

    bool openForWriting(const char*, const MdlSndStream*) override { return false; }
    bool openForWriting(const char* path, const SF_INFO& info) override;
    bool openForReading(const char*) override { return false; }
    bool close() override { return false; }
    bool isOpen() const override { return false; }
    bool updateFormat(SF_INFO&, int32_t) const override { return false; }
    int64_t seekAbsolute(int64_t) const override { return 0; }
    int64_t seekAbsoluteFromEnd(int64_t) const override { return 0; }
    int64_t seekRelative(int64_t) const override { return 0; }
    int64_t seekStart() const override { return 0; }
    int64_t seekEnd() const override { return 0; }
    int64_t tell() const override { return 0; }
    int32_t read(MdlInterleavedBuffer*, int32_t&, int32_t) const override { return 0; }
    int32_t write(const MdlInterleavedBuffer*, int32_t&, int32_t) override { return 0; }
    bool seekable() const override { return false; }
    // One type, "aiff files" ("*.aiff").
    int32_t numberOfSupportedFileTypes() const override { return 1; }
    bool supportedFileTypeInfo(int32_t index, const char*& name, const char*& extension) const override;
};

// The sound-stream class record (version 2): loads libsndfile at each
// creation until it succeeds, and hands out an OsdSndStream, or an
// OsdSndStreamWave while libsndfile cannot be loaded.
class MdlSndStream2Class : public OsiClass {
public:
    MdlSndStream2Class(const char* classIdentifier, int32_t version) : OsiClass(classIdentifier, version, true, nullptr)
    {
    }

    MdlInterface* create() const override;
};
