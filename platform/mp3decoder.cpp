#include "mp3decoder.h"

#include <fcntl.h>
#include <mpg123.h>
#include <mutex>
#include <unistd.h>

namespace {

// Older libmpg123 versions need one library initialisation per process.
bool libraryReady()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = mpg123_init() == MPG123_OK; });
    return ready;
}

// Lets the decoder pick the stream's own rate and channel count, and only
// signed 16-bit samples.
bool allowNativeFormatsOnly(mpg123_handle* handle)
{
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    if (mpg123_format_none(handle) != MPG123_OK)
        return false;
    bool any = false;
    for (size_t i = 0; i < count; ++i)
        any = mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16)
                  == MPG123_OK
              || any;
    return any;
}

// Whether the stream's first frame, an Info (or Xing) frame with the
// encoder's gapless fields, gave the decoder the exact length: then the
// number of MPEG frames, the encoder delay and the padding are known, and
// the length is the frames' samples less delay and padding. Without such a
// header the decoder only estimates the length from the file's size, and
// the whole file must be scanned first.
bool lengthFromHeader(mpg123_handle* handle)
{
    long delay = -1, padding = -1;
    double unused = 0.0;
    if (mpg123_getstate(handle, MPG123_ENC_DELAY, &delay, &unused) != MPG123_OK
        || mpg123_getstate(handle, MPG123_ENC_PADDING, &padding, &unused) != MPG123_OK || delay < 0
        || padding < 0)
        return false;
    const off_t packets = mpg123_framelength(handle);
    const off_t length = mpg123_length(handle);
    const int samplesPerPacket = mpg123_spf(handle);
    return packets > 0 && length > 0 && samplesPerPacket > 0
           && length == off_t(packets) * samplesPerPacket - delay - padding;
}

} // namespace

OsdMp3Decoder::~OsdMp3Decoder()
{
    close();
}

bool OsdMp3Decoder::open(const char* path)
{
    close();
    if (!path || !libraryReady())
        return false;
    int error = MPG123_OK;
    handle_ = mpg123_new(nullptr, &error);
    if (!handle_)
        return false;
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    // Quiet: the decoder must not print into the program's output. No
    // resampling, and a stream whose later frames change their format is
    // not joined to its first part.
    const bool ok =
        mpg123_param(handle_, MPG123_ADD_FLAGS,
                     MPG123_QUIET | MPG123_GAPLESS | MPG123_NO_FRANKENSTEIN, 0.0)
            == MPG123_OK
        && mpg123_param(handle_, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0) == MPG123_OK
        && allowNativeFormatsOnly(handle_) && openFile(path)
        && mpg123_getformat(handle_, &rate, &channels, &encoding) == MPG123_OK
        && encoding == MPG123_ENC_SIGNED_16 && (channels == 1 || channels == 2) && rate > 0
        && (lengthFromHeader(handle_) || mpg123_scan(handle_) == MPG123_OK);
    if (!ok) {
        close();
        return false;
    }
    rate_ = int32_t(rate);
    channels_ = channels;
    const off_t length = mpg123_length(handle_);
    const off_t packets = mpg123_framelength(handle_);
    frames_ = length >= 0 ? int64_t(length) : -1;
    packets_ = packets > 0 ? int64_t(packets) : 0;
    if (packets_ == 0 && frames_ <= 0) {
        // Nothing that decodes as MPEG audio.
        close();
        return false;
    }
    return true;
}

bool OsdMp3Decoder::openFile(const char* path)
{
    // The decoder reads a descriptor opened here, close-on-exec, so that a
    // program started meanwhile does not hold the file open; mpg123_close
    // leaves it to close.
    descriptor_ = ::open(path, O_RDONLY | O_CLOEXEC);
    return descriptor_ >= 0 && mpg123_open_fd(handle_, descriptor_) == MPG123_OK;
}

void OsdMp3Decoder::close()
{
    if (handle_) {
        mpg123_close(handle_);
        mpg123_delete(handle_);
    }
    handle_ = nullptr;
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = -1;
    rate_ = 0;
    channels_ = 0;
    frames_ = -1;
    packets_ = 0;
    ended_ = false;
}

int64_t OsdMp3Decoder::packetPosition() const
{
    if (!handle_)
        return 0;
    if (ended_)
        return packets_;
    const off_t position = mpg123_tellframe(handle_);
    return position > 0 ? int64_t(position) : 0;
}

int32_t OsdMp3Decoder::read(int16_t* out, int32_t maxFrames)
{
    if (!handle_ || !out)
        return -1;
    if (ended_ || maxFrames <= 0)
        return 0;
    const size_t frameBytes = size_t(channels_) * sizeof(int16_t);
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    size_t filled = 0;
    const size_t wanted = size_t(maxFrames) * frameBytes;
    while (filled < wanted) {
        size_t done = 0;
        const int result = mpg123_read(handle_, bytes + filled, wanted - filled, &done);
        filled += done;
        if (result == MPG123_DONE) {
            ended_ = true;
            break;
        }
        if (result == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            if (mpg123_getformat(handle_, &rate, &channels, &encoding) != MPG123_OK
                || rate != rate_ || channels != channels_ || encoding != MPG123_ENC_SIGNED_16)
                return -1;
            continue;
        }
        if (result != MPG123_OK)
            return -1;
    }
    // The decoder hands out whole frames; a partial one would mean a broken
    // stream.
    if (filled % frameBytes != 0)
        return -1;
    return int32_t(filled / frameBytes);
}
