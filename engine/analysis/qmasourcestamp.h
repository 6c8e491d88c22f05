// What a file made from a source (an analysis, a flat realisation, an AIFF
// converted from an MP3) was made from, and what it was when it was made: the
// source's path, device and inode, size in bytes, modification and change
// times to the nanosecond, a digest of its content, and the same of the made
// file (without a digest). A made file is used again only while its stamp
// holds for both files as they are now: a source replaced by another take
// (with an older time, in the same second, of another length, copied in place
// with its old time kept: the change time is set by the system on every write
// and rename and no tool sets it back) or a made file changed by anyone else
// is not taken for what was made. Where only the source's change time moved
// (a chmod, a hard link such as a backup makes, an access time set), or its
// device number (its disk mounted again under another), its content decides: the source is read and its digest compared, and a stamp
// so proven takes the new change time, so that this is done once. A time
// within the last tick of the file system cannot tell a later write in that
// tick: the making begins only once the source's times lie a tick behind it,
// and a stamp whose source times do not is never taken as holding. The made
// files' own formats have no room for it, so the stamp is kept in a small
// file of its own beside them, in the working folder. A stamp file is
// written under the lock (OsiFileLock) of the file it is named for (the made
// file, or the name a conversion locks in the working folder), or under the
// lock its maker holds for it, which guards it: every writer of it writes
// under that lock.
#pragma once

#include <cstdint>

#include "copath.h"
#include "costring.h"

class OsiFileLock;

class QMaSourceStamp {
public:
    // Stamp file: document class "QMaSourceStamp" version 3 holding one class
    // record of that name and version: the source's path (counted string),
    // then the source's and the made file's device, inode, size (bytes),
    // modification and change time (ns since 1970), ten 64-bit integers,
    // then when the making began or the source was last proven unchanged
    // by its content (ns since 1970, no later than the stamp was written) and the span within which the source's file system may
    // give a later write the same time (ns, above 0 and at most 2.01 s),
    // two 64-bit integers, then whether the source's digest was taken (0 or
    // 1) and the digest (OsiDigest of its whole content), two 64-bit
    // integers. A stamp of version 2 (the same without the last two) is read
    // as one without a digest; one of version 1 (without change times) is
    // not read, so what it was for is made again.
    static constexpr const char* ClassName = "QMaSourceStamp";
    static constexpr int ClassVersion = 3;
    // Appended to a made file's name to name its stamp file.
    static constexpr const char* Extension = ".stamp";

    // The identity and state of one file.
    using File = OsiFileStamp;

    QMaSourceStamp() = default;
    QMaSourceStamp(const QMaSourceStamp&) = default;
    QMaSourceStamp& operator=(const QMaSourceStamp&) = default;
    virtual ~QMaSourceStamp() = default;

    // The stamp file that belongs to a made file: its path with Extension.
    static string_ext<char> besideMade(const char* made);

    // Takes the source as it is now, and the time the making begins; false
    // (stamp emptied) when it has no status (missing, unreachable). A source
    // whose times lie within its file system's tick of now is waited for
    // until they lie behind it (a sleep of at most that tick, 10 ms where
    // times have nanoseconds, 2 s where they are whole seconds; the thread's
    // OsiFileLockWaitTurn is taken meanwhile) and taken again, so that a
    // write after the take cannot leave the times it had.
    bool takeSource(const char* source);
    // Takes the made file as it is now; false when it has no status.
    bool takeMade(const char* made);
    // Whether now is the made file as stamped: the same file, of the same
    // size and modification time (its change time moves when it is moved or
    // linked, and tells nothing of its content). A file made on its source's
    // disk (beside it) is known by its inode whatever the device number that
    // disk comes back under.
    bool madeUnchanged(const File& now) const;
    // Writes the stamp to path atomically (a temporary renamed over it).
    // A stamp without the source's digest takes it first, reading the
    // source whole, while the source's status is still the one taken (the
    // content is then the one taken); otherwise, or where the source cannot
    // be read, it is written without one. False, nothing changed at path,
    // when the stamp is incomplete or any write failed; failureText() then
    // says why.
    bool write(const char* path);
    // Reads a stamp file; false (stamp emptied) when it is missing,
    // incomplete, of another kind or version, holds a field that cannot be
    // (a making that began after now, a span of no tick), or could not be
    // read; readError() then tells the last apart.
    bool read(const char* path);
    // The errno of an open or read of the last read() that failed for a
    // cause other than a missing file (0 when none did): the stamp may be
    // whole, and nothing is known of what it is for.
    int readError() const { return readError_; }

    // Checks whether this stamp holds for the source and the made file as
    // they are now, and refreshes it (its file too) where the source's
    // content proved a moved change time. It holds for the same files, each
    // known by its device and inode whatever the path it is reached by (a
    // symbolic link to its folder, a bind mount), and both unchanged (the made file
    // by its size and modification time, since moving or linking it sets its
    // change time; the source by its times, or where only its change time
    // or its device number moved, by a digest of its content equal to the
    // stamp's), and the
    // source's times recorded a tick before the making began. False as well
    // where the status of either file cannot be had, or the source cannot be
    // read for its digest; with
    // failure, that is told apart from a change: where the cause is not
    // that the file does not exist (an input/output error, a folder that
    // cannot be searched), failure names the file and the system's reason
    // (it is emptied otherwise). Nothing is known of a change then.
    // A made file beside the source (of its device number when stamped) may
    // have come back with it under another device number: its inode, size
    // and modification time, and the source's content, decide then.
    // A source whose content its digest proved the same is not read again
    // for that change: the stamp takes the source's new times and device (where they
    // lie a tick behind the look that proved them, so that a later write
    // moves them again), and a stamp read from a file is written back to it
    // (atomically, and only while that file is still the one read), under
    // the lock that guards it: held, where the caller holds it, else the
    // lock of the made file, taken without waiting. A stamp file that cannot be written (a read-only
    // medium) or whose lock another holds is left as it is, and the answer
    // stands.
    bool checkAndRefreshFor(const char* source, const char* made, string_ext<char>* failure = nullptr,
                            const OsiFileLock* held = nullptr);
    // Reads the stamp file at path and answers checkAndRefreshFor(source,
    // made, held); with failure, a stamp that could not be read (see readError()) or a
    // file whose status could not be had is named with the system's reason.
    static bool current(const char* path, const char* source, const char* made,
                        string_ext<char>* failure = nullptr, const OsiFileLock* held = nullptr);
    // Whether the file at path exists: false where it does not; false too,
    // with failure naming it and the system's reason, where its status
    // cannot be had for another cause (failure emptied otherwise).
    static bool exists(const char* path, string_ext<char>* failure = nullptr);
    // Whether the stamp file at path tells that made, as it is now, was made
    // from another content than the file at source holds now: the stamp
    // reads, made is the file it stamps and unchanged (madeUnchanged), and
    // the stamp does not hold for source (checkAndRefreshFor). False where
    // it tells nothing of it (no stamp, a made file changed since).
    static bool madeForAnother(const char* path, const char* source, const char* made);
    // Whether the file at source holds the content this stamp's source held:
    // of the inode, size and modification time stamped and of the digest
    // stamped, whatever its device number and change time, and whatever path
    // the stamp names (never looked at). The file is read whole for its
    // digest, once for all such questions about it while its status stays
    // as it was (see checkAndRefreshFor). False for a stamp without a
    // digest; with failure, a file whose status or content cannot be had is
    // named with the system's reason.
    bool contentOf(const char* source, string_ext<char>* failure = nullptr) const;

    // A seam for tests: the times of files are taken as a file system whose
    // times have that granularity (ns) records them, rounded down to a
    // multiple of it; 0 takes them as they are.
    static void timeGranularity(int64_t granularity);
    // A seam for tests: a read of a stamp file, or the status of a file,
    // whose path ends with ending fails with error (an errno) as the system
    // would; a null ending or an error of 0 ends it.
    static void failingFile(const char* ending, int error);
    // How often a source was read whole for its digest, by any stamp of
    // this process (a count for tests).
    static uint64_t sourceReads();

    const string_ext<char>& sourcePath() const { return sourcePath_; }
    const File& source() const { return source_; }
    const File& made() const { return made_; }
    bool hasSource() const { return !sourcePath_.empty(); }
    bool hasMade() const { return hasMade_; }
    // Whether the stamp holds the digest of the source's content.
    bool digested() const { return digested_; }
    const string_ext<char>& failureText() const { return failureText_; }

private:
    // Takes the digest of the source when the stamp has none and the source
    // is still as taken.
    void digestSource();
    // Whether the source, now the file of status now, holds what it held
    // when stamped though its change time moved: compared by its digest.
    bool contentHolds(const char* source, const File& now, string_ext<char>* failure) const;
    // The digest of source, now the file of status now: the one the last
    // read of a file of that status took where its times lie a tick before
    // that read, else read whole (sourceReads). False where it cannot be read
    // (failure then names it) or was written while it was read.
    static bool contentDigest(const char* source, const File& now, uint64_t& digest, string_ext<char>* failure);
    // After the digest proved the source, now the file of status now (taken
    // at lookedAt, ns since 1970, with the made file of status madeNow), the
    // same: the stamp takes its times and both files' device numbers, and
    // its file, when it was read from one, is rewritten (writeBack).
    void recordProof(const File& now, const File& madeNow, int64_t lookedAt, const char* made,
                     const OsiFileLock* held);
    // Rewrites the stamp file the stamp was read from, while it is still the
    // one read, under held or the lock of the made file.
    void writeBack(const char* made, const OsiFileLock* held);

    string_ext<char> sourcePath_;
    File source_;
    File made_;
    bool hasMade_ = false;
    // When the making began, or the source was last proven the same by its
    // content (ns since 1970), and the span (ns) within which
    // the source's file system may give a later write the same time.
    int64_t began_ = 0;
    int64_t span_ = 0;
    bool digested_ = false;
    uint64_t digest_ = 0;
    int readError_ = 0;
    string_ext<char> failureText_;
    // The stamp file the stamp was read from, and its status before the read.
    string_ext<char> readPath_;
    File readAs_;
};
