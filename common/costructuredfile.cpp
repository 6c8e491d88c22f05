#include "costructuredfile.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "copath.h"

namespace {

const char* const MagicRelative = "OsiStructuredFileRelative";
// Older files: absolute block ends, possibly the old size header.
const char* const MagicAbsolute = "OsiStructuredFile";
// copyBlock moves block contents in pieces of this many bytes.
constexpr int64_t CopyPiece = 4096;

} // namespace

OsiStructuredFile::OsiStructuredFile() = default;

OsiStructuredFile::OsiStructuredFile(const char* className, int version)
    : className_(className), version_(version)
{
}

OsiStructuredFile::OsiStructuredFile(const OsiStructuredFile& other)
    : className_(other.className_), version_(other.version_), relative_(other.relative_)
{
}

OsiStructuredFile::~OsiStructuredFile()
{
    closeStream();
}

void OsiStructuredFile::classNameAndVersion(const char* className, int version)
{
    if (!className)
        return;
    className_ = className;
    version_ = version;
}

void OsiStructuredFile::closeStream()
{
    if (stream_.isOpen())
        stream_.close();
    blocks_.clear();
}

bool OsiStructuredFile::open(const char* path, bool writing)
{
    if (!writing)
        return openExisting(path, "rb");
    if (!start(path, true))
        return false;
    relative_ = true;
    if (!stream_.open(path, "w+b"))
        return false;
    // The first seek lets stdio know the file offset, so that the many
    // position queries of the block logic need no system call.
    stream_.seek(0);
    stream_.write(MagicRelative, true);
    stream_.writeSizeofHeader();
    stream_.write(className_, true);
    int32_t version = version_;
    stream_.write(&version, OsiFileStream::Long);
    flagPosition_ = stream_.tell();
    int32_t incomplete = 0;
    stream_.write(&incomplete, OsiFileStream::Long);
    if (stream_.error() || flagPosition_ < 0) {
        closeStream();
        return false;
    }
    return true;
}

bool OsiStructuredFile::start(const char* path, bool writing)
{
    if (!path)
        return false;
    path_ = path;
    closeStream();
    failed_ = false;
    fileEnd_ = 0;
    writing_ = writing;
    return true;
}

bool OsiStructuredFile::openForUpdate(const char* path)
{
    return openExisting(path, "r+b");
}

bool OsiStructuredFile::openExisting(const char* path, const char* mode)
{
    int32_t complete = 0;
    openError_ = 0;
    if (!start(path, false))
        return false;
    if (!stream_.open(path, mode)) {
        openError_ = errno != 0 ? errno : EIO;
        return false;
    }
    if (!readPreamble(complete) || complete != 1) {
        openError_ = stream_.readError();
        closeStream();
        return false;
    }
    return true;
}

bool OsiStructuredFile::readPreamble(int32_t& complete)
{
    stream_.seek(0);
    fileEnd_ = stream_.size();
    int64_t start = stream_.tell();
    if (fileEnd_ < 0 || start < 0)
        return false;
    if (stream_.matchRead(MagicRelative))
        relative_ = true;
    else if (stream_.seek(start) && stream_.matchRead(MagicAbsolute))
        relative_ = false;
    else
        return false;
    int32_t version = 0;
    bool accepted = stream_.readSizeofHeader() && stream_.matchRead(className_)
                    && stream_.read(&version, OsiFileStream::Long);
    flagPosition_ = stream_.tell();
    return accepted && stream_.read(&complete, OsiFileStream::Long) && version == version_ && !stream_.error();
}

bool OsiStructuredFile::leftIncomplete(const char* className, int version, const char* path)
{
    OsiStructuredFile file(className, version);
    int32_t complete = 0;
    const bool found = file.start(path, false) && file.stream_.open(path, "rb") && file.readPreamble(complete);
    return found && complete != 1;
}

bool OsiStructuredFile::readWhole(const OsiReadLock& lock, const char* className, int version, const char* path)
{
    return checkRead(lock, className, version, path) == ReadCheck::Whole;
}

OsiStructuredFile::ReadCheck OsiStructuredFile::checkRead(const OsiReadLock& lock, const char* className,
                                                          int version, const char* path)
{
    if (!lock.unlocked())
        return ReadCheck::Whole;
    // The flag is read before the stamp is compared, so that the stamp
    // covers this read too.
    const bool incomplete = leftIncomplete(className, version, path);
    if (!lock.unchanged())
        return ReadCheck::Changed;
    return incomplete ? ReadCheck::Incomplete : ReadCheck::Whole;
}

string_ext<char> OsiStructuredFile::readCheckText(ReadCheck check, const char* path)
{
    const char* where = path ? path : "";
    string_ext<char> text;
    if (check == ReadCheck::Incomplete)
        text.sprintf("\"%s\" is incomplete: its writer did not finish it.", where);
    else if (check == ReadCheck::Changed)
        text.sprintf("\"%s\" kept changing while it was read.", where);
    return text;
}

string_ext<char> OsiStructuredFile::readFailureText(const char* path) const
{
    if (readError() != 0)
        return OsiReadFailureText(readError(), path);
    if (leftIncomplete(className_.c_str(), version_, path))
        return readCheckText(ReadCheck::Incomplete, path);
    string_ext<char> text;
    text.sprintf("\"%s\" is damaged or not a file of this kind.", path ? path : "");
    return text;
}

std::unique_ptr<OsiStructuredFile> OsiStructuredFile::openAt(const char* className, int version,
                                                             const char* path, int64_t position,
                                                             bool update)
{
    auto handle = std::make_unique<OsiStructuredFile>(className, version);
    if (!path || !*path || position < 0 || !(update ? handle->openForUpdate(path) : handle->open(path, false))
        || !handle->jumpPosition(position))
        return nullptr;
    return handle;
}

bool OsiStructuredFile::close(bool complete)
{
    if (!stream_.isOpen())
        return false;
    if (!writing_) {
        closeStream();
        return true;
    }
    // The content must have reached the file before the flag may say so;
    // otherwise a full disk would leave a truncated document marked complete.
    bool ok = !failed_ && !stream_.error() && stream_.flush();
    const int32_t flag = complete && ok ? 1 : 0;
    ok = stream_.writeAt(flagPosition_, &flag, OsiFileStream::Long) && ok;
    ok = stream_.close() && ok;
    blocks_.clear();
    if (!ok && flag == 1) {
        // The close itself failed after the flag was set: take it back. A
        // copy of the closed stream carries its value format.
        OsiFileStream repair(stream_);
        const int32_t incomplete = 0;
        if (repair.open(path_.c_str(), "r+b"))
            repair.writeAt(flagPosition_, &incomplete, OsiFileStream::Long);
        repair.close();
    }
    return ok;
}

int64_t OsiStructuredFile::enclosingEnd(int64_t position)
{
    while (!blocks_.empty()
           && (position < blocks_.back().start || position >= blocks_.back().end))
        blocks_.pop_back();
    return blocks_.empty() ? fileEnd_ : blocks_.back().end;
}

bool OsiStructuredFile::seekChecked(int64_t position) const
{
    if (stream_.seek(position))
        return true;
    if (writing_)
        failed_ = true;
    return false;
}

bool OsiStructuredFile::beginBlock(int64_t& position)
{
    if (!stream_.isOpen())
        return false;
    const int64_t start = stream_.tell();
    if (start < 0) {
        if (writing_)
            failed_ = true;
        return false;
    }
    position = start;
    if (writing_) {
        // A placeholder; endBlock writes the real length over it.
        const int64_t placeholder = 0;
        stream_.write(&placeholder, OsiFileStream::LongLong);
        return !stream_.error();
    }

    // A length from the file must describe a block that holds at least its
    // own length field and ends inside the block (or file) around it.
    int64_t length = 0;
    const int64_t field = stream_.storedSize(OsiFileStream::LongLong);
    const int64_t limit = enclosingEnd(start);
    bool valid = stream_.read(&length, OsiFileStream::LongLong);
    int64_t end = 0;
    if (valid && relative_) {
        valid = length >= field && length <= limit - start;
        end = valid ? start + length : 0;
    } else if (valid) {
        valid = length >= start + field && length <= limit;
        end = length;
    }
    if (!valid) {
        stream_.seek(start);
        return false;
    }
    blocks_.push_back({start, end});
    position = end;
    return !stream_.error();
}

bool OsiStructuredFile::endBlock(int64_t position)
{
    if (!stream_.isOpen())
        return false;
    if (!writing_) {
        // A reader that read the whole block is already there; a seek would
        // throw away stdio's read buffer.
        bool ok = stream_.tell() == position || stream_.seek(position);
        enclosingEnd(position);
        return ok && !stream_.error();
    }
    // The length field lies behind the current position; it is patched in
    // place without moving the stream. Absolute ends are written only into
    // an old file that was opened for reading and switched to writing.
    const int64_t current = stream_.tell();
    const int64_t field = stream_.storedSize(OsiFileStream::LongLong);
    const int64_t value = relative_ ? current - position : current;
    if (current < 0 || position < 0 || position > current - field
        || !stream_.writeAt(position, &value, OsiFileStream::LongLong)) {
        failed_ = true;
        return false;
    }
    return !stream_.error();
}

bool OsiStructuredFile::beginClass(const char* className, int version, int64_t& position)
{
    if (!stream_.isOpen() || !className)
        return false;
    const int64_t start = stream_.tell();
    if (!beginBlock(position))
        return false;
    if (writing_) {
        stream_.write(className, true);
        const int32_t stored = version;
        stream_.write(&stored, OsiFileStream::Long);
        return !stream_.error();
    }
    int32_t stored = 0;
    if (stream_.matchRead(className) && stream_.read(&stored, OsiFileStream::Long)
        && stored == version && stream_.tell() <= position)
        return true;
    // Another reader may try the same record: back to its start, and the
    // following endBlock(position) stays there.
    blocks_.pop_back();
    stream_.seek(start);
    position = start;
    return false;
}

bool OsiStructuredFile::copyBlock(OsiStructuredFile& source)
{
    // Contents are copied byte for byte, so both files must store values
    // alike; an absolute end offset would not survive the move.
    if (!stream_.isOpen() || !writing_ || !relative_ || !source.stream_.isOpen()
        || source.writing_ || !source.relative_ || !stream_.sameFormat(source.stream_))
        return false;
    OsiFileStream& from = source.stream_;
    const int64_t start = from.tell();
    if (start < 0)
        return false;
    int64_t length = 0;
    const int64_t field = from.storedSize(OsiFileStream::LongLong);
    const int64_t limit = source.enclosingEnd(start);
    if (!from.read(&length, OsiFileStream::LongLong) || length < field
        || length > limit - start) {
        from.seek(start);
        return false;
    }
    stream_.write(&length, OsiFileStream::LongLong);
    int64_t left = start + length - from.tell();
    char piece[CopyPiece];
    while (left > 0) {
        const int n = int(std::min(left, CopyPiece));
        if (!from.read(piece, OsiFileStream::Character, n)) {
            // The block written so far is cut short: never a complete file.
            failed_ = true;
            from.seek(start);
            return false;
        }
        stream_.write(piece, OsiFileStream::Character, n);
        left -= n;
    }
    from.seek(start);
    return !stream_.error();
}

bool OsiStructuredFile::beginFixup(int64_t& position)
{
    return writing_ && markPosition(position);
}

bool OsiStructuredFile::jumpFixup(int64_t& position)
{
    if (!stream_.isOpen() || !writing_)
        return false;
    const int64_t current = stream_.tell();
    if (current < 0 || !seekChecked(position))
        return false;
    position = current;
    return !stream_.error();
}

bool OsiStructuredFile::endFixup(int64_t position)
{
    if (!stream_.isOpen() || !writing_)
        return false;
    return seekChecked(position) && !stream_.error();
}

bool OsiStructuredFile::markPosition(int64_t& position) const
{
    if (!stream_.isOpen())
        return false;
    const int64_t current = stream_.tell();
    if (current < 0)
        return false;
    position = current;
    return !stream_.error();
}

bool OsiStructuredFile::jumpPosition(int64_t position) const
{
    if (!stream_.isOpen())
        return false;
    return seekChecked(position) && !stream_.error();
}

void OsiStructuredFile::forWriting()
{
    if (!stream_.isOpen() || writing_)
        return;
    writing_ = true;
    // A stream open for update must be repositioned between reads and writes.
    stream_.seekBy(0);
}

void OsiStructuredFile::forReading()
{
    if (!stream_.isOpen() || !writing_)
        return;
    writing_ = false;
    stream_.seekBy(0);
    // The seek flushed what was written, so the size is up to date.
    fileEnd_ = std::max<int64_t>(stream_.size(), 0);
}

// ---- OsiDocumentReplacement ----

OsiDocumentReplacement::~OsiDocumentReplacement()
{
    removeTemporary();
}

bool OsiDocumentReplacement::open(OsiStructuredFile& file, const char* target)
{
    if (active())
        discard(file);
    error_ = 0;
    if (!target)
        return false;
    // The target's own file name, ':' and '~' in it included: companions
    // named from the document's name then get their final names.
    const OsiFilePath parts = OsiSplitLastName(target);
    const string_ext<char> leaf = parts.name + parts.extension;
    // The private folder lies beside the target, so that the final rename
    // stays within one file system; it carries this process's id, so that a
    // writer killed mid-write leaves nothing the next writer does not clear.
    target_ = target;
    if (!folder_.createFolder(target)) {
        error_ = errno;
        return false;
    }
    temporary_ = folder_.path() + "/" + leaf;
    if (!file.open(temporary_.c_str(), true)) {
        error_ = file.writeError() != 0 ? file.writeError() : errno;
        removeTemporary();
        return false;
    }
    return true;
}

bool OsiDocumentReplacement::commit(OsiStructuredFile& file, bool complete)
{
    if (!active()) {
        if (file.isOpen())
            file.close(false);
        return false;
    }
    // close answers true only when every write, seek, flush and the close
    // itself succeeded; only then may the document take the target's place.
    // Its content is durable before the rename, and the rename is durable
    // once the folder is synced.
    error_ = 0;
    oldFile_ = OsiOldFileKept{};
    const bool closed = file.isOpen() && file.close(complete);
    if (!closed)
        error_ = file.writeError();
    bool replaced = complete && closed;
    // The old document is kept in the private folder until the new one's
    // name is durable: a failed sync of the folder puts it back.
    const string_ext<char> kept = OsiWriterTemporary::keptName(temporary_.c_str());
    if (replaced
        && !(OsiSyncPath(temporary_.c_str())
             && OsiRenameDurably(temporary_.c_str(), target_.c_str(), kept.c_str(), &oldFile_))) {
        error_ = errno;
        replaced = false;
    }
    // An old document that could be neither put back nor named beside the
    // target is still in the private folder, which then stays.
    if (!oldFile_.replacedLeftover && oldFile_.at == kept) {
        folder_.keep();
        temporary_.clear();
    } else {
        removeTemporary();
    }
    return replaced;
}

string_ext<char> OsiDocumentReplacement::failureText(const char* what) const
{
    return OsiWriteFailureText(error_, target_.c_str()) + OsiOldFileKeptText(oldFile_, what);
}

void OsiDocumentReplacement::discard(OsiStructuredFile& file)
{
    if (active() && file.isOpen())
        file.close(false);
    removeTemporary();
}

void OsiDocumentReplacement::removeTemporary()
{
    // Companions named from the document's path (a file written beside it,
    // a copy made beside it) may lie in the private folder as well; the
    // folder goes with everything in it.
    folder_.remove();
    temporary_.clear();
}
