// Shared by the libFuzzer targets: every reader here takes a file, so an
// input becomes a file of this process (rewritten for each input) in a
// private folder that goes with the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "cofilelock.h"
#include "qmtestfiles.h"
#include "qmwrittenwhole.h"

namespace qmfuzz {

// The private folder of this process.
inline const qmtest::TempFolder& folder()
{
    static const qmtest::TempFolder dir("qmfuzz");
    return dir;
}

// Writes the input to `name` in the private folder and answers its path
// (empty when it cannot be written). The input is whole before a reader
// sees it, and nothing writes it while it is read: a reader that finds it
// damaged judges it as one left on disk long ago, at once, instead of
// watching it for the pieces of a copy that cannot come.
inline std::string inputFile(const uint8_t* data, std::size_t size, const std::string& name)
{
    OsiChangingFileWait::useRealTimeClock(&qmtest::anHourOn);
    const std::string path = folder().path(name);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return {};
    const bool written = std::fwrite(data, 1, size, out) == size;
    return std::fclose(out) == 0 && written ? path : std::string();
}

} // namespace qmfuzz
