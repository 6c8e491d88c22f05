// What a file made from a source (an analysis, a flat realisation, an AIFF
// converted from an MP3) was made from, and what it was when it was made: the
// source's path, device and inode, size in bytes and modification time to the
// nanosecond, and the same of the made file. A made file is used again only
// while its stamp holds for both files as they are now: a source replaced by
// another take (with an older time, in the same second, of another length)
// or a made file changed by anyone else is not taken for what was made. The
// made files' own formats have no room for it, so the stamp is kept in a
// small file of its own beside them, in the working folder.
#pragma once

#include <cstdint>

#include "costring.h"

class QMaSourceStamp {
public:
    // Stamp file: document class "QMaSourceStamp" version 1 holding one class
    // record of that name and version: the source's path (counted string),
    // then the source's and the made file's device, inode, size (bytes) and
    // modification time (ns since 1970), eight 64-bit integers.
    static constexpr const char* ClassName = "QMaSourceStamp";
    static constexpr int ClassVersion = 1;
    // Appended to a made file's name to name its stamp file.
    static constexpr const char* Extension = ".stamp";

    // The identity and state of one file.
    struct File {
        int64_t device = 0;
        int64_t inode = 0;
        int64_t size = 0;
        int64_t modified = 0; // ns since 1970
        bool operator==(const File& other) const;
        bool operator!=(const File& other) const { return !(*this == other); }
    };

    QMaSourceStamp() = default;
    QMaSourceStamp(const QMaSourceStamp&) = default;
    QMaSourceStamp& operator=(const QMaSourceStamp&) = default;
    virtual ~QMaSourceStamp() = default;

    // The stamp file that belongs to a made file: its path with Extension.
    static string_ext<char> besideMade(const char* made);

    // Takes the source as it is now; false (stamp emptied) when it has no
    // status (missing, unreachable).
    bool takeSource(const char* source);
    // Takes the made file as it is now; false when it has no status.
    bool takeMade(const char* made);
    // Writes the stamp to path atomically (a temporary renamed over it).
    // False, nothing changed at path, when the stamp is incomplete or any
    // write failed; failureText() then says why.
    bool write(const char* path);
    // Reads a stamp file; false (stamp emptied) when it is missing,
    // incomplete or of another kind.
    bool read(const char* path);

    // Whether this stamp holds for the source and the made file as they are
    // now: the same path, the same files and both unchanged.
    bool holdsFor(const char* source, const char* made) const;
    // Reads the stamp file at path and answers holdsFor(source, made).
    static bool current(const char* path, const char* source, const char* made);

    const string_ext<char>& sourcePath() const { return sourcePath_; }
    const File& source() const { return source_; }
    const File& made() const { return made_; }
    bool hasSource() const { return !sourcePath_.empty(); }
    bool hasMade() const { return hasMade_; }
    const string_ext<char>& failureText() const { return failureText_; }

private:
    string_ext<char> sourcePath_;
    File source_;
    File made_;
    bool hasMade_ = false;
    string_ext<char> failureText_;
};
