// Typed binary file stream over one stdio file. Values are stored in the
// writer's sizes and byte order; a size header records them, and a reader that
// has read the header converts every value to the native form on the fly.
// Sizes are in bytes, positions are byte offsets from the start of the file.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "costring.h"

enum OsiFileStreamStdDevice : int32_t {
    OsiStdInput = 0,
    OsiStdOutput = 1,
    OsiStdError = 2,
};

class OsiFileStream {
public:
    // Stored value types; the comment gives the native stored size in bytes
    // and the type the caller's buffer holds.
    enum OsiDataType : int32_t {
        Boolean = 0,          // 1: bool
        Character = 1,        // 1: char, never resized
        UnsignedCharacter = 2,// 1: unsigned char, never resized
        Short = 3,            // 2: int16_t
        UnsignedShort = 4,    // 2: uint16_t
        Integer = 5,          // 4: int32_t
        UnsignedInteger = 6,  // 4: uint32_t
        Long = 7,             // 4: int32_t in memory on every platform
        UnsignedLong = 8,     // 4: uint32_t in memory
        Float = 9,            // 4: float
        Double = 10,          // 8: double
        Extended = 11,        // 16: long double
        LongLong = 12,        // 8: int64_t
        TimeValue = 13,       // 4: int32_t seconds
        RawBlock = 14,        // caller-given size, never resized
    };
    static constexpr int TypeSizeSlots = 12;
    // Largest stored size of one value that the conversions handle; a size
    // header declaring more is refused.
    static constexpr int ScratchSize = 128;

    OsiFileStream();
    OsiFileStream(const char* path, const char* mode);
    OsiFileStream(OsiFileStreamStdDevice device, const char* mode);
    // Copies flags, table and user buffer size; an open source is shared
    // through its descriptor as a standard-device stream.
    OsiFileStream(const OsiFileStream& other);
    OsiFileStream& operator=(const OsiFileStream&) = delete;
    virtual ~OsiFileStream();

    bool open(const char* path, const char* mode);
    bool open(OsiFileStreamStdDevice device, const char* mode);
    // A fresh, exclusively created file in the system's temporary folder,
    // deleted by close.
    bool openTemporary(const char* mode);
    // A fresh file beside path: its name followed by a number, extension
    // ".tmp"; never an existing file. Deleted by close.
    bool openTemporary(const char* mode, const char* path);
    // False when nothing was open, and when the final flush or the close of
    // the file failed (the stream is closed all the same).
    bool close();
    // Installs a stdio buffer of size bytes (at least 1024) for this and
    // every later open.
    bool bufferOfSize(int size);
    // With on, every later open gives the file no stdio buffer: each write
    // reaches the file at once, and a failure shows on the call that made it
    // (nothing is left pending to fail later).
    void writeThrough(bool on) { writeThrough_ = on; }

    bool isOpen() const { return file_ != nullptr; }
    FILE* file() const { return file_; }
    int descriptor() const { return descriptor_; }
    const string_ext<char>& path() const { return path_; }
    const string_ext<char>& mode() const { return mode_; }
    bool temporary() const { return temporary_; }
    bool standardDevice() const { return stdDevice_; }
    // stdio error and end-of-file indicators of the open file (false when
    // closed).
    bool error() const;
    bool eof() const;
    // Clears both indicators and forgets the noted write failure.
    void clearError();
    // Position and seeking (64-bit offsets); -1 / false when closed or when
    // the file cannot seek.
    int64_t tell() const;
    bool seek(int64_t position);
    bool seekBy(int64_t offset);
    bool seekEnd();
    bool flush();
    // Flushes and makes what was written durable (fsync); false when either
    // fails.
    bool sync();
    // As sync, for writes that kept the file's length (a record patched in
    // place): the data is made durable without the file's times
    // (fdatasync), which spares the journal's commit of a new change time.
    bool syncData();
    // The errno of the first write, flush, sync or close of this file that
    // failed since it was opened (EIO for a failure that set none); 0 when
    // none failed. It stays readable after the close.
    int writeError() const { return writeError_; }
    // The errno of the first read of this file that failed with an error
    // since it was opened (EIO for one that set none); the end of the file
    // is no error. 0 when none failed; readable after the close.
    int readError() const { return readError_; }
    // Size in bytes of the open regular file; -1 for other files (pipes,
    // terminals) and when closed. Written data counts once it was flushed,
    // which every seek does.
    int64_t size() const;
    // Bytes between the position and the end of a regular file; -1 when
    // unknown.
    int64_t bytesLeft() const;

    // Typed values: count values of type; size is used only by RawBlock.
    bool read(void* buffer, OsiDataType type, int count = 1, unsigned long size = 0);
    bool write(const void* buffer, OsiDataType type, int count = 1, unsigned long size = 0);
    // Writes one value over the stored bytes at position and leaves the
    // stream where it was (written data is flushed first). Used to patch
    // lengths without seeking back and forth.
    bool writeAt(int64_t position, const void* value, OsiDataType type);

    bool writeSizeofHeader();
    bool readSizeofHeader();
    static bool bigEndianNative() { return BigEndianNative; }
    static bool bigEndianFloatingPointNative() { return BigEndianFloatingPointNative; }

    // Counted strings and text.
    bool write(const char* text, bool counted);
    bool write(const string_ext<char>& text, bool counted);
    bool read(string_ext<char>& text);
    bool matchRead(const string_ext<char>& expected);
    bool writeInit(const char& byte, int count);
    bool readLine(string_ext<char>& text, int max, char delimiter);
    bool readLine(string_ext<char>& text, int max, const char* delimiters,
                  string_ext<char>* consumed);
    bool writeLine(const string_ext<char>& text, bool crlf);
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list args);
    bool hexDump(const char* data, int count, const char* title);

    // The stream's byte orders and type-size table (those of the last size
    // header read, or native).
    bool integerBigEndian() const { return bigEndian_; }
    bool floatingPointBigEndian() const { return floatBigEndian_; }
    const uint8_t* typeSizes() const { return sizes_; }
    // Stored size in bytes of one value of type in this stream (0 for
    // RawBlock and codes that are not types).
    int storedSize(OsiDataType type) const;
    static int nativeSize(OsiDataType type);
    // Whether both streams store values in the same sizes and byte orders.
    bool sameFormat(const OsiFileStream& other) const;
    static constexpr uint8_t SizeofNativeType[TypeSizeSlots] = {
        0x01, 0x02, 0x02, 0x04, 0x04, 0x04, 0x04, 0x04, 0x08, 0x10, 0x08, 0x04};

    // Native byte orders, set by the runtime's static initialisation.
    static bool BigEndianNative;
    static bool BigEndianFloatingPointNative;

private:
    bool attach(FILE* file, const char* path, const char* mode, bool stdDevice);
    // Every write of content goes through here: fwrite, with the failure
    // noted (and the test seam asked first).
    std::size_t put(const void* data, std::size_t size, std::size_t count);
    // Whether a write call of this file is to fail (the seam); notes it.
    bool writeFails(int kind, int64_t position = -1);
    // Flushes, then makes the file durable by call (fsync or fdatasync).
    bool syncBy(int (*call)(int));
    void noteFailure();
    // Every read of content goes through here: fread, with an error (not
    // the end of the file) noted.
    std::size_t take(void* data, std::size_t size, std::size_t count);
    bool swapFor(OsiDataType type) const;
    // Brings count native values of a sized type (not RawBlock) to their
    // stored form; false for floating-point values of another size.
    bool encode(const unsigned char* values, OsiDataType type, std::size_t count,
                unsigned char* out) const;
    bool readCount(int32_t& count);
    bool readCountedBytes(int32_t count, std::string& bytes);

    FILE* file_ = nullptr;
    int descriptor_ = -1;
    std::unique_ptr<char[]> userBuffer_;
    int userBufferSize_ = 0;
    string_ext<char> path_;
    string_ext<char> mode_;
    bool temporary_ = false;
    bool stdDevice_ = false;
    // A write failed without stdio knowing (the seam): error() answers true.
    bool failed_ = false;
    // Open in a mode that writes (the seam counts only such files).
    bool writable_ = false;
    int writeError_ = 0;
    int readError_ = 0;
    bool writeThrough_ = false;
    bool bigEndian_;
    bool floatBigEndian_;
    uint8_t sizes_[TypeSizeSlots];
};

// Makes a file or a folder durable by its path (opens it and fsyncs it):
// false, errno set, when it cannot be opened or synced.
bool OsiSyncPath(const char* path);
// Writes all size bytes to the descriptor of path (a write cut short goes on
// with the rest) and fsyncs it, through the test seam: false, errno set,
// when a write or the sync fails.
bool OsiWriteAll(int descriptor, const void* data, std::size_t size, const char* path);
bool OsiSyncDescriptor(int descriptor, const char* path);
// rename(2) of a file that was written, through the test seam: false, errno
// set, when it fails.
bool OsiRenameFile(const char* from, const char* to);
// Where a replacement that failed and could not be undone keeps the file
// the name held before it (see OsiRenameDurably): the name then holds the
// new file.
struct OsiOldFileKept {
    // The path of the file the name held before; empty when it was put back
    // or none was there.
    string_ext<char> at;
    // The name held the new file an earlier such failure left there, unchanged
    // since: nothing of the user's, so it was not kept again, and `at` is where
    // that failure kept the file the name held before it.
    bool replacedLeftover = false;
};

// Renames a synced file from over to and syncs to's folder, so that the new
// name survives a power loss. Where that sync fails the rename is taken back
// and false answered, errno set: the file that was at to is put back (it is
// kept meanwhile as a second link named keep, a free name on the same file
// system, which goes again), or the new one removed where none was there.
// Without keep (null), or where no second link can be made, a failed sync
// of the folder still answers false but leaves the new file in place. The
// old file is never removed on a failure: where it cannot be put back either,
// the name holds the new file, and the old one stays under a lasting name
// beside to (to.old, or to.old-2 and on; keep itself where none can be made,
// which a writer names by OsiWriterTemporary::keptName so that no sweep
// removes it), which oldFile answers (empty otherwise). The new file left so
// is marked as the system's own (an extended attribute that records its
// identity, the folder and name it was left at, and where the old file
// went); a later failure of the same kind that finds that file unchanged at
// that name in that folder, and the old file still where the mark says,
// removes it instead of keeping it again, so that repeated failures leave
// one copy of what the user had, not one per failure. The same file under
// another name or in another folder (moved or linked by the user) is the
// user's, and is kept.
bool OsiRenameDurably(const char* from, const char* to, const char* keep, OsiOldFileKept* oldFile = nullptr);
// The sentence added to a failure whose old file could not be put back: the
// name now holds the new `what` ("recording", "design", "file"), and where
// the file it held before is kept; empty where nothing was kept.
string_ext<char> OsiOldFileKeptText(const OsiOldFileKept& kept, const char* what);
// The user's words for a write to path that failed with error (an errno; 0
// when unknown): what happened and where, as a sentence, e.g.
// `No space left on the device that holds "/music/a.qmir".`
string_ext<char> OsiWriteFailureText(int error, const char* path);
// The same for a read of path (`"/music/a.wav" could not be read: ...`).
string_ext<char> OsiReadFailureText(int error, const char* path);
// Why reading a sound source stopped before its announced end: a read that
// failed with error (an errno), or with 0 a file that ended early, which
// means it was changed (cut short) while it was read.
string_ext<char> OsiSourceReadFailureText(int error, const char* path);

// Result of putting the empty TZ entry into the environment at program start
// (putenv's result, 0 on success): the whole system runs in UTC.
extern int OsiTimeZoneReset;
