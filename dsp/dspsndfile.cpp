#include "dspsndfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <unistd.h>

#include "copath.h"
#include "costring.h"
#include "mdldsp.h"
#include "module.h"

#define QM_DEFINE_LIBSNDFILE_POINTER(name) decltype(&::name) p##name = nullptr;
QM_LIBSNDFILE_FUNCTIONS(QM_DEFINE_LIBSNDFILE_POINTER)
#undef QM_DEFINE_LIBSNDFILE_POINTER

LibSndFileLoader LibLoader;

namespace {

// libsndfile's file name on this platform, in the module's folder and as the
// system's library name.
constexpr const char* LibSndFileName = "libsndfile.so.1";

// Two threads creating the first stream of a process must not load twice.
std::mutex LoadMutex;

} // namespace

// ---- LibSndFileLoader ----

LibSndFileLoader::~LibSndFileLoader()
{
    if (handle_)
        MdlFreeLibrary(handle_);
    unbind();
}

bool LibSndFileLoader::load()
{
    std::lock_guard<std::mutex> hold(LoadMutex);
    if (loaded_)
        return true;

    // The copy beside the module comes first; a folder without one (or an
    // unknown module path) leaves the choice to the system's library search.
    string_ext<char> path = OsiPathFromFile(modulePath());
    const bool inFolder = !path.empty();
    path += LibSndFileName;
    if (!inFolder || access(path.c_str(), F_OK) != 0)
        path = LibSndFileName;

    handle_ = MdlLoadLibrary(path.c_str());
    if (!handle_)
        return false;

    bool complete = true;
#define QM_BIND_LIBSNDFILE_POINTER(name)                                                                             \
    p##name = reinterpret_cast<decltype(p##name)>(MdlGetProcAddress(handle_, #name, 0));                            \
    complete = complete && p##name != nullptr;
    QM_LIBSNDFILE_FUNCTIONS(QM_BIND_LIBSNDFILE_POINTER)
#undef QM_BIND_LIBSNDFILE_POINTER

    if (!complete) {
        unbind();
        MdlFreeLibrary(handle_);
        handle_ = nullptr;
        return false;
    }
    loaded_ = true;
    return true;
}

void LibSndFileLoader::unbind()
{
#define QM_CLEAR_LIBSNDFILE_POINTER(name) p##name = nullptr;
    QM_LIBSNDFILE_FUNCTIONS(QM_CLEAR_LIBSNDFILE_POINTER)
#undef QM_CLEAR_LIBSNDFILE_POINTER
    loaded_ = false;
}

// ---- OsdWriteBehind ----

OsdWriteBehind::~OsdWriteBehind()
{
    close();
}

bool OsdWriteBehind::open(const char* path)
{
    buffer_ = static_cast<unsigned char*>(std::aligned_alloc(PageBytes, Bytes));
    if (!buffer_) {
        errno = ENOMEM;
        return false;
    }
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
}

bool OsdWriteBehind::close()
{
    bool ok = fd_ < 0 || flush();
    if (fd_ >= 0 && ::close(fd_) != 0 && ok) {
        error_ = errno != 0 ? errno : EIO;
        ok = false;
    }
    fd_ = -1;
    std::free(buffer_);
    buffer_ = nullptr;
    fill_ = 0;
    if (!ok)
        errno = error_;
    return ok;
}

bool OsdWriteBehind::flush()
{
    if (error_ != 0)
        return false;
    int64_t written = 0;
    if (fill_ > 0 && ::lseek(fd_, start_, SEEK_SET) < 0)
        error_ = errno != 0 ? errno : EIO;
    while (error_ == 0 && written < fill_) {
        const ssize_t n = ::write(fd_, buffer_ + written, size_t(fill_ - written));
        if (n > 0)
            written += n;
        else if (n == 0 || errno != EINTR)
            error_ = n < 0 && errno != 0 ? errno : EIO;
    }
    if (error_ != 0)
        return false;
    start_ += fill_;
    fill_ = 0;
    return true;
}

sf_count_t OsdWriteBehind::length(void* self)
{
    return static_cast<OsdWriteBehind*>(self)->length_;
}

sf_count_t OsdWriteBehind::seek(sf_count_t offset, int whence, void* self)
{
    auto* file = static_cast<OsdWriteBehind*>(self);
    const int64_t base = whence == SEEK_CUR ? file->position_ : whence == SEEK_END ? file->length_ : 0;
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    file->position_ = base + offset;
    return file->position_;
}

sf_count_t OsdWriteBehind::read(void*, sf_count_t, void*)
{
    // A file opened for writing is never read back: the library's writers
    // (the encoders' too) only write, seek and tell, as they must for the
    // files the library opens write-only itself.
    return 0;
}

sf_count_t OsdWriteBehind::write(const void* data, sf_count_t count, void* self)
{
    auto* file = static_cast<OsdWriteBehind*>(self);
    const auto* bytes = static_cast<const unsigned char*>(data);
    sf_count_t done = 0;
    while (done < count && file->error_ == 0) {
        // A write that neither continues nor overwrites what the buffer
        // holds, or meets it full, starts a new piece where it writes.
        const int64_t at = file->position_ - file->start_;
        if (at < 0 || at > file->fill_ || at == Bytes) {
            if (!file->flush())
                break;
            file->start_ = file->position_;
            continue;
        }
        const int64_t n = std::min<int64_t>(count - done, Bytes - at);
        std::memcpy(file->buffer_ + at, bytes + done, size_t(n));
        done += n;
        file->position_ += n;
        file->fill_ = std::max(file->fill_, at + n);
        file->length_ = std::max(file->length_, file->position_);
    }
    if (done < count)
        errno = file->error_;
    return done;
}

sf_count_t OsdWriteBehind::tell(void* self)
{
    return static_cast<OsdWriteBehind*>(self)->position_;
}

namespace {

// Every type is written through a write-behind file, so that each write
// the library makes is checked, those it makes inside sf_close as well (the
// compressed types end their stream there). The exceptions are the types
// whose writers need the file's name: Sound Designer II keeps a resource
// fork beside the file, and 8SVX and MPC 2000 write the name into their
// header; they go to the path itself.
bool writesBehind(int32_t format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_SD2:
    case SF_FORMAT_SVX:
    case SF_FORMAT_MPC2K:
        return false;
    default:
        return true;
    }
}

} // namespace

// ---- OsdSndStream ----

OsdSndStream::~OsdSndStream()
{
    close();
}

bool OsdSndStream::openForWriting(const char* path, const MdlSndStream* other)
{
    if (!other)
        return false;
    return openForWriting(path, other->streamInfo());
}

bool OsdSndStream::openForWriting(const char* path, const SF_INFO& info)
{
    close();
    info_ = info;
    if (!psf_format_check(&info_))
        return false;
    if (path && writesBehind(info_.format)) {
        behind_ = std::make_unique<OsdWriteBehind>();
        if (behind_->open(path))
            handle_ = psf_open_virtual(behind_->io(), SFM_WRITE, &info_, behind_.get());
    } else if (path) {
        handle_ = psf_open(path, SFM_WRITE, &info_);
    }
    if (!handle_) {
        const int error = errno;
        close();
        errno = error;
        return false;
    }
    // Only the compressed formats use it; the others ignore the command.
    double quality = VbrEncodingQuality;
    psf_command(handle_, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    open_ = true;
    writing_ = true;
    position_ = 0;
    return true;
}

namespace {

// After libsndfile stopped on a file (an open that failed, a read that came
// short), with error the errno it left: errno becomes the system's reason
// when a call of the system failed, and 0 when the file itself is the cause
// (not sound, or at its end). A failed read of the medium counts whichever
// way libsndfile files it.
void keepSystemError(SNDFILE* handle, int error)
{
    errno = psf_error(handle) == SF_ERR_SYSTEM ? (error != 0 ? error : EIO) : error == EIO ? EIO : 0;
}

} // namespace

bool OsdSndStream::openForReading(const char* path)
{
    close();
    errno = 0;
    if (!path || !(handle_ = psf_open(path, SFM_READ, &info_))) {
        const int error = path ? errno : EINVAL;
        close();
        keepSystemError(nullptr, error);
        return false;
    }
    // libsndfile may open a file whose header it could not read whole (a
    // read of the system failed): the description would then be wrong.
    if (psf_error(handle_) == SF_ERR_SYSTEM) {
        const int error = errno != 0 ? errno : EIO;
        close();
        errno = error;
        return false;
    }
    open_ = true;
    position_ = 0;
    return true;
}

bool OsdSndStream::close()
{
    // sf_close completes a file opened for writing; a close that fails
    // leaves a file the caller must not count as finished. sf_close answers
    // only for the close of the file itself: the header that gives the
    // data's length is written first, where a failed write shows. The
    // streamed, compressed types end their stream in the close itself; the
    // write-behind file, which every type but a few goes through, tells a
    // write that failed there.
    bool headerWritten = true;
    const int32_t major = info_.format & SF_FORMAT_TYPEMASK;
    const bool streamed = major == SF_FORMAT_OGG || major == SF_FORMAT_FLAC || major == SF_FORMAT_MPEG;
    if (handle_ && writing_ && !streamed) {
        psf_command(handle_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        headerWritten = psf_error(handle_) == SF_ERR_NO_ERROR;
    }
    bool closed = handle_ && psf_close(handle_) == 0 && headerWritten;
    handle_ = nullptr;
    if (behind_) {
        // What the buffer still holds goes now; the first failure of a
        // write, here or before, is the reason.
        closed = behind_->close() && closed;
        const int error = behind_->error();
        behind_.reset();
        if (error != 0)
            errno = error;
    }
    writing_ = false;
    info_ = SF_INFO{};
    position_ = 0;
    open_ = false;
    return closed;
}

namespace {

// The subtype that fitting a format falls back to when the requested
// combination is refused: 16-bit PCM, with the byte order the major type
// always uses where it has one.
int32_t fallbackSubtype(int32_t format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_VOC:
    case SF_FORMAT_WAVEX:
        return SF_ENDIAN_LITTLE | SF_FORMAT_PCM_16;
    case SF_FORMAT_AIFF:
    case SF_FORMAT_SVX:
    case SF_FORMAT_HTK:
    case SF_FORMAT_SDS:
        return SF_ENDIAN_BIG | SF_FORMAT_PCM_16;
    case SF_FORMAT_AU:
    case SF_FORMAT_RAW:
    case SF_FORMAT_PAF:
    case SF_FORMAT_NIST:
    case SF_FORMAT_IRCAM:
    case SF_FORMAT_W64:
    case SF_FORMAT_MAT4:
    case SF_FORMAT_MAT5:
    case SF_FORMAT_PVF:
    case SF_FORMAT_XI:
    case SF_FORMAT_AVR:
    case SF_FORMAT_SD2:
    case SF_FORMAT_FLAC:
    case SF_FORMAT_CAF:
    case SF_FORMAT_WVE:
    case SF_FORMAT_MPC2K:
    case SF_FORMAT_RF64:
        return SF_FORMAT_PCM_16;
    default:
        return format & SF_FORMAT_SUBMASK;
    }
}

} // namespace

bool OsdSndStream::updateFormat(SF_INFO& info, int32_t format) const
{
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) {
        info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        return psf_format_check(&info) != 0;
    }
    // The subtype the request names wins, a codec (ADPCM, u-law, A-law) as
    // well as a plain sample format: the file is written in the encoding
    // chosen. A request without one keeps the description's.
    const int32_t requested = format & SF_FORMAT_SUBMASK;
    const int32_t subtype = requested != 0 ? requested : info.format & SF_FORMAT_SUBMASK;
    info.format = (format & (SF_FORMAT_TYPEMASK | SF_FORMAT_ENDMASK)) | subtype;
    if (psf_format_check(&info))
        return true;
    info.format = (format & SF_FORMAT_TYPEMASK) | fallbackSubtype(format);
    return psf_format_check(&info) != 0;
}

int64_t OsdSndStream::seek(int64_t frames, int whence) const
{
    position_ = psf_seek(handle_, frames, whence);
    return position_;
}

int64_t OsdSndStream::seekAbsolute(int64_t frame) const
{
    return seek(frame, SEEK_SET);
}

int64_t OsdSndStream::seekAbsoluteFromEnd(int64_t frames) const
{
    return seek(-frames, SEEK_END);
}

int64_t OsdSndStream::seekRelative(int64_t frames) const
{
    return seek(frames, SEEK_CUR);
}

int64_t OsdSndStream::seekStart() const
{
    return seek(0, SEEK_SET);
}

int64_t OsdSndStream::seekEnd() const
{
    return seek(0, SEEK_END);
}

bool OsdSndStream::canTransfer(const MdlInterleavedBuffer* buffer, int32_t bufferFrame, int32_t frames) const
{
    // A closed stream has no channels to divide the block by; a frame
    // outside the ring would be outside the buffer's storage.
    return open_ && buffer && frames > 0 && info_.channels <= buffer->channels() && buffer->size() > 0 &&
           bufferFrame >= 0 && bufferFrame < buffer->size() && buffer->readBuffer(0);
}

namespace {

// libsndfile's frame transfers by sample type.
sf_count_t readFrames(SNDFILE* handle, double* block, sf_count_t frames)
{
    return psf_readf_double(handle, block, frames);
}

sf_count_t readFrames(SNDFILE* handle, float* block, sf_count_t frames)
{
    return psf_readf_float(handle, block, frames);
}

sf_count_t writeFrames(SNDFILE* handle, const double* block, sf_count_t frames)
{
    return psf_writef_double(handle, block, frames);
}

sf_count_t writeFrames(SNDFILE* handle, const float* block, sf_count_t frames)
{
    return psf_writef_float(handle, block, frames);
}

// A file of 32-bit floats goes through libsndfile as floats: each value
// converts exactly as libsndfile would convert it, and the library then
// moves whole blocks to and from the file instead of converting them
// through its own small buffer, one system call per few kilobytes.
bool holdsFloats(const SF_INFO& info)
{
    return (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
}

// The buffer's frames lie side by side as the file's do: as many channels,
// one after the other with no gap.
bool sideBySide(int32_t bufferChannels, int32_t fileChannels, int32_t stride)
{
    return bufferChannels == fileChannels && stride == fileChannels;
}

// Moves `frames` frames of `channels` samples between a block and a ring
// buffer laid out side by side, from its frame `frame` on, in at most two
// spans (up to the ring's end, then from its start); `move` takes the
// block's and the buffer's first samples of a span and its sample count.
// Returns the buffer's frame after the last one moved.
template <class Block, class Samples, class Move>
int32_t convertSpans(Block* block, int32_t frames, int32_t channels, Samples* samples, int32_t frame,
                     int32_t size, Move move)
{
    for (int32_t done = 0; done < frames;) {
        const int32_t span = std::min(frames - done, size - frame);
        move(block + int64_t(done) * channels, samples + int64_t(frame) * channels, int64_t(span) * channels);
        done += span;
        frame += span;
        if (frame == size)
            frame = 0;
    }
    return frame;
}

} // namespace

int32_t OsdSndStream::read(MdlInterleavedBuffer* buffer, int32_t& bufferFrame, int32_t frames) const
{
    if (!canTransfer(buffer, bufferFrame, frames))
        return 0;
    if (holdsFloats(info_)) {
        float block[FloatBlockSamples];
        return readThrough(block, FloatBlockSamples, buffer, bufferFrame, frames);
    }
    double block[BlockSamples];
    return readThrough(block, BlockSamples, buffer, bufferFrame, frames);
}

template <class Sample>
int32_t OsdSndStream::readThrough(Sample* block, int32_t blockSamples, MdlInterleavedBuffer* buffer,
                                  int32_t& bufferFrame, int32_t frames) const
{
    const int32_t fileChannels = info_.channels;
    const int32_t bufferChannels = buffer->channels();
    const int32_t chunk = blockSamples / fileChannels;
    const int32_t stride = buffer->alignment();
    const int32_t size = buffer->size();
    double* samples = buffer->writeBuffer(0);

    int32_t frame = bufferFrame;
    int32_t total = 0;
    int32_t remaining = frames;
    while (remaining > 0) {
        const int32_t n = std::min(remaining, chunk);
        errno = 0;
        const sf_count_t got = readFrames(handle_, block, n);
        if (got < n)
            keepSystemError(handle_, errno);
        if (got <= 0)
            break;
        const Sample* in = block;
        if (sideBySide(bufferChannels, fileChannels, stride)) {
            frame = convertSpans(in, int32_t(got), fileChannels, samples, frame, size,
                                 [](const Sample* from, double* into, int64_t count) {
                                     std::copy(from, from + count, into);
                                 });
        } else {
            for (sf_count_t i = 0; i < got; ++i, in += fileChannels) {
                double* out = samples + static_cast<int64_t>(frame) * stride;
                for (int32_t c = 0; c < fileChannels; ++c)
                    out[c] = in[c];
                // Further buffer channels repeat the file's channels: a mono
                // file fills every channel with its sample.
                for (int32_t c = fileChannels; c < bufferChannels; ++c)
                    out[c] = in[c % fileChannels];
                if (++frame == size)
                    frame = 0;
            }
        }
        total += static_cast<int32_t>(got);
        remaining -= n;
        if (got < n)
            break;
    }
    if (total > 0) {
        position_ += total;
        bufferFrame = frame;
    }
    return total;
}

int32_t OsdSndStream::write(const MdlInterleavedBuffer* buffer, int32_t& bufferFrame, int32_t frames)
{
    if (!canTransfer(buffer, bufferFrame, frames))
        return 0;
    int32_t written = 0;
    if (holdsFloats(info_)) {
        float block[FloatBlockSamples];
        written = writeThrough(block, FloatBlockSamples, buffer, bufferFrame, frames);
    } else {
        double block[BlockSamples];
        written = writeThrough(block, BlockSamples, buffer, bufferFrame, frames);
    }
    // A failed write of the buffer tells the system's reason.
    if (behind_ && behind_->error() != 0)
        errno = behind_->error();
    return written;
}

template <class Sample>
int32_t OsdSndStream::writeThrough(Sample* block, int32_t blockSamples, const MdlInterleavedBuffer* buffer,
                                   int32_t& bufferFrame, int32_t frames)
{
    const int32_t fileChannels = info_.channels;
    const int32_t chunk = blockSamples / fileChannels;
    const int32_t stride = buffer->alignment();
    const int32_t size = buffer->size();
    const double* samples = buffer->readBuffer(0);

    int32_t frame = bufferFrame;
    int32_t total = 0;
    int32_t remaining = frames;
    while (remaining > 0) {
        const int32_t n = std::min(remaining, chunk);
        Sample* out = block;
        if (sideBySide(buffer->channels(), fileChannels, stride)) {
            frame = convertSpans(out, n, fileChannels, samples, frame, size,
                                 [](Sample* into, const double* from, int64_t count) {
                                     for (int64_t s = 0; s < count; ++s)
                                         into[s] = static_cast<Sample>(from[s]);
                                 });
        } else {
            for (int32_t i = 0; i < n; ++i, out += fileChannels) {
                const double* in = samples + static_cast<int64_t>(frame) * stride;
                for (int32_t c = 0; c < fileChannels; ++c)
                    out[c] = static_cast<Sample>(in[c]);
                if (++frame == size)
                    frame = 0;
            }
        }
        // A short write does not end the transfer: the total tells.
        const sf_count_t written = writeFrames(handle_, block, n);
        if (written > 0)
            total += static_cast<int32_t>(written);
        remaining -= n;
    }
    if (total > 0) {
        position_ += total;
        bufferFrame = frame;
    }
    return total;
}

int32_t OsdSndStream::numberOfSupportedFileTypes() const
{
    int count = 0;
    psf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    return count;
}

bool OsdSndStream::supportedFileTypeInfo(int32_t index, const char*& name, const char*& extension) const
{
    // libsndfile checks the record's size: it is the platform's own.
    SF_FORMAT_INFO info{index, nullptr, nullptr};
    const bool found = psf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0;
    name = found ? info.name : nullptr;
    extension = found ? info.extension : nullptr;
    return found;
}

// ---- OsdSndStreamWave ----

bool OsdSndStreamWave::openForWriting(const char*, const SF_INFO& info)
{
    info_ = info;
    return false;
}

bool OsdSndStreamWave::supportedFileTypeInfo(int32_t index, const char*& name, const char*& extension) const
{
    name = nullptr;
    extension = nullptr;
    if (index != 0)
        return false;
    name = "aiff files";
    extension = "*.aiff";
    return true;
}

// ---- MdlSndStream2Class ----

MdlInterface* MdlSndStream2Class::create() const
{
    if (LibLoader.load())
        return new (std::nothrow) OsdSndStream;
    return new (std::nothrow) OsdSndStreamWave;
}
