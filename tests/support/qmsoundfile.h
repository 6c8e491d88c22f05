// Sound files as the tests inspect them through libsndfile.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>

namespace qmtest {

// A libsndfile description of a format, channel count and rate (Hz).
inline SF_INFO soundDescription(int32_t format, int32_t channels, int32_t rate)
{
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    return info;
}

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
