// Container of every persistent document: a preamble (magic, size header,
// document class name and version, completion flag) followed by nested,
// length-prefixed blocks and class records, all written through the typed
// stream. A document is readable only after its writer's close(true).
// Positions are byte offsets from the start of the file (64-bit). A document
// reaches its name through an atomic replacement.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cofile.h"
#include "cofilelock.h"
#include "costring.h"

// Whether a count fits the 32-bit field a record stores it in; a writer
// refuses a record whose count does not rather than store a wrong one.
inline bool OsiCountFitsLong(std::size_t count)
{
    return count <= std::size_t(INT32_MAX);
}

class OsiStructuredFile {
public:
    OsiStructuredFile();
    OsiStructuredFile(const char* className, int version);
    // Copies class name, version and block form only; the copy is not open.
    OsiStructuredFile(const OsiStructuredFile& other);
    OsiStructuredFile& operator=(const OsiStructuredFile&) = delete;
    // Closes an open file without touching its completion flag.
    virtual ~OsiStructuredFile();

    void classNameAndVersion(const char* className, int version);

    // Writing: creates or empties the file and writes the preamble. Reading:
    // opens a complete document of this class and version for reading only,
    // so a file the user may read but not write opens as well.
    bool open(const char* path, bool writing);
    // Opens a complete document of this class and version for reading and
    // patching in place (forWriting, writeAt); false also when the file
    // cannot be written.
    bool openForUpdate(const char* path);
    // Whether path holds a document of the given class and version whose
    // writer never completed it (its completion flag is not 1): one that was
    // cut short or is being patched in place.
    static bool leftIncomplete(const char* className, int version, const char* path);
    // After a read of the document at path under a reader's hold: whether
    // it saw the document as one writer left it: always under its lock; read
    // without it (a read-only location), when the file did not change
    // meanwhile and is still complete. Otherwise the reader reads again.
    static bool readWhole(const OsiReadLock& lock, const char* className, int version, const char* path);
    // What a read of the document at path under a reader's hold saw: the
    // document as one writer left it (Whole: always under its lock; without
    // it, when the file did not change meanwhile and is complete), a file
    // that changed while it was read (Changed: read again), or a complete
    // read of a file that did not change and is incomplete (Incomplete: it
    // stays so, since no writer is at work on it: a copy taken while it was
    // written, or a writer that ended).
    enum class ReadCheck { Whole, Changed, Incomplete };
    static ReadCheck checkRead(const OsiReadLock& lock, const char* className, int version, const char* path);
    // The user's words for a read that checkRead did not find whole.
    static string_ext<char> readCheckText(ReadCheck check, const char* path);
    // Why the last open for reading (or update) of path failed, or a read
    // since: the system's reason of an open or read that failed, else an
    // incomplete document, else one of another kind or damaged.
    string_ext<char> readFailureText(const char* path) const;
    // A document of the given class and version at path, open for reading
    // (with update, for reading and patching) and positioned at a byte
    // offset: a handle for records found by their offsets. Null for no path
    // or a negative position, and when the open or the jump fails.
    static std::unique_ptr<OsiStructuredFile> openAt(const char* className, int version,
                                                     const char* path, int64_t position,
                                                     bool update = false);
    // Writing mode: stores `complete` in the completion flag, but the flag
    // becomes 1 only when every write, seek and flush succeeded. Answers true
    // only when a file was open and (in writing mode) all of those and the
    // close succeeded.
    bool close(bool complete = false);

    bool beginClass(const char* className, int version, int64_t& position);
    bool beginBlock(int64_t& position);
    bool endBlock(int64_t position);
    // Copies the next block of source (open for reading, relative form, same
    // value format) to this file (open for writing); the source stays at the
    // block's start.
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
    int64_t completionFlagPosition() const { return flagPosition_; }
    // Record writers and readers move their fields through the stream directly.
    OsiFileStream& stream() { return stream_; }
    const OsiFileStream& stream() const { return stream_; }
    bool ok() const { return stream_.isOpen() && !stream_.error(); }
    // The errno of the first write, flush or close that failed since the
    // file was opened (0 when none did); readable after the close.
    int writeError() const { return stream_.writeError(); }
    // The errno of the failed open of the last openExisting, or of the first
    // read that failed since the file was opened; 0 when none did.
    int readError() const { return openError_ != 0 ? openError_ : stream_.readError(); }

private:
    struct OpenBlock {
        int64_t start;
        int64_t end;
    };

    void closeStream();
    // Forgets an open file and takes path and mode; false for a null path.
    bool start(const char* path, bool writing);
    // Opens an existing document with the fopen mode and reads its preamble.
    bool openExisting(const char* path, const char* mode);
    // Reads the preamble of the open file up to the completion flag (into
    // complete); false when it is not a document of this class and version.
    bool readPreamble(int32_t& complete);
    // The end that a block starting at position may not pass: that of the
    // innermost block entered that holds the position, else the file's end.
    int64_t enclosingEnd(int64_t position);
    // Seeks; a failure in writing mode keeps the document from completion.
    bool seekChecked(int64_t position) const;

    string_ext<char> path_;
    string_ext<char> className_;
    int version_ = 0;
    int64_t flagPosition_ = 0;
    mutable OsiFileStream stream_;
    bool writing_ = false;
    bool relative_ = true;
    // A seek or a partial copy failed while writing: the document cannot be
    // marked complete.
    mutable bool failed_ = false;
    int openError_ = 0;
    // Reading mode: the file's size and the blocks entered, outermost first.
    int64_t fileEnd_ = 0;
    std::vector<OpenBlock> blocks_;
};

// Replaces a document atomically. The document is written into a private
// folder made beside its target (a writer's temporary, OsiWriterTemporary), under the target's own file name (so that
// companions named from the document's name get their final names); it is
// completed only when every write succeeded, made durable (fsync) before it
// is renamed over the target, and the target's folder is synced after the
// rename, so that a power loss leaves either the old document or the new one.
// Anything else removes the temporary file and folder and leaves the target
// as it was.
class OsiDocumentReplacement {
public:
    OsiDocumentReplacement() = default;
    OsiDocumentReplacement(const OsiDocumentReplacement&) = delete;
    OsiDocumentReplacement& operator=(const OsiDocumentReplacement&) = delete;
    // Discards a document that was opened but not committed.
    ~OsiDocumentReplacement();

    // Opens file (bound to its class and version) for writing at the
    // temporary place of target. False, nothing left behind, when the folder
    // or the file cannot be created; an earlier uncommitted document is
    // discarded first.
    bool open(OsiStructuredFile& file, const char* target);
    // Closes file; with complete, and when every write and the close
    // succeeded, syncs it, renames it over the target and syncs the target's
    // folder. Answers whether the target was replaced; the temporary folder
    // is removed (it stays only where it holds an old target that could be
    // neither put back nor kept beside it). A failed sync of the folder after the
    // rename takes it back (the old target is put back, or the new one
    // removed where there was none; an old target that cannot be put back
    // is kept beside it, see OsiRenameDurably) and fails the commit.
    bool commit(OsiStructuredFile& file, bool complete);
    // The errno of the first write, sync or rename that failed in the last
    // open or commit (0 when none did, also for an uncompleted commit).
    int error() const { return error_; }
    // The user's words for that failure, naming the target, and, when the
    // old target could not be put back, that the target holds the new
    // document (a `what`: "file", "design") and where the old one is kept.
    string_ext<char> failureText(const char* what = "file") const;
    // Removes the temporary file and folder (file is closed uncompleted).
    void discard(OsiStructuredFile& file);

    bool active() const { return folder_.active(); }
    const string_ext<char>& target() const { return target_; }
    const string_ext<char>& temporaryPath() const { return temporary_; }

private:
    void removeTemporary();

    string_ext<char> target_;
    OsiWriterTemporary folder_;
    string_ext<char> temporary_;
    int error_ = 0;
    // Where the old target is kept when a failed commit could not put it back.
    OsiOldFileKept oldFile_;
};
