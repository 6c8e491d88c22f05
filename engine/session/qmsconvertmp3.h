// MP3 import: the processing chain reads sound files through libsndfile, so
// an MP3 file is first converted into a 16-bit big-endian PCM AIFF file of
// the same name beside it (Song.mp3 gives Song.aif), at the source's rate and
// channel count and with its exact length (no encoder delay or padding).
// Progress is reported in 5 % steps.
#pragma once

#include <cstdint>

#include "costring.h"

// Called with 5, 10, ..., 100, each at most once and in rising order, with
// copies of the input and output paths (at most 511 characters each).
using QMsConvertMp3Progress = void (*)(int percent, const char* inputPath, const char* outputPath,
                                       void* user);

class QMsConvertMp3 {
public:
    // Longest path handed to the progress callback, in characters.
    static constexpr int ProgressPathSize = 512;
    // Samples move through buffers of this many bytes.
    static constexpr int BufferBytes = 32768;

    QMsConvertMp3() = default;
    // Converts at once; the outcome is read from resultPath().
    QMsConvertMp3(const char* path, QMsConvertMp3Progress callback, void* user);
    // A copy holds an empty result path.
    QMsConvertMp3(const QMsConvertMp3&) {}
    QMsConvertMp3& operator=(const QMsConvertMp3&) = delete;
    virtual ~QMsConvertMp3() = default;

    // Converts an ".mp3" file (the extension in any case) into the ".aif"
    // beside it. The AIFF is written under a temporary name and renamed only
    // when every write succeeded; an existing ".aif" is never replaced. True
    // with the AIFF as the result path; otherwise false, nothing left on
    // disk, and the input path as the result (empty for a null path).
    bool convert(const char* path, QMsConvertMp3Progress callback, void* user);

    // The ".aif" that belongs to an ".mp3" path: same folder and name. Only
    // '/' separates folders. False (output empty) for any other extension.
    static bool outputPathFor(const char* path, string_ext<char>& output);

    // The 5 % step reached after position of total packets (0 .. 100); 0
    // when the total is unknown (0), so that such a file reports nothing.
    static int percentDone(int64_t position, int64_t total);

    const string_ext<char>& resultPath() const { return result_; }

private:
    string_ext<char> result_;
};
