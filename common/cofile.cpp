#include "cofile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "codigest.h"
#include "cofilelock.h"
#include "coiofaults.h"
#include "copath.h"
#include "filemark.h"

// The native type-size table describes these in-memory types; files written
// here must match the sizes declared in their headers.
static_assert(sizeof(bool) == OsiFileStream::SizeofNativeType[0]);
static_assert(sizeof(int16_t) == OsiFileStream::SizeofNativeType[1]);
static_assert(sizeof(uint16_t) == OsiFileStream::SizeofNativeType[2]);
static_assert(sizeof(int32_t) == OsiFileStream::SizeofNativeType[3]);
static_assert(sizeof(uint32_t) == OsiFileStream::SizeofNativeType[4]);
static_assert(sizeof(int32_t) == OsiFileStream::SizeofNativeType[5]);
static_assert(sizeof(uint32_t) == OsiFileStream::SizeofNativeType[6]);
static_assert(sizeof(float) == OsiFileStream::SizeofNativeType[7]);
static_assert(sizeof(double) == OsiFileStream::SizeofNativeType[8]);
static_assert(sizeof(long double) == OsiFileStream::SizeofNativeType[9]);
static_assert(sizeof(int64_t) == OsiFileStream::SizeofNativeType[10]);
static_assert(sizeof(int32_t) == OsiFileStream::SizeofNativeType[11]);
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);
static_assert(sizeof(off_t) == 8, "positions are 64-bit offsets");

// The platform's byte orders (this is a little-endian machine); constant
// initialisation makes them valid before any other start-up code runs.
bool OsiFileStream::BigEndianNative = false;
bool OsiFileStream::BigEndianFloatingPointNative = false;

// Program start: the whole system keeps its times in UTC.
int OsiTimeZoneReset = reset_time_zone();

namespace {

struct TypeTraits {
    int8_t slot;      // slot in the size table, -1 when never resized
    bool isSigned;    // widening extends the sign
    bool floating;    // byte order follows the floating-point flag
};

constexpr TypeTraits Traits[] = {
    {0, false, false},  // Boolean
    {-1, false, false}, // Character
    {-1, false, false}, // UnsignedCharacter
    {1, true, false},   // Short
    {2, false, false},  // UnsignedShort
    {3, true, false},   // Integer
    {4, false, false},  // UnsignedInteger
    {5, true, false},   // Long
    {6, false, false},  // UnsignedLong
    {7, true, true},    // Float
    {8, true, true},    // Double
    {9, true, true},    // Extended
    {10, true, false},  // LongLong
    {11, true, false},  // TimeValue
    {-1, false, false}, // RawBlock
};
static_assert(std::size(Traits) == OsiFileStream::RawBlock + 1);

constexpr int NewHeaderMark = 0xFF;
constexpr int NewHeaderSize = 16;
constexpr int OldHeaderSlots = 11;
// Converted values move through the file in batches of this many bytes.
constexpr std::size_t ChunkBytes = 16384;
// Counted strings of unknown remaining length (pipes) are read in pieces of
// this size, so a false count cannot make us allocate more than arrived.
constexpr std::size_t UnboundedPiece = 65536;
// writeInit writes its copies in pieces of this size.
constexpr int InitPiece = 1024;

bool validType(OsiFileStream::OsiDataType type)
{
    return type >= OsiFileStream::Boolean && type <= OsiFileStream::RawBlock;
}

void reverseBytes(unsigned char* bytes, std::size_t count)
{
    std::reverse(bytes, bytes + count);
}

template <class Word, Word (*Swap)(Word)>
void swapWords(unsigned char* data, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        Word word;
        std::memcpy(&word, data + i * sizeof word, sizeof word);
        word = Swap(word);
        std::memcpy(data + i * sizeof word, &word, sizeof word);
    }
}
uint16_t swap16(uint16_t w) { return __builtin_bswap16(w); }
uint32_t swap32(uint32_t w) { return __builtin_bswap32(w); }
uint64_t swap64(uint64_t w) { return __builtin_bswap64(w); }

// Reverses the bytes of each of count values of size bytes.
void reverseEach(unsigned char* data, std::size_t count, std::size_t size)
{
    switch (size) {
    case 1: break;
    case 2: swapWords<uint16_t, swap16>(data, count); break;
    case 4: swapWords<uint32_t, swap32>(data, count); break;
    case 8: swapWords<uint64_t, swap64>(data, count); break;
    default:
        for (std::size_t i = 0; i < count; ++i)
            reverseBytes(data + i * size, size);
    }
}

// A bool may hold only 0 or 1; a stored boolean of any other value reads as
// true.
void normaliseBooleans(unsigned char* values, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        values[i] = values[i] != 0;
}

} // namespace

// ---- Opening and closing ----

OsiFileStream::OsiFileStream()
    : bigEndian_(BigEndianNative), floatBigEndian_(BigEndianFloatingPointNative)
{
    std::memcpy(sizes_, SizeofNativeType, sizeof sizes_);
}

OsiFileStream::OsiFileStream(const char* path, const char* mode) : OsiFileStream()
{
    open(path, mode);
}

OsiFileStream::OsiFileStream(OsiFileStreamStdDevice device, const char* mode) : OsiFileStream()
{
    open(device, mode);
}

OsiFileStream::OsiFileStream(const OsiFileStream& other)
    : bigEndian_(other.bigEndian_), floatBigEndian_(other.floatBigEndian_)
{
    std::memcpy(sizes_, other.sizes_, sizeof sizes_);
    if (other.userBuffer_) {
        userBuffer_ = std::make_unique<char[]>(std::size_t(other.userBufferSize_));
        userBufferSize_ = other.userBufferSize_;
    }
    if (!other.file_)
        return;
    // Shares the source's open file description through a duplicate, so that
    // closing this stream never closes the source's descriptor.
    int duplicate = ::fcntl(other.descriptor_, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        return;
    FILE* file = ::fdopen(duplicate, other.mode_.c_str());
    if (!file) {
        ::close(duplicate);
        return;
    }
    attach(file, nullptr, other.mode_.c_str(), true);
}

OsiFileStream::~OsiFileStream()
{
    if (file_)
        close();
}

bool OsiFileStream::attach(FILE* file, const char* path, const char* mode, bool stdDevice)
{
    file_ = file;
    descriptor_ = ::fileno(file);
    failed_ = false;
    writeError_ = 0;
    readError_ = 0;
    path_ = path;
    mode_ = mode;
    stdDevice_ = stdDevice;
    writable_ = mode && std::strpbrk(mode, "wa+") != nullptr;
    if (writeThrough_)
        std::setvbuf(file_, nullptr, _IONBF, 0);
    else if (userBuffer_)
        std::setvbuf(file_, userBuffer_.get(), _IOFBF, std::size_t(userBufferSize_));
    return true;
}

bool OsiFileStream::open(const char* path, const char* mode)
{
    if (file_)
        close();
    temporary_ = false;
    // A null mode means nothing to fopen; it is refused rather than guessed.
    if (!path || !*path || !mode)
        return false;
    // "e": the descriptor closes on exec, so a program started meanwhile
    // does not hold the document open.
    const string_ext<char> closeOnExec = string_ext<char>(mode) + "e";
    FILE* file = std::fopen(path, closeOnExec.c_str());
    if (!file)
        return false;
    return attach(file, path, mode, false);
}

bool OsiFileStream::open(OsiFileStreamStdDevice device, const char* mode)
{
    if (file_)
        close();
    temporary_ = false;
    if (!mode || device < OsiStdInput || device > OsiStdError)
        return false;
    // The stream owns a duplicate of the device's descriptor: closing it
    // frees the stdio handle and leaves the device itself open.
    int duplicate = ::fcntl(device, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        return false;
    FILE* file = ::fdopen(duplicate, mode);
    if (!file) {
        ::close(duplicate);
        return false;
    }
    return attach(file, nullptr, mode, true);
}

bool OsiFileStream::openTemporary(const char* mode)
{
    if (file_)
        close();
    temporary_ = false;
    if (!mode)
        return false;
    // mkstemp creates the file exclusively, so no other process can slip a
    // file or link in under the name between choosing and opening it.
    char name[1024];
    std::snprintf(name, sizeof name, "%s/OsiXXXXXX", P_tmpdir);
    int descriptor = ::mkostemp(name, O_CLOEXEC);
    if (descriptor < 0)
        return false;
    FILE* file = ::fdopen(descriptor, mode);
    if (!file) {
        ::close(descriptor);
        ::unlink(name);
        return false;
    }
    attach(file, name, mode, false);
    temporary_ = true;
    return true;
}

bool OsiFileStream::openTemporary(const char* mode, const char* path)
{
    if (file_)
        close();
    temporary_ = false;
    if (!path || !mode)
        return false;
    OsiFilePath parts(path);
    const string_ext<char> name = parts.name;
    parts.extension = ".tmp";
    // A few numbers are tried; an existing file is never opened, since it
    // would be deleted by close.
    constexpr int Tries = 16;
    for (int attempt = 0; attempt < Tries; ++attempt) {
        parts.name.sprintf("%s%d", name.c_str(), std::rand());
        string_ext<char> joined;
        parts.join(joined, true);
        const string_ext<char> candidate = OsiFittedPath(joined.c_str());
        int descriptor = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        FILE* file = ::fdopen(descriptor, mode);
        if (!file) {
            ::close(descriptor);
            ::unlink(candidate.c_str());
            return false;
        }
        attach(file, candidate.c_str(), mode, false);
        temporary_ = true;
        return true;
    }
    return false;
}

bool OsiFileStream::close()
{
    if (!file_)
        return false;
    bool ok = flush();
    // A standard device's stream holds a duplicate descriptor (see open), so
    // closing it leaves the device open. The file is closed even when the
    // seam fails the close, which then answers as a failed close would.
    const bool refused = writeFails(int(OsiIoCall::Close));
    if (std::fclose(file_) != 0 || refused) {
        if (!refused)
            noteFailure();
        ok = false;
    }
    if (temporary_ && !path_.empty())
        ::unlink(path_.c_str());
    file_ = nullptr;
    descriptor_ = -1;
    path_.clear();
    mode_.clear();
    temporary_ = false;
    stdDevice_ = false;
    return ok;
}

bool OsiFileStream::bufferOfSize(int size)
{
    if (size < 1024)
        return false;
    auto fresh = std::make_unique<char[]>(std::size_t(size));
    if (file_) {
        std::fflush(file_);
        std::setvbuf(file_, fresh.get(), _IOFBF, std::size_t(size));
    }
    // The old buffer goes only after the file no longer points into it.
    userBuffer_ = std::move(fresh);
    userBufferSize_ = size;
    return true;
}

// ---- Positions and indicators ----

bool OsiFileStream::error() const
{
    return file_ && (failed_ || std::ferror(file_));
}

bool OsiFileStream::eof() const
{
    return file_ && std::feof(file_);
}

void OsiFileStream::clearError()
{
    if (file_)
        std::clearerr(file_);
    failed_ = false;
    writeError_ = 0;
}

int64_t OsiFileStream::tell() const
{
    return file_ ? int64_t(::ftello(file_)) : -1;
}

bool OsiFileStream::seek(int64_t position)
{
    return file_ && position >= 0 && ::fseeko(file_, off_t(position), SEEK_SET) == 0;
}

bool OsiFileStream::seekBy(int64_t offset)
{
    return file_ && ::fseeko(file_, off_t(offset), SEEK_CUR) == 0;
}

bool OsiFileStream::seekEnd()
{
    return file_ && ::fseeko(file_, 0, SEEK_END) == 0;
}

bool OsiFileStream::flush()
{
    if (!file_ || writeFails(int(OsiIoCall::Write)))
        return false;
    if (std::fflush(file_) == 0)
        return true;
    noteFailure();
    return false;
}

bool OsiFileStream::sync()
{
    return syncBy(::fsync);
}

bool OsiFileStream::syncData()
{
    return syncBy(::fdatasync);
}

bool OsiFileStream::syncBy(int (*call)(int))
{
    if (!flush() || writeFails(int(OsiIoCall::Sync)))
        return false;
    if (call(descriptor_) == 0)
        return true;
    noteFailure();
    return false;
}

bool OsiFileStream::writeFails(int kind, int64_t position)
{
    // Only files this process writes count: reads and the standard devices
    // are none of the seam's business.
    if (!file_ || stdDevice_ || !writable_ || !OsiIoFaults::fails(OsiIoCall(kind), path_.c_str(), position))
        return false;
    failed_ = true;
    noteFailure();
    return true;
}

void OsiFileStream::noteFailure()
{
    if (writeError_ == 0)
        writeError_ = errno != 0 ? errno : EIO;
}

std::size_t OsiFileStream::take(void* data, std::size_t size, std::size_t count)
{
    errno = 0;
    const std::size_t got = std::fread(data, size, count, file_);
    if (got != count && std::ferror(file_) && readError_ == 0)
        readError_ = errno != 0 ? errno : EIO;
    return got;
}

std::size_t OsiFileStream::put(const void* data, std::size_t size, std::size_t count)
{
    if (writeFails(int(OsiIoCall::Write)))
        return 0;
    // A failed stdio write leaves errno as the system call set it.
    errno = 0;
    const std::size_t written = std::fwrite(data, size, count, file_);
    if (written != count)
        noteFailure();
    return written;
}

int64_t OsiFileStream::size() const
{
    struct stat status;
    if (!file_ || ::fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return int64_t(status.st_size);
}

int64_t OsiFileStream::bytesLeft() const
{
    int64_t end = size();
    int64_t position = tell();
    if (end < 0 || position < 0)
        return -1;
    return std::max<int64_t>(0, end - position);
}

// ---- Typed values ----

int OsiFileStream::nativeSize(OsiDataType type)
{
    if (!validType(type) || type == RawBlock)
        return 0;
    int slot = Traits[type].slot;
    return slot < 0 ? 1 : SizeofNativeType[slot];
}

int OsiFileStream::storedSize(OsiDataType type) const
{
    if (!validType(type) || type == RawBlock)
        return 0;
    int slot = Traits[type].slot;
    return slot < 0 ? 1 : sizes_[slot];
}

bool OsiFileStream::sameFormat(const OsiFileStream& other) const
{
    return bigEndian_ == other.bigEndian_ && floatBigEndian_ == other.floatBigEndian_
           && std::memcmp(sizes_, other.sizes_, sizeof sizes_) == 0;
}

bool OsiFileStream::swapFor(OsiDataType type) const
{
    if (Traits[type].floating)
        return floatBigEndian_ != BigEndianFloatingPointNative;
    return bigEndian_ != BigEndianNative;
}

bool OsiFileStream::read(void* buffer, OsiDataType type, int count, unsigned long size)
{
    if (!buffer)
        return false;
    if (count <= 0)
        return true;
    if (!file_ || !validType(type))
        return false;
    auto* out = static_cast<unsigned char*>(buffer);
    const std::size_t values = std::size_t(count);
    const bool swap = swapFor(type);

    if (type == RawBlock) {
        if (size == 0)
            return true;
        if (size > std::numeric_limits<std::size_t>::max() / values)
            return false;
        std::size_t got = take(out, size, values);
        if (swap)
            reverseEach(out, got, size);
        return got == values;
    }

    const int native = nativeSize(type);
    const int stored = storedSize(type);
    if (stored == native) {
        std::size_t got = take(out, std::size_t(native), values);
        if (swap)
            reverseEach(out, got, std::size_t(native));
        if (type == Boolean)
            normaliseBooleans(out, got);
        return got == values;
    }
    // Resizing moves integer bytes; it cannot turn one floating-point format
    // into another, so such values are refused.
    if (Traits[type].floating)
        return false;

    const bool isSigned = Traits[type].isSigned;
    const std::size_t perChunk = ChunkBytes / std::size_t(stored);
    unsigned char chunk[ChunkBytes];
    std::size_t done = 0;
    while (done < values) {
        std::size_t want = std::min(perChunk, values - done);
        std::size_t got = take(chunk, std::size_t(stored), want);
        for (std::size_t i = 0; i < got; ++i) {
            const unsigned char* in = chunk + i * std::size_t(stored);
            unsigned char* value = out + (done + i) * std::size_t(native);
            if (stored > native) {
                // Narrowing keeps the low-order bytes.
                std::memcpy(value, bigEndian_ ? in + (stored - native) : in, std::size_t(native));
            } else {
                // Widening: the stored bytes go to the low-order end, laid
                // out in the stream's byte order, the rest carries the sign.
                unsigned char top = bigEndian_ ? in[0] : in[stored - 1];
                unsigned char fill = isSigned && (top & 0x80) ? 0xFF : 0x00;
                std::size_t pad = std::size_t(native - stored);
                if (bigEndian_) {
                    std::memset(value, fill, pad);
                    std::memcpy(value + pad, in, std::size_t(stored));
                } else {
                    std::memcpy(value, in, std::size_t(stored));
                    std::memset(value + stored, fill, pad);
                }
            }
            if (swap)
                reverseBytes(value, std::size_t(native));
        }
        if (type == Boolean)
            normaliseBooleans(out + done, got);
        done += got;
        if (got < want)
            return false;
    }
    return true;
}

bool OsiFileStream::encode(const unsigned char* values, OsiDataType type, std::size_t count,
                           unsigned char* out) const
{
    const int native = nativeSize(type);
    const int stored = storedSize(type);
    if (stored != native && Traits[type].floating)
        return false;
    const bool swap = swapFor(type) && stored > 1;
    if (stored == native) {
        std::memcpy(out, values, count * std::size_t(native));
        if (swap)
            reverseEach(out, count, std::size_t(native));
        return true;
    }
    const bool isSigned = Traits[type].isSigned;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* value = values + i * std::size_t(native);
        unsigned char* to = out + i * std::size_t(stored);
        // Brought to the stored size in native byte order: narrowing keeps
        // the low-order bytes, widening extends the sign.
        unsigned char top = BigEndianNative ? value[0] : value[native - 1];
        unsigned char fill = isSigned && (top & 0x80) ? 0xFF : 0x00;
        std::size_t kept = std::size_t(std::min(native, stored));
        std::size_t pad = std::size_t(stored) - kept;
        if (BigEndianNative) {
            std::memset(to, fill, pad);
            std::memcpy(to + pad, value + (std::size_t(native) - kept), kept);
        } else {
            std::memcpy(to, value, kept);
            std::memset(to + kept, fill, pad);
        }
        if (swap)
            reverseBytes(to, std::size_t(stored));
    }
    return true;
}

bool OsiFileStream::write(const void* buffer, OsiDataType type, int count, unsigned long size)
{
    if (!buffer)
        return false;
    if (count <= 0)
        return true;
    if (!file_ || !validType(type))
        return false;
    const auto* in = static_cast<const unsigned char*>(buffer);
    const std::size_t values = std::size_t(count);

    if (type == RawBlock) {
        if (size == 0)
            return true;
        if (size > std::numeric_limits<std::size_t>::max() / values)
            return false;
        return put(in, size, values) == values;
    }

    const int native = nativeSize(type);
    const int stored = storedSize(type);
    if (stored == native && !(swapFor(type) && stored > 1))
        return put(in, std::size_t(native), values) == values;

    const std::size_t perChunk = ChunkBytes / std::size_t(stored);
    unsigned char chunk[ChunkBytes];
    std::size_t done = 0;
    bool ok = true;
    while (done < values) {
        std::size_t n = std::min(perChunk, values - done);
        if (!encode(in + done * std::size_t(native), type, n, chunk))
            return false;
        ok = put(chunk, std::size_t(stored), n) == n && ok;
        done += n;
    }
    return ok;
}

bool OsiFileStream::writeAt(int64_t position, const void* value, OsiDataType type)
{
    if (!file_ || !value || position < 0 || !validType(type) || type == RawBlock)
        return false;
    unsigned char bytes[ScratchSize];
    const int stored = storedSize(type);
    if (!encode(static_cast<const unsigned char*>(value), type, 1, bytes))
        return false;
    // After the flush stdio holds no bytes of the file, so none can later
    // overwrite the patch or hide it from a read.
    // The patch and the flush before it are one write for the seam.
    if (std::fflush(file_) != 0) {
        noteFailure();
        return false;
    }
    if (writeFails(int(OsiIoCall::Write), position))
        return false;
    // A short write is continued; its next part reports why it stopped.
    std::size_t done = 0;
    while (done < std::size_t(stored)) {
        const ssize_t n =
            ::pwrite(descriptor_, bytes + done, std::size_t(stored) - done, off_t(position) + off_t(done));
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                errno = ENOSPC;
            noteFailure();
            failed_ = true;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

bool OsiFileStream::writeSizeofHeader()
{
    if (!file_)
        return false;
    unsigned char header[NewHeaderSize] = {NewHeaderMark, 0x01, uint8_t(bigEndian_ ? 1 : 0),
                                           uint8_t(floatBigEndian_ ? 1 : 0)};
    std::memcpy(header + 4, sizes_, sizeof sizes_);
    return put(header, 1, sizeof header) == sizeof header && !error();
}

bool OsiFileStream::readSizeofHeader()
{
    if (!file_)
        return false;
    unsigned char mark = 0;
    if (take(&mark, 1, 1) != 1)
        return false;
    const int first = mark;
    unsigned char bytes[NewHeaderSize];
    bool bigEndian;
    bool floatBigEndian;
    uint8_t sizes[TypeSizeSlots];
    if (first == NewHeaderMark) {
        // The version byte that follows the mark is not interpreted.
        if (take(bytes, 1, NewHeaderSize - 1) != NewHeaderSize - 1)
            return false;
        bigEndian = bytes[1] == 1;
        floatBigEndian = bytes[2] == 1;
        std::memcpy(sizes, bytes + 3, TypeSizeSlots);
    } else {
        if (take(bytes, 1, 1 + OldHeaderSlots) != 1 + OldHeaderSlots)
            return false;
        bigEndian = first == 1;
        floatBigEndian = bytes[0] == 1;
        std::memcpy(sizes, bytes + 1, OldHeaderSlots);
        sizes[TypeSizeSlots - 1] = 4;
    }
    // A value must fit the conversion's scratch area, and a size of 0 would
    // let values be read out of nothing.
    for (uint8_t size : sizes)
        if (size == 0 || size > ScratchSize)
            return false;
    bigEndian_ = bigEndian;
    floatBigEndian_ = floatBigEndian;
    std::memcpy(sizes_, sizes, sizeof sizes_);
    return true;
}

// ---- Strings and text ----

bool OsiFileStream::write(const char* text, bool counted)
{
    if (!text || !file_)
        return false;
    std::size_t length = std::strlen(text);
    if (counted) {
        if (length >= std::size_t(std::numeric_limits<int32_t>::max()))
            return false;
        int32_t n = int32_t(length + 1);
        write(&n, Long);
        put(text, 1, length + 1);
    } else {
        put(text, 1, length);
    }
    return !error();
}

bool OsiFileStream::write(const string_ext<char>& text, bool counted)
{
    if (!file_)
        return false;
    if (counted) {
        if (text.size() >= std::size_t(std::numeric_limits<int32_t>::max()))
            return false;
        int32_t n = int32_t(text.size() + 1);
        write(&n, Long);
    }
    put(text.c_str(), 1, text.size() + 1);
    return !error();
}

bool OsiFileStream::readCount(int32_t& count)
{
    return read(&count, Long) && count >= 1;
}

bool OsiFileStream::readCountedBytes(int32_t count, std::string& bytes)
{
    // The count comes from the file: it may not promise more than is there.
    int64_t left = bytesLeft();
    if (left >= 0) {
        if (count > left)
            return false;
        bytes.resize(std::size_t(count));
        return take(bytes.data(), 1, bytes.size()) == bytes.size();
    }
    // Not a regular file: grow with what actually arrives.
    bytes.clear();
    std::size_t wanted = std::size_t(count);
    while (bytes.size() < wanted) {
        std::size_t at = bytes.size();
        std::size_t piece = std::min(UnboundedPiece, wanted - at);
        bytes.resize(at + piece);
        if (take(bytes.data() + at, 1, piece) != piece)
            return false;
    }
    return true;
}

bool OsiFileStream::read(string_ext<char>& text)
{
    int32_t count;
    std::string bytes;
    if (!file_ || !readCount(count) || !readCountedBytes(count, bytes))
        return false;
    text.assign(bytes.c_str());
    return true;
}

bool OsiFileStream::matchRead(const string_ext<char>& expected)
{
    int32_t count;
    if (!file_ || !readCount(count))
        return false;
    const int64_t length = int64_t(expected.size());
    if (count != length + 1 && count != 2 * length + 2)
        return false;
    std::string bytes;
    if (!readCountedBytes(count, bytes))
        return false;
    return std::string_view(bytes.c_str()) == std::string_view(expected);
}

bool OsiFileStream::writeInit(const char& byte, int count)
{
    if (!file_)
        return false;
    char piece[InitPiece];
    std::memset(piece, byte, sizeof piece);
    while (count > 0) {
        int n = std::min(count, InitPiece);
        put(piece, 1, std::size_t(n));
        count -= n;
    }
    return !error();
}

bool OsiFileStream::readLine(string_ext<char>& text, int max, char delimiter)
{
    const char delimiters[2] = {delimiter, '\0'};
    return readLine(text, max, delimiters, nullptr);
}

bool OsiFileStream::readLine(string_ext<char>& text, int max, const char* delimiters,
                             string_ext<char>* consumed)
{
    if (consumed)
        consumed->clear();
    if (!file_ || max < 1 || !delimiters || !*delimiters)
        return false;
    string_ext<char> format;
    format.sprintf("%%%d[^%s]", max, delimiters);
    char* storage = text.buffer(std::size_t(max));
    storage[0] = '\0';
    int result = std::fscanf(file_, format.c_str(), storage);
    text.releaseBuffer();
    if (result == EOF)
        return false;

    format.sprintf("%%%d[%s]", max, delimiters);
    string_ext<char> run;
    char* runStorage = run.buffer(std::size_t(max));
    runStorage[0] = '\0';
    if (std::fscanf(file_, format.c_str(), runStorage) == EOF)
        runStorage[0] = '\0';
    run.releaseBuffer();
    if (consumed)
        *consumed = std::move(run);
    return true;
}

bool OsiFileStream::writeLine(const string_ext<char>& text, bool crlf)
{
    return printf(crlf ? "%s\r\n" : "%s\n", text.c_str()) >= 0;
}

int OsiFileStream::printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vprintf(format, args);
    va_end(args);
    return n;
}

int OsiFileStream::vprintf(const char* format, va_list args)
{
    if (!file_ || !format || writeFails(int(OsiIoCall::Write)))
        return -1;
    const int n = std::vfprintf(file_, format, args);
    if (n < 0)
        noteFailure();
    return n;
}

bool OsiFileStream::hexDump(const char* data, int count, const char* title)
{
    if (!file_ || !data || count < 1)
        return false;
    if (title)
        std::fputs(title, file_);
    std::fputc('\n', file_);
    constexpr int PerLine = 8;
    for (int i = 0; i < count; ++i) {
        std::fprintf(file_, "%02x ", unsigned(static_cast<unsigned char>(data[i])));
        if (i % PerLine == PerLine - 1 || i == count - 1)
            std::fputc('\n', file_);
    }
    std::fputc('\n', file_);
    // Dumps are diagnostics; callers never act on the result.
    return false;
}

// ---- Durability and the words for a failed write ----

bool OsiSyncPath(const char* path)
{
    if (!path || !*path) {
        errno = ENOENT;
        return false;
    }
    if (OsiIoFaults::fails(OsiIoCall::Sync, path))
        return false;
    // A descriptor opened for reading is enough to sync a file or a folder.
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool ok = ::fsync(descriptor) == 0;
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return ok;
}

bool OsiWriteAll(int descriptor, const void* data, std::size_t size, const char* path)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        if (OsiIoFaults::fails(OsiIoCall::Write, path))
            return false;
        const ssize_t n = ::write(descriptor, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        bytes += n;
        size -= std::size_t(n);
    }
    return true;
}

bool OsiSyncDescriptor(int descriptor, const char* path)
{
    return !OsiIoFaults::fails(OsiIoCall::Sync, path) && ::fsync(descriptor) == 0;
}

bool OsiRenameFile(const char* from, const char* to)
{
    if (!from || !to) {
        errno = EINVAL;
        return false;
    }
    return !OsiIoFaults::fails(OsiIoCall::Rename, to) && std::rename(from, to) == 0;
}

namespace {

// Gives the old file held by keep a name beside to that a user finds (to.old,
// or to.old-2 and on where that is taken). Answers the name the old file has
// now: keep itself where no other could be made (no room for a new name, all
// taken), which a writer names with OsiWriterTemporary::keptName so that no
// sweep of temporaries removes it.
string_ext<char> lastingNameOf(const char* keep, const char* to)
{
    for (int n = 1; n <= 100; ++n) {
        string_ext<char> name;
        if (n > 1)
            name.sprintf("%s.old-%d", to, n);
        else
            name.sprintf("%s.old", to);
        name = OsiFittedPath(name.c_str());
        if (::link(keep, name.c_str()) == 0) {
            ::unlink(keep);
            return name;
        }
        if (errno != EEXIST)
            break;
    }
    return keep;
}

// The extended attribute that marks the new file a failed replacement that
// could not be undone left at its name.
constexpr const char* LeftoverAttribute = "user.quimer.leftover";

// Whether two stamps are of one file (its device and inode).
bool sameFile(const OsiFileStamp& a, const OsiFileStamp& b)
{
    return a.device == b.device && a.inode == b.inode;
}

// The name of path within its folder: the text after its last '/'.
const char* entryNameOf(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Where a file was left: its folder (which folder: device and inode, so that
// a folder reached by another spelling is the same one) and its name there.
struct LeftAt {
    OsiFileStamp folder;
    string_ext<char> name;

    bool take(const char* path)
    {
        name = entryNameOf(path);
        return folder.take(OsiFolderOf(path).c_str());
    }
    bool operator==(const LeftAt& other) const { return sameFile(folder, other.folder) && name == other.name; }
};

// Whether two stamps are of one file with the same size and modification
// time: the same content, unless it was rewritten with its time kept (as
// tag editors may) or the file is a leftover that its mark changed since.
bool sameSizeAndTime(const OsiFileStamp& a, const OsiFileStamp& b)
{
    return sameFile(a, b) && a.size == b.size && a.modified == b.modified;
}

// The digest of the whole content of the file at path, read while it is the
// file of stamp as (its identity, size and modification time) and its status
// stays the same from before the read to after it; false where it cannot be
// read whole or is not that file, or changed while it was read.
bool contentDigest(const char* path, const OsiFileStamp& as, uint64_t& digest)
{
    OsiFileStamp before;
    OsiFileStamp after;
    int error = 0;
    return before.take(path) && sameSizeAndTime(before, as) && OsiDigest::ofFile(path, digest, error)
           && after.take(path) && after == before;
}

// The mark on a new file left at a name: that file as it was left (its
// identity, size, modification time and a digest of its content), where it
// was left (its folder and name: the same file moved or linked under another
// name is the user's from then on), and the file the name held before it
// (which file: device and inode), kept at keptAt. The mark cannot hold the
// change time the file has once marked, since putting the mark on moves it:
// where only the change time moved since (the mark, or an edit that kept the
// size and modification time), the content decides, as the digest says. A
// mark of an earlier layout (without a digest, or without a place) is never
// read as one: such a file counts as the user's.
struct LeftoverMark {
    OsiFileStamp left;
    uint64_t content = 0;
    LeftAt at;
    OsiFileStamp kept;
    string_ext<char> keptAt;

    // The mark's layout: its tag, eight numbers and the content's digest,
    // and on the next line the name it was left at, then a NUL and keptAt
    // (a name may hold a line break, never a NUL).
    static constexpr const char* Tag = "dg";

    // Puts the mark on the file at path, the one left. A file system without
    // extended attributes takes none, and a later failure then keeps that
    // file as the user's.
    void write(const char* path) const
    {
        string_ext<char> text;
        text.sprintf("%s %lld %lld %lld %lld %lld %lld %lld %lld %llu\n", Tag, static_cast<long long>(left.device),
                     static_cast<long long>(left.inode), static_cast<long long>(left.size),
                     static_cast<long long>(left.modified), static_cast<long long>(at.folder.device),
                     static_cast<long long>(at.folder.inode), static_cast<long long>(kept.device),
                     static_cast<long long>(kept.inode), static_cast<unsigned long long>(content));
        text.append(at.name).push_back('\0');
        text.append(keptAt);
        OsiSetFileMark(path, LeftoverAttribute, text.c_str(), text.size());
    }
    // Reads the mark of the file at path; false when it has none, or one
    // this layout does not describe.
    bool read(const char* path)
    {
        char text[2 * PATH_MAX + 256];
        const long size = OsiGetFileMark(path, LeftoverAttribute, text, sizeof text - 1);
        if (size <= 0)
            return false;
        text[size] = '\0';
        long long fields[8] = {};
        unsigned long long digest = 0;
        char tag[3] = {};
        int consumed = 0;
        if (std::sscanf(text, "%2s %lld %lld %lld %lld %lld %lld %lld %lld %llu%n", tag, &fields[0], &fields[1],
                        &fields[2], &fields[3], &fields[4], &fields[5], &fields[6], &fields[7], &digest, &consumed)
                != 10
            || std::strcmp(tag, Tag) != 0 || text[consumed] != '\n')
            return false;
        const char* name = text + consumed + 1;
        const char* end = text + size;
        const char* nul = static_cast<const char*>(std::memchr(name, '\0', size_t(end - name)));
        if (!nul || nul == name || nul + 1 >= end)
            return false;
        left.device = fields[0];
        left.inode = fields[1];
        left.size = fields[2];
        left.modified = fields[3];
        content = uint64_t(digest);
        at.folder.device = fields[4];
        at.folder.inode = fields[5];
        at.name.assign(name, nul);
        kept.device = fields[6];
        kept.inode = fields[7];
        keptAt.assign(nul + 1, end);
        return true;
    }
    // Whether the file held by keep, found at the name to, is the one this
    // mark was left on, as it was left (its content too) and where it was
    // left, and the file the name held before it is still where it was kept:
    // then it holds nothing of the user's.
    bool standsFor(const char* keep, const char* to) const
    {
        OsiFileStamp keptNow;
        LeftAt found;
        uint64_t digest = 0;
        return found.take(to) && found == at && keptNow.take(keptAt.c_str()) && sameFile(keptNow, kept)
               && !sameFile(keptNow, left) && contentDigest(keep, left, digest) && digest == content;
    }
};

// Keeps the file held by keep, which the name to held before a replacement
// that could not be undone, and marks the new file now at to (left, where
// known) as that failure's. A file an earlier such failure left at to, as it
// was left, goes instead of being kept again: the file the name held before
// it, which that failure kept, stands for it.
OsiOldFileKept keepOldFile(const char* keep, const char* to, const OsiFileStamp* left)
{
    OsiOldFileKept kept;
    LeftoverMark mark;
    if (mark.read(keep) && mark.standsFor(keep, to) && ::unlink(keep) == 0) {
        kept.at = mark.keptAt;
        kept.replacedLeftover = true;
    } else {
        kept.at = lastingNameOf(keep, to);
        mark.keptAt = kept.at;
        if (!mark.kept.take(kept.at.c_str()) || !mark.at.take(to))
            left = nullptr;
    }
    // Only a file whose content could be read as it was left is marked.
    if (left && contentDigest(to, *left, mark.content)) {
        mark.left = *left;
        mark.write(to);
    }
    return kept;
}

} // namespace

bool OsiRenameDurably(const char* from, const char* to, const char* keep, OsiOldFileKept* oldFile)
{
    if (oldFile)
        *oldFile = OsiOldFileKept{};
    if (!from || !to) {
        errno = EINVAL;
        return false;
    }
    bool kept = false;
    bool noneThere = false;
    if (keep && *keep) {
        kept = ::link(to, keep) == 0;
        noneThere = !kept && errno == ENOENT;
    }
    // The new file as it takes the name, for the mark it gets where the
    // rename cannot be undone.
    OsiFileStamp written;
    const bool identified = kept && written.take(from);
    if (!OsiRenameFile(from, to)) {
        const int error = errno;
        if (kept)
            ::unlink(keep);
        errno = error;
        return false;
    }
    const bool durable = OsiSyncPath(OsiFolderOf(to).c_str());
    const int error = errno;
    if (!durable) {
        // The operation fails, so what the name shows is what was there.
        if (kept && !OsiRenameFile(keep, to)) {
            // The old file cannot be put back: it is never removed, but
            // stays where the caller can tell.
            const OsiOldFileKept at = keepOldFile(keep, to, identified ? &written : nullptr);
            if (oldFile)
                *oldFile = at;
            errno = error;
            return false;
        }
        kept = false;
        if (noneThere)
            ::unlink(to);
    }
    if (kept)
        ::unlink(keep);
    errno = error;
    return durable;
}

string_ext<char> OsiOldFileKeptText(const OsiOldFileKept& kept, const char* what)
{
    string_ext<char> text;
    if (kept.at.empty())
        return text;
    if (kept.replacedLeftover)
        text.sprintf(" The name now holds the new %s in place of the one an earlier failure left there; the file"
                     " it held before that is kept as \"%s\".",
                     what, kept.at.c_str());
    else
        text.sprintf(" The name now holds the new %s; the file it held before could not be put back and is kept"
                     " as \"%s\".",
                     what, kept.at.c_str());
    return text;
}

namespace {

// The user's words for a failed access of path with error: the causes of the
// medium are told the same way for a write and a read.
string_ext<char> fileFailureText(int error, const char* path, const char* access)
{
    const char* where = path ? path : "";
    string_ext<char> text;
    switch (error) {
    case ENOSPC:
        text.sprintf("No space left on the device that holds \"%s\".", where);
        break;
    case EDQUOT:
        text.sprintf("The disk quota is used up on the device that holds \"%s\".", where);
        break;
    case EIO:
        text.sprintf("The device that holds \"%s\" reported an input/output error.", where);
        break;
    case EROFS:
        text.sprintf("\"%s\" is on a read-only file system.", where);
        break;
    case 0:
        text.sprintf("\"%s\" could not be %s.", where, access);
        break;
    default:
        text.sprintf("\"%s\" could not be %s: %s.", where, access, std::strerror(error));
        break;
    }
    return text;
}

} // namespace

string_ext<char> OsiWriteFailureText(int error, const char* path)
{
    return fileFailureText(error, path, "written");
}

string_ext<char> OsiReadFailureText(int error, const char* path)
{
    return fileFailureText(error, path, "read");
}

string_ext<char> OsiSourceReadFailureText(int error, const char* path)
{
    if (error != 0)
        return OsiReadFailureText(error, path);
    string_ext<char> text;
    text.sprintf("The source \"%s\" ended early: it was changed while it was read.", path ? path : "");
    return text;
}
