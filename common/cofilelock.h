// Small file utilities for documents shared between processes or rewritten
// safely: lock files, free temporary names beside a file, byte copies, the
// last component of a path, and the process's time zone.
#pragma once

#include "costring.h"

// An advisory lock between processes (and threads), held as the lock file
// <path>.lck beside the protected file. The lock file exists exactly while
// someone holds the lock; this object releases a lock it holds when destroyed.
class OsiFileLock {
public:
    OsiFileLock() = default;
    OsiFileLock(const OsiFileLock&) = delete;
    OsiFileLock& operator=(const OsiFileLock&) = delete;
    ~OsiFileLock();

    // Creates <path>.lck exclusively (mode 0600); true when this object now
    // holds the lock. False when the lock file exists or cannot be created,
    // and when this object already holds a lock.
    bool tryLock(const char* path);
    // Up to tries calls of tryLock, sleeping sleepMs milliseconds after each
    // failed one; false at once when tries is below 1.
    bool lock(const char* path, int sleepMs, int tries);
    // Releases a held lock (closes and deletes the lock file); otherwise
    // nothing.
    void unlock();

    // Whether <path>.lck exists, whoever holds it.
    static bool isLock(const char* path);
    // Deletes <path>.lck, whoever holds it.
    static void clearLock(const char* path);

private:
    string_ext<char> lockPath_;
    int descriptor_ = -1;
};

// A file name beside a given file that does not exist yet: its folder and
// name, "tmp" and eight digits (0000 and a number below 10000), its extension
// (/a/song.wav may give /a/songtmp00004711.wav). The name is not reserved.
class OsiTemporaryFileName {
public:
    explicit OsiTemporaryFileName(const char* path);
    // Also hands the name back in output; output is empty when none was found.
    OsiTemporaryFileName(const char* path, string_ext<char>& output);
    virtual ~OsiTemporaryFileName() = default;

    // Up to 20 random candidates; true when a free one was found. False for a
    // null path or one without a name part.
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
