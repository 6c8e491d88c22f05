// Sound files as the tests inspect them through libsndfile.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// Writes a mono MP3 of one second of silence at 44100 Hz; false when
// libsndfile cannot write it.
inline bool writeSilentMp3(const std::string& path)
{
    SF_INFO info = soundDescription(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 44100);
    SNDFILE* written = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!written)
        return false;
    const std::vector<float> silence(44100, 0.0f);
    const sf_count_t frames = sf_count_t(silence.size());
    const bool whole = sf_writef_float(written, silence.data(), frames) == frames;
    return sf_close(written) == 0 && whole;
}

// An Ogg file's bytes with each page's stream serial number and checksum
// cleared, so that two files of the same samples compare equal: libsndfile
// draws a new serial number for every file it writes. Empty when the bytes
// are not whole Ogg pages.
inline std::vector<uint8_t> oggWithoutSerials(std::vector<uint8_t> bytes)
{
    std::size_t at = 0;
    while (at + 27 <= bytes.size() && std::memcmp(bytes.data() + at, "OggS", 4) == 0) {
        std::fill_n(bytes.begin() + std::ptrdiff_t(at) + 14, 4, uint8_t{0});
        std::fill_n(bytes.begin() + std::ptrdiff_t(at) + 22, 4, uint8_t{0});
        const std::size_t segments = bytes[at + 26];
        std::size_t length = 27 + segments;
        for (std::size_t i = 0; i < segments && at + 27 + i < bytes.size(); ++i)
            length += bytes[at + 27 + i];
        at += length;
    }
    if (at != bytes.size())
        bytes.clear();
    return bytes;
}

} // namespace qmtest
