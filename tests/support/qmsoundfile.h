// Sound files as the tests inspect them through libsndfile.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>

namespace qmtest {

// The frames of a sound file; -1 when it does not open.
inline int64_t soundFileFrames(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return -1;
    sf_close(file);
    return info.frames;
}

} // namespace qmtest
