// Small file utilities for documents shared between processes or rewritten
// safely: lock files, free temporary names beside a file, byte copies, the
// last component of a path, and the process's time zone.
#pragma once

#include <cstdint>
#include <functional>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "copath.h"
#include "costring.h"

struct flock;

// The kernel locks the runtime and the engine take or test: flock(2), and
// fcntl(2) with a record lock command (F_OFD_SETLK ...). Each asks the fault
// seam first (OsiIoFaults, OsiIoCall::Lock), through which tests play a file
// system that keeps no locks.
int OsiFlock(int descriptor, int operation);
int OsiRecordLock(int descriptor, int command, struct flock& lock);

// An advisory lock between processes (and threads), held as the lock file
// <path>.lck beside the protected file (its name fitted to the folder's
// limit, OsiFittedPath; a path that is a symbolic link is
// locked beside the file it leads to, so that writers through the link and
// through the file's own path keep each other out). The holder also keeps a kernel lock
// (flock) on the open lock file, which ends with the holder: a lock file left
// by a holder that was killed is recognised at the next try and taken over,
// while one whose holder lives is waited for. This object releases a lock it
// holds when destroyed.
class OsiFileLock {
public:
    OsiFileLock() = default;
    OsiFileLock(const OsiFileLock&) = delete;
    OsiFileLock& operator=(const OsiFileLock&) = delete;
    ~OsiFileLock();

    // Creates <path>.lck exclusively (mode 0600), or takes over one whose
    // holder has ended; true when this object now holds the lock. A lock
    // taken over (tookOver()) takes with it what its holder left half
    // written: the writer's temporaries (OsiWriterTemporary::
    // removeLeftoversFor) of the locked file, by path and by the file a
    // link at path leads to, and of the files named by guardCompanion(). Every
    // writer of those files writes them under this lock, so none is between
    // making its temporary and taking its kernel lock: one whose kernel lock
    // is free has no writer left, whatever its age and the process id in
    // its name (a number another process may have taken since), and a
    // living writer, in another process or in this one, holds it (a kernel
    // lock taken through another open of the file is refused in the same
    // process too). False when
    // a living holder has it (contended() then tells so), when the lock file
    // cannot be made (a missing or unwritable folder), when it exists but
    // cannot be opened to be tested or taken over (another user's), when its
    // status cannot be had (an input/output error: whether it is still the
    // lock cannot be told; one this try made is removed again), and when
    // this object already holds a lock. All but the first and the last
    // leave a message naming the lock file in failure().
    bool tryLock(const char* path);
    // Up to tries calls of tryLock, sleeping sleepMs milliseconds after each
    // one that failed because the lock is held, and giving the thread's wait
    // turn (OsiFileLockWaitTurn) its turn. False at once when tries is below
    // 1, when a try fails for another reason than a living holder (waiting
    // cannot help), and when the wait turn ends the wait. A lock that cannot
    // be made, tested or taken over, and one still held after every try,
    // leave a message naming the lock file in failure().
    bool lock(const char* path, int sleepMs, int tries);
    // Waits for the lock for as long as a living holder keeps it, for a
    // holder whose work under it has no known length (an analysis of a
    // long file): the release is heard at once through a watch on the lock
    // file (OsiFileWatch), and at least every turnMs milliseconds the lock
    // is tried again (a holder that ended is found then) and the thread's
    // wait turn (OsiFileLockWaitTurn) is taken. False at once where lock()
    // fails at once, and when the turn ends the wait (failure() then says
    // that the lock is still held).
    bool lockWhenFree(const char* path, int turnMs);
    // Releases a held lock (deletes the lock file, when it is still this
    // holder's, and closes it); otherwise nothing.
    void unlock();
    // Takes the lock beside the name passed to tryLock() and the waits,
    // also where that name is a symbolic link (whose lock is otherwise
    // beside the file it leads to): for a writer that never writes through
    // a link there, so that its lock file lies in the folder it writes into.
    void lockAtName() { followLink_ = false; }
    // Whether the last failed tryLock failed because another living holder
    // has the lock.
    bool contended() const { return contended_; }
    // Whether this object holds a lock now.
    bool held() const { return descriptor_ != -1; }
    // Whether the lock held now was taken over from a holder that ended
    // without letting go of it (killed); what that holder was writing under
    // it went then (see tryLock).
    bool tookOver() const { return tookOver_; }
    // Guards a companion of the locked file: names a file that is written
    // under this lock besides the locked one (a stamp kept beside it, a
    // file it stands for in another folder),
    // until unlock(): a lock taken over takes what the ended holder left
    // half written of it too, as of the locked file (see tryLock); named
    // while such a lock is held, at once.
    void guardCompanion(const char* target);
    // The message of the last failure that left one (empty before).
    const string_ext<char>& failure() const { return failure_; }
    // The system's error number of the last lock file that could not be
    // made, tested or taken over (EROFS, EACCES ...); 0 after other results.
    int error() const { return error_; }
    // The message the calling thread's last such failure left, whichever
    // object it was: for a caller that learns only that a document could not
    // be read or written.
    static const string_ext<char>& lastFailure();

    // The message of a lock on path that a living holder kept through every
    // try: "The lock file "<path>.lck" is still held by another process."
    static string_ext<char> stillHeldText(const char* path);

    // The lock file of path: <path>.lck beside the file a link at path
    // leads to, or with followLink false beside the name as given, its name
    // fitted to the folder's limit (OsiFittedPath).
    static string_ext<char> lockFileFor(const char* path, bool followLink = true);
    // Whether <path>.lck exists, whoever holds it.
    static bool isLock(const char* path);
    // Deletes <path>.lck unless a living holder holds it; true when no lock
    // file is left. A held lock, or one this process may not open, stays.
    // A lock file whose holder ended goes with what that holder left half
    // written of the locked file, as when the lock is taken over.
    static bool clearLock(const char* path);

private:
    // Records the message of a failure; answers false.
    bool failed(const string_ext<char>& text);
    // Removes the temporaries of path and of the file its lock file
    // (lockPath) lies beside, for a holder of that lock whose ended holder
    // it took over or cleared.
    static void removeLeftoversOf(const char* path, bool followLink);
    // The message of a lock file a living holder kept through every try.
    static string_ext<char> heldTextOf(const string_ext<char>& lockPath);

    string_ext<char> lockPath_;
    string_ext<char> failure_;
    std::vector<string_ext<char>> guarded_;
    int descriptor_ = -1;
    int error_ = 0;
    bool contended_ = false;
    bool tookOver_ = false;
    bool followLink_ = true;
};

// A reader's hold on a file that writers change under its OsiFileLock.
// Where the lock file can be made the reader takes the lock as a writer
// does. Where it cannot, reading must not fail for that: on a read-only
// file system (a mounted archive, a disc, a share mounted read-only) nobody
// can be writing, and the file is read without a lock; where this user may
// not write the folder (or may not open another user's lock file), the file
// is read without the lock too, but a writer may change it meanwhile: the
// reader then asks unchanged() after its read and reads again when the
// file's stamp (its identity, size and change times) moved. A lock file that
// a living writer holds is waited for as the lock waits.
class OsiReadLock {
public:
    OsiReadLock() = default;
    OsiReadLock(const OsiReadLock&) = delete;
    OsiReadLock& operator=(const OsiReadLock&) = delete;

    // As OsiFileLock::lock, for a reader: true when the file may be read,
    // under the lock or without it as above. False when a living holder
    // keeps the lock through every try (contended()), and when the lock file
    // cannot be made for another reason than the medium or this user's
    // rights (a missing folder); failure() then names the lock file.
    bool lock(const char* path, int sleepMs, int tries);
    // After the read: true when it saw the file as one writer left it:
    // under the lock, on a read-only file system, or with the stamp taken
    // by lock unchanged (and not taken within a moment of a change, which
    // the file's clock cannot tell apart from a second change).
    bool unchanged() const;
    // Whether the file is read without the lock.
    bool unlocked() const { return unlocked_; }
    bool contended() const { return waitedInVain_ || lock_.contended(); }
    const string_ext<char>& failure() const { return lock_.failure(); }

private:
    enum class Unlocked { Read, Wait, Refused };
    // What a try that could not make or test the lock file leaves the
    // reader: to read without the lock, to wait for a living holder of a
    // lock file this user may only read, or to fail.
    Unlocked mayReadUnlocked(const char* path);

    OsiFileLock lock_;
    string_ext<char> path_;
    OsiFileStamp before_;
    bool stamped_ = false;
    bool unlocked_ = false;
    bool readOnlyMedium_ = false;
    bool waitedInVain_ = false;
};

// Paces a reader that reads a file without its lock (OsiReadLock) again
// because the file changed while it was read: each pause sleeps the lock's
// sleep and takes the thread's wait turn (OsiFileLockWaitTurn), and once the
// file has kept changing for ChangingWaitMs, or the turn ends the wait, the
// reader gives up. A file that does not settle within seconds is being
// rewritten without end, and no reader waits minutes for it.
//
// A read that found the file incomplete or unreadable stands only once the
// file stood still for StillMs (settle): a copy written over it in pieces
// pauses between them, and is seen moving within that time. The file's own
// times tell that at once for a file nobody changed for longer (a damaged
// file left for days is judged without a wait); where they do not (a change
// within that time and a server's clock's lag, a time in the future), the
// file is watched from the first look after the failed read.
class OsiChangingFileWait {
public:
    static constexpr int ChangingWaitMs = 5000;
    // A file whose stamp did not move for this long (ms) is taken as one no
    // writer is at work on; a copy pauses for less between its pieces.
    static constexpr int StillMs = 500;
    // How far (ms) a file's times may lie before the change they stamp: a
    // file system that keeps whole seconds (both times without nanoseconds)
    // stamps in steps of up to two seconds (FAT's); a finer one stamps from
    // the kernel's coarse clock, a few milliseconds behind the real time.
    static constexpr int WholeSecondTickMs = 2000;
    static constexpr int FineTickMs = 50;
    // How far (ms) the clock that stamps a file may run behind this
    // machine's: a file server's (a network share) stamps a change that
    // far in the past already. Clocks set by the network agree to within
    // milliseconds; this allows for a server's that drifted a little.
    static constexpr int ServerClockBehindMs = 2000;

    explicit OsiChangingFileWait(int sleepMs);
    // Pauses before the next read; false when the reader is to give up.
    bool again();

    // After a read that found path incomplete or unreadable, before the
    // stamp the file had when that read began: Still once the file stood
    // still for StillMs (a missing file at once): the read stands. Moved
    // when it changed: it is read again. KeptChanging when it was still
    // changing ChangingWaitMs after the reader began (or the thread's wait
    // turn ended the wait: abandoned() then tells so): the reader gives up.
    enum class Settle { Still, Moved, KeptChanging, Unsettled };
    Settle settle(const char* path, const OsiFileStamp& before);
    // The same rule for a reader that must not sleep (it is asked again
    // later): one look, Unsettled while the file has stood still for less
    // than StillMs, by its own times and since the first look after the
    // failed read.
    Settle look(const char* path, const OsiFileStamp& before);
    // The last wait ended because the thread's wait turn ended it.
    bool abandoned() const { return abandoned_; }

    // Whether the times of stamp show a file that stood still for StillMs
    // at the real time nowNs (ns since 1970, the clock file times are
    // stamped by): its modification and change times both lie StillMs, its
    // file system's tick and a server clock's lag (ServerClockBehindMs)
    // before nowNs. A time after nowNs (a network file system's server
    // clock ahead, a time set into the future) shows nothing.
    static bool stoodStill(const OsiFileStamp& stamp, int64_t nowNs);

    // The real time (ns since 1970) that files' times are compared with:
    // CLOCK_REALTIME, unless clock was put in its place (null puts the
    // system's back). For a program that knows how old the files it reads
    // are (a harness that writes each input whole before reading it) and a
    // test that plays the time forward.
    using RealTimeClock = int64_t (*)();
    static void useRealTimeClock(RealTimeClock clock);
    static int64_t realTimeNs();

private:
    int64_t startMs_;
    int64_t stillSince_ = -1;   // the first look after the failed read; -1 before
    unsigned int sleepMs_;
    bool abandoned_ = false;
};

// While it lives, every OsiFileLock::lock wait of the thread that made it
// calls turn after each failed try, so that a service keeps answering its
// client (kill, close, heartbeat) while it waits for a lock another process
// holds. A turn that answers false ends the wait (lock then fails). Long
// work of the thread between two waits (a design written combination by
// combination) takes the turn between its steps too (takeTurn). Turns nest:
// the innermost one is called. Used on the thread that made it.
class OsiFileLockWaitTurn {
public:
    explicit OsiFileLockWaitTurn(std::function<bool()> turn);
    OsiFileLockWaitTurn(const OsiFileLockWaitTurn&) = delete;
    OsiFileLockWaitTurn& operator=(const OsiFileLockWaitTurn&) = delete;
    ~OsiFileLockWaitTurn();

    // The turn of the calling thread's innermost wait turn; true (go on
    // waiting) when there is none. A turn is not re-entered from inside
    // itself: a lock wait within a turn just waits.
    static bool takeTurn();

private:
    std::function<bool()> turn_;
    OsiFileLockWaitTurn* outer_;
    bool inTurn_ = false;
};

// A temporary file or folder beside a target, made exclusively and named for
// the process that writes it: <name>.qmtmp<pid>-XXXXXX<extension> for a file,
// <name><extension>.qmtmp<pid>-XXXXXX for a folder, the part before the
// marker shortened where the whole would pass the folder's limit
// (OsiFittedName). The writer holds a kernel
// lock on it while the object lives, so a temporary cannot outlive its writer
// unnoticed: making one first removes, in the same folder, every temporary
// whose writing process has ended and whose lock is free, once it is a minute
// old (a younger one may be a writer's that has not taken its lock yet). The
// object removes its temporary when destroyed, unless it was kept (renamed
// into place).
class OsiWriterTemporary {
public:
    OsiWriterTemporary() = default;
    OsiWriterTemporary(const OsiWriterTemporary&) = delete;
    OsiWriterTemporary& operator=(const OsiWriterTemporary&) = delete;
    ~OsiWriterTemporary();

    // Makes an empty file, or an empty folder (mode 0700), beside target,
    // and takes its kernel lock; false, nothing made, when target has no
    // name part, its folder cannot take a new entry or the lock cannot be
    // taken. A temporary made earlier by this object is removed first.
    bool createFile(const char* target);
    bool createFolder(const char* target);
    // Forgets the temporary without removing it (its content was renamed
    // into place); releases its lock.
    void keep();
    // Removes the temporary (a folder with the files in it) and releases its
    // lock; nothing when there is none.
    void remove();

    bool active() const { return descriptor_ != -1; }
    const string_ext<char>& path() const { return path_; }
    // The open temporary (a file: for reading and writing); -1 when none.
    int descriptor() const { return descriptor_; }

    // The name beside the temporary at temporary under which its writer
    // keeps the file the temporary replaces until the replacement is
    // durable (see OsiRenameDurably). A sweep never removes a file of that
    // name, nor the temporary folder that holds one: it is the file as it
    // was before, and the only copy of it where the replacement failed and
    // could not be undone.
    static string_ext<char> keptName(const char* temporary);

    // Removes the temporaries in folder (empty: the working folder) whose
    // writing process has ended and that are at least a minute old; answers
    // how many went.
    static int removeLeftovers(const char* folder);
    // Removes the temporaries in folder of the process writer, which the
    // caller knows has ended (it collected it), whatever their age; nothing
    // while that process lives, and for this process. Answers how many went.
    static int removeLeftoversOf(const char* folder, pid_t writer);
    // Removes the temporaries of target (file and folder) whose writer no
    // longer holds them, whatever their age and whoever wrote them: for the
    // holder of target's lock (OsiFileLock) that took it over from an ended
    // holder (the lock does so itself), where every writer of target writes
    // under that lock, so that no living writer of target can be between
    // making its temporary and taking its kernel lock. Answers how many went.
    static int removeLeftoversFor(const char* target);

private:
    bool create(const char* target, bool folder);
    // Removes the free temporaries of endedWriter, or (0) of every writer
    // that has ended and left them a minute ago or more; with target, only
    // target's, whatever their age and writer.
    static int sweep(const char* folder, pid_t endedWriter, const OsiFilePath* target = nullptr);

    string_ext<char> path_;
    int descriptor_ = -1;
    bool folder_ = false;
};

// A fresh file name beside a given file: its folder and name, "tmp" and
// eight digits (0000 and a number below 10000), its extension (/a/song.wav
// may give /a/songtmp00004711.wav), the name part shortened where the whole
// would pass the folder's limit (OsiFittedName). The name is reserved: the file is made,
// empty, exclusively, so no other process or thread gets the same name; the
// caller uses it and removes it.
class OsiTemporaryFileName {
public:
    explicit OsiTemporaryFileName(const char* path);
    // Also hands the name back in output; output is empty when none was found.
    OsiTemporaryFileName(const char* path, string_ext<char>& output);
    virtual ~OsiTemporaryFileName() = default;

    // Up to 20 random candidates; true when one was made. False for a null
    // path, one without a name part, and a folder that takes no new file.
    bool createFileName(const char* path);

    const string_ext<char>& name() const { return name_; }
    bool found() const { return found_; }

private:
    string_ext<char> name_;
    bool found_ = false;
};

// A byte copy of a file, made by the constructor in 4096-byte pieces. The
// destination gets the owner's permission bits of the source. A failed copy
// never changes the source; the destination may then hold part of it.
class OsiFileCopy {
public:
    OsiFileCopy(const char* source, const char* destination);
    virtual ~OsiFileCopy() = default;

    // True when every byte was read, written and flushed.
    bool succeeded() const { return succeeded_; }

private:
    bool copy(const char* source, const char* destination);

    bool succeeded_ = false;
};

// The last component of a path: after its last backslash, else after its
// last slash, else the whole path; a null path gives the empty name.
class OsiFileNameFromPath {
public:
    explicit OsiFileNameFromPath(const char* path);
    virtual ~OsiFileNameFromPath() = default;

    const string_ext<char>& name() const { return name_; }

private:
    string_ext<char> name_;
};

// Sets the time zone of the process to UTC by putting an empty TZ into the
// environment; answers putenv's result (0 on success).
int reset_time_zone();
