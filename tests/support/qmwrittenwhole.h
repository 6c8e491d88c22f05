// For a test or harness that writes every file it reads whole before reading
// it, and reads none while anything writes it: the real time the readers'
// stand-still rule compares a file's times with is put an hour on, so that a
// reader that finds such a file damaged or incomplete judges it at once, as
// one left on disk long ago, instead of watching it for the next piece of a
// copy that cannot come (OsiChangingFileWait::StillMs each time).
#pragma once

#include <cstdint>
#include <ctime>

#include "cofilelock.h"

namespace qmtest {

// The real time an hour on.
inline int64_t anHourOn()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return OsiNanoseconds(now) + int64_t(3600) * 1000000000;
}

// While it lives, the stand-still rule reads the real time an hour on.
class FilesWrittenWhole {
public:
    FilesWrittenWhole() { OsiChangingFileWait::useRealTimeClock(&anHourOn); }
    ~FilesWrittenWhole() { OsiChangingFileWait::useRealTimeClock(nullptr); }
    FilesWrittenWhole(const FilesWrittenWhole&) = delete;
    FilesWrittenWhole& operator=(const FilesWrittenWhole&) = delete;
};

} // namespace qmtest
