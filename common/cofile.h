// Typed binary file stream over one stdio file. Values are stored in the
// writer's sizes and byte order; a size header records them, and a reader that
// has read the header converts every value to the native form on the fly.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "costring.h"

enum OsiFileStreamStdDevice : int32_t {
    OsiStdInput = 0,
    OsiStdOutput = 1,
    OsiStdError = 2,
};

class OsiFileStream {
public:
    // Stored value types; the comment gives the native stored size in bytes.
    enum OsiDataType : int32_t {
        Boolean = 0,          // 1
        Character = 1,        // 1, never resized
        UnsignedCharacter = 2,// 1, never resized
        Short = 3,            // 2
        UnsignedShort = 4,    // 2
        Integer = 5,          // 4
        UnsignedInteger = 6,  // 4
        Long = 7,             // 4: int32_t in memory on every platform
        UnsignedLong = 8,     // 4: uint32_t in memory
        Float = 9,            // 4
        Double = 10,          // 8
        Extended = 11,        // 16: long double
        LongLong = 12,        // 8: int64_t
        TimeValue = 13,       // 4: int32_t seconds
        RawBlock = 14,        // caller-given size, never converted
    };
    static constexpr int TypeSizeSlots = 12;
    static constexpr int ScratchSize = 128;

    OsiFileStream();
    OsiFileStream(const char* path, const char* mode);
    OsiFileStream(OsiFileStreamStdDevice device, const char* mode);
    OsiFileStream(const OsiFileStream& other);
    OsiFileStream& operator=(const OsiFileStream&) = delete;
    virtual ~OsiFileStream();

    bool open(const char* path, const char* mode);
    bool open(OsiFileStreamStdDevice device, const char* mode);
    bool openTemporary(const char* mode);
    bool openTemporary(const char* mode, const char* path);
    bool close();
    bool bufferOfSize(int size);

    bool isOpen() const { return file_ != nullptr; }
    FILE* file() const { return file_; }
    int descriptor() const { return descriptor_; }
    const string_ext<char>& path() const { return path_; }
    const string_ext<char>& mode() const { return mode_; }
    // stdio error indicator of the open file (false when closed).
    bool error() const;
    bool eof() const;
    void clearError();
    // Position and seeking, in bytes from the start (64-bit offsets).
    int64_t tell() const;
    bool seek(int64_t position);
    bool seekBy(int64_t offset);
    bool seekEnd();
    bool flush();

    // Typed values: count values of type; size is used only by RawBlock.
    bool read(void* buffer, OsiDataType type, int count = 1, unsigned long size = 0);
    bool write(const void* buffer, OsiDataType type, int count = 1, unsigned long size = 0);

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
    static const uint8_t SizeofNativeType[TypeSizeSlots];

    // Native byte orders, set by the runtime's static initialisation.
    static bool BigEndianNative;
    static bool BigEndianFloatingPointNative;

private:
    FILE* file_ = nullptr;
    int descriptor_ = -1;
    char* userBuffer_ = nullptr;
    int userBufferSize_ = 0;
    string_ext<char> path_;
    string_ext<char> mode_;
    bool temporary_ = false;
    bool stdDevice_ = false;
    bool bigEndian_;
    bool floatBigEndian_;
    uint8_t sizes_[TypeSizeSlots];
};
