// Shared by the targets of the service programs' request dispatch. An input
// is: two bytes (little-endian) n, then n bytes of a file the requests may
// name, then requests, each a selector byte (its request id), a size byte
// (0: the record's own size, else a wrong size) and the record's bytes
// (zero-filled when the input ends early). Every path field is replaced by
// a path in the private folder picked by its first byte: empty, a missing
// file, the input's file under one of the extensions the services read, an
// output name, or the small design a target may write once (see
// qmfuzz_design.h), so that no request reads or writes outside that folder.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "qmfuzz.h"
#include "qmsprotocol.h"

namespace qmfuzz {

class ServiceInput {
public:
    static constexpr const char* SmallDesign = "small.qmir";

    ServiceInput(const uint8_t* data, std::size_t size) : data_(data), size_(size)
    {
        std::size_t fileSize = 0;
        if (size_ >= 2)
            fileSize = data_[0] | (data_[1] << 8);
        at_ = size_ < 2 ? size_ : 2;
        if (fileSize > size_ - at_)
            fileSize = size_ - at_;
        file_ = data_ + at_;
        fileSize_ = fileSize;
        at_ += fileSize;
        // The folder holds only what this input makes.
        for (const char* name : Names) {
            if (std::strcmp(name, SmallDesign) != 0)
                std::remove(folder().path(name).c_str());
        }
    }

    bool more() const { return at_ < size_; }

    // The next request's selector byte, size byte and record bytes: false
    // at the input's end.
    template <class Record>
    bool next(uint8_t& selector, uint8_t& sizeByte, Record& record)
    {
        if (!more())
            return false;
        selector = data_[at_++];
        sizeByte = at_ < size_ ? data_[at_++] : 0;
        std::memset(&record, 0, sizeof record);
        const std::size_t n = std::min(sizeof record, size_ - at_);
        std::memcpy(&record, data_ + at_, n);
        at_ += n;
        return true;
    }

    // The size a request claims: the record's own for a size byte of 0,
    // else up to 128 bytes less or 127 more.
    static int32_t size(uint8_t sizeByte, std::size_t recordSize)
    {
        return sizeByte == 0 ? int32_t(recordSize) : int32_t(recordSize) - 128 + sizeByte;
    }

    // Replaces a path field by its folder path (see above).
    void path(char (&field)[QmsPathSize])
    {
        const uint8_t pick = uint8_t(field[0]) % (sizeof Names / sizeof Names[0] + 1);
        std::memset(field, 0, sizeof field);
        if (pick == 0)
            return;
        const char* name = Names[pick - 1];
        const std::string full = folder().path(name);
        if (std::strncmp(name, "input", 5) == 0)
            writeFile(full);
        std::strncpy(field, full.c_str(), sizeof field - 1);
    }

private:
    static constexpr const char* Names[] = {"missing.wav", "input.wav",  "input.qmf",   "input.qmfr",
                                            "input.qmir",  "output.wav", "output.qmir", SmallDesign};

    void writeFile(const std::string& full) const
    {
        if (FILE* out = std::fopen(full.c_str(), "wb")) {
            if (fileSize_)
                std::fwrite(file_, 1, fileSize_, out);
            std::fclose(out);
        }
    }

    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    const uint8_t* file_ = nullptr;
    std::size_t fileSize_ = 0;
};

// The staged module's folder, which the service providers load from (once
// per process; later loads find it loaded).
inline const char* moduleFolder()
{
    return QM_STAGE_DIR "/lib/";
}

} // namespace qmfuzz
