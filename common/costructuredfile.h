// Container of every persistent document: a preamble (magic, size header,
// document class name and version, completion flag) followed by nested,
// length-prefixed blocks and class records, all written through the typed
// stream. A document is readable only after its writer's close(true).
#pragma once

#include <cstdint>

#include "cofile.h"
#include "costring.h"

class OsiStructuredFile {
public:
    OsiStructuredFile();
    OsiStructuredFile(const char* className, int version);
    OsiStructuredFile(const OsiStructuredFile& other);
    OsiStructuredFile& operator=(const OsiStructuredFile&) = delete;
    virtual ~OsiStructuredFile();

    void classNameAndVersion(const char* className, int version);

    bool open(const char* path, bool writing);
    // Writing mode: stores `complete` in the completion flag. Answers true only
    // when a file was open and every write, the flush and the close succeeded.
    bool close(bool complete = false);

    // Positions are byte offsets from the start of the file.
    bool beginClass(const char* className, int version, int64_t& position);
    bool beginBlock(int64_t& position);
    bool endBlock(int64_t position);
    bool copyBlock(OsiStructuredFile& source);

    bool beginFixup(int64_t& position);
    bool jumpFixup(int64_t& position);
    bool endFixup(int64_t position);
    bool markPosition(int64_t& position) const;
    bool jumpPosition(int64_t position) const;

    void forWriting();
    void forReading();

    bool isOpen() const { return stream_.isOpen(); }
    bool writing() const { return writing_; }
    bool relative() const { return relative_; }
    const string_ext<char>& path() const { return path_; }
    const string_ext<char>& className() const { return className_; }
    int version() const { return version_; }
    // Record writers and readers move their fields through the stream directly.
    OsiFileStream& stream() { return stream_; }
    const OsiFileStream& stream() const { return stream_; }
    bool ok() const { return stream_.isOpen() && !stream_.error(); }

private:
    string_ext<char> path_;
    string_ext<char> className_;
    int version_ = 0;
    int64_t flagPosition_ = 0;
    mutable OsiFileStream stream_;
    bool writing_ = false;
    bool relative_ = true;
};
