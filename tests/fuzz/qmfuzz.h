// Shared by the libFuzzer targets: every reader here takes a file, so an
// input becomes a file of this process (rewritten for each input) in a
// private folder that goes with the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "qmtestfiles.h"

namespace qmfuzz {

// The private folder of this process.
inline const qmtest::TempFolder& folder()
{
    static const qmtest::TempFolder dir("qmfuzz");
    return dir;
}

// Writes the input to `name` in the private folder and answers its path
// (empty when it cannot be written).
inline std::string inputFile(const uint8_t* data, std::size_t size, const std::string& name)
{
    const std::string path = folder().path(name);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return {};
    const bool written = std::fwrite(data, 1, size, out) == size;
    return std::fclose(out) == 0 && written ? path : std::string();
}

} // namespace qmfuzz
