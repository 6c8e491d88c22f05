// Sound files as the tests inspect them through libsndfile.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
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

// A sound file as libsndfile reads it: its description and its samples,
// interleaved, at full scale 1.0. A raw file is read in the description
// given; info.channels is 0 when the file does not open.
struct SoundFileContent {
    SF_INFO info{};
    std::vector<double> samples;
};

inline SoundFileContent readSoundFile(const std::string& path, const SF_INFO& given = SF_INFO{})
{
    SoundFileContent content;
    content.info = given;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &content.info);
    if (!file) {
        content.info = SF_INFO{};
        return content;
    }
    const std::size_t channels = std::size_t(content.info.channels);
    content.samples.resize(std::size_t(content.info.frames) * channels);
    const sf_count_t got = sf_readf_double(file, content.samples.data(), content.info.frames);
    content.samples.resize(std::size_t(std::max<sf_count_t>(got, 0)) * channels);
    sf_close(file);
    return content;
}

// How closely a sound read back must follow what was written in an encoding
// (full scale 1.0): the largest error of one sample, and the RMS of the
// errors over the RMS of the sound. PCM keeps every sample to a step of its
// word (the library writes full scale one step short of where it reads it),
// float to half a step; the lossy codecs are held to what they keep of a
// tone (u-law and A-law about 38 dB, ADPCM and Vorbis at least 26 dB); the
// largest error of ADPCM, at the onset of a tone, is bounded only loosely,
// the RMS holding the sound.
struct EncodingTolerance {
    double largest;
    double relativeRms;
};

inline EncodingTolerance encodingTolerance(int32_t subtype)
{
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return {1.0 / 64, 0.02};
    case SF_FORMAT_PCM_16:
        return {1.0 / 16384, 1e-3};
    case SF_FORMAT_PCM_24:
        return {1.0 / 4194304, 1e-5};
    case SF_FORMAT_PCM_32:
        return {1.0 / 1073741824.0, 1e-7};
    case SF_FORMAT_FLOAT:
        return {1e-7, 1e-6};
    case SF_FORMAT_DOUBLE:
        return {1e-12, 1e-12};
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return {0.02, 0.03};
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
        return {0.5, 0.05};
    case SF_FORMAT_VORBIS:
        return {0.1, 0.05};
    default:
        return {0.0, 0.0};
    }
}

// How far decoded samples depart from the reference over the reference's
// length (a codec that pads its last block may decode more); infinite when
// fewer were decoded.
struct SoundDifference {
    double largest = 0.0;
    double relativeRms = 0.0;

    bool within(const EncodingTolerance& tolerance) const
    {
        return largest <= tolerance.largest && relativeRms <= tolerance.relativeRms;
    }
};

inline SoundDifference soundDifference(const std::vector<double>& reference, const std::vector<double>& decoded)
{
    SoundDifference difference;
    if (decoded.size() < reference.size()) {
        difference.largest = difference.relativeRms = std::numeric_limits<double>::infinity();
        return difference;
    }
    double errors = 0.0, sound = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double error = decoded[i] - reference[i];
        difference.largest = std::max(difference.largest, std::fabs(error));
        errors += error * error;
        sound += reference[i] * reference[i];
    }
    difference.relativeRms = sound > 0.0 ? std::sqrt(errors / sound) : (errors > 0.0 ? 1.0 : 0.0);
    return difference;
}

// Writes a mono MP3 of one second at 44100 Hz of a sine of frequency Hz at
// half of full scale (silence at 0 Hz); with constantRate, at a constant bit
// rate, so that MP3s of the same length have the same size whatever they
// hold. False when libsndfile cannot write it.
inline bool writeMp3(const std::string& path, double frequency, bool constantRate)
{
    SF_INFO info = soundDescription(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 44100);
    SNDFILE* written = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!written)
        return false;
    // The command's answer tells nothing here (libsndfile's MPEG writer
    // answers 0 where it takes the mode): the sizes tell.
    int mode = SF_BITRATE_MODE_CONSTANT;
    if (constantRate)
        sf_command(written, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    std::vector<float> sound(44100, 0.0f);
    for (std::size_t i = 0; i < sound.size(); ++i)
        sound[i] = float(0.5 * std::sin(2.0 * M_PI * frequency * double(i) / 44100.0));
    const sf_count_t frames = sf_count_t(sound.size());
    const bool whole = sf_writef_float(written, sound.data(), frames) == frames;
    return sf_close(written) == 0 && whole;
}

// Writes a mono MP3 of one second of silence at 44100 Hz; false when
// libsndfile cannot write it.
inline bool writeSilentMp3(const std::string& path)
{
    return writeMp3(path, 0.0, false);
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
