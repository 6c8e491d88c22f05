// MP3 import: the processing chain reads sound files through libsndfile, so
// an MP3 file is first converted into a 16-bit big-endian PCM AIFF file of
// the same name beside it (Song.mp3 gives Song.aif), at the source's rate and
// channel count and with its exact length (no encoder delay or padding).
// Where the MP3's folder takes no new file (a read-only medium, a folder of
// another user), or holds an ".aif" of that name the player cannot prove its
// own, the AIFF goes into the MP3's own folder in the user's cache folder
// (QMsWorkingFolder), where the next conversion of the same MP3 finds it. A conversion leaves a stamp (QMaSourceStamp) in the MP3's working
// folder, by which the AIFF is known as one the player made, and made from
// the MP3 as it is now. Progress is reported in 5 % steps; a conversion can
// be stopped.
#pragma once

#include <cstdint>
#include <functional>

#include "costring.h"

class QMaSourceStamp;
class QMsWorkingFolder;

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
    // A copy holds an empty result path and no stop question.
    QMsConvertMp3(const QMsConvertMp3&) {}
    QMsConvertMp3& operator=(const QMsConvertMp3&) = delete;
    virtual ~QMsConvertMp3() = default;

    // Converts an ".mp3" file (the extension in any case) into the ".aif"
    // beside it, or in its own folder when its folder takes no new file or
    // an ".aif" the player cannot prove its own stands beside it (which is
    // never replaced). The AIFF is written under a temporary name and
    // renamed only when every write succeeded. An AIFF an earlier
    // conversion made (beside the MP3 or in its own folder) is used again
    // while the MP3 and it are as they were then, and made afresh when not.
    // True with the AIFF as the result path; otherwise false, nothing left
    // on disk, and the input path as the result (empty for a null path).
    bool convert(const char* path, QMsConvertMp3Progress callback, void* user);

    // Asked after every piece of sound decoded; true stops the conversion,
    // which then fails with stopped() true.
    void stopWhen(std::function<bool()> stop) { stop_ = std::move(stop); }
    bool stopped() const { return stopped_; }
    // Why the last conversion could not write its AIFF, naming the file or
    // folder and the system's reason; empty when it wrote it, was stopped,
    // or failed for another reason (the MP3 could not be decoded).
    const string_ext<char>& failure() const { return failure_; }
    // Removes what the last conversion made: the AIFF it wrote, its stamp,
    // and the folders it made for them when that leaves them empty. An AIFF
    // that was used again stays.
    void discard();

    // Whether an ".aif" stands beside the ".mp3" at path (output: its path)
    // that no conversion made, or that was changed since: the user's own
    // file, which a conversion does not replace (it converts into the MP3's
    // own folder instead).
    static bool besideIsForeign(const char* path, string_ext<char>& output);

    // The ".aif" that belongs to an ".mp3" path: same folder and name. Only
    // '/' separates folders. False (output empty) for any other extension.
    static bool outputPathFor(const char* path, string_ext<char>& output);

    // The MP3 that the AIFF at path was converted from, while that MP3 is
    // there and its stamp tells that the AIFF is the very file its
    // conversion made (beside the MP3, or in its own folder); empty for any
    // other file.
    static string_ext<char> sourceOf(const char* path);

    // The 5 % step reached after position of total packets (0 .. 100); 0
    // when the total is unknown (0), so that such a file reports nothing.
    static int percentDone(int64_t position, int64_t total);

    const string_ext<char>& resultPath() const { return result_; }

private:
    // Writes the stamp of the AIFF at output made from the MP3 at path into
    // the MP3's working folder; false with failure() set when it cannot.
    bool writeStamp(QMaSourceStamp& stamp, const char* path, const char* output,
                    const QMsWorkingFolder& outputFolder);

    string_ext<char> result_;
    std::function<bool()> stop_;
    bool stopped_ = false;
    string_ext<char> failure_;
    // What the last conversion made, for discard().
    string_ext<char> written_;
    string_ext<char> madeFolder_;
    string_ext<char> stampWritten_;
    string_ext<char> stampFolderMade_;
};
