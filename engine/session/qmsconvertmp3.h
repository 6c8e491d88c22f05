// MP3 import: the processing chain reads sound files through libsndfile, so
// an MP3 file is first converted into a 16-bit big-endian PCM AIFF file of
// the same name beside it (Song.mp3 gives Song.aif), at the source's rate and
// channel count and with its exact length (no encoder delay or padding).
// Where the MP3's folder takes no new file (a read-only medium, a folder of
// another user), or holds an ".aif" of that name the player cannot prove its
// own, the AIFF goes into the MP3's own folder in the user's cache folder
// (QMsWorkingFolder), where the next conversion of the same MP3 finds it. A
// conversion leaves a stamp (QMaSourceStamp) in the MP3's working folder
// (the own folder for an AIFF there), by which the AIFF is known as one the
// player made, and made from the MP3 as it is now. A conversion holds that
// folder as an open holds its working folder, also when it uses again what
// another made, so that what one open made stays while another uses it.
// One conversion into an AIFF runs at a time, in any window or program,
// whatever path reached the MP3 and whichever MP3 makes that AIFF (Song.mp3
// and Song.MP3 both make Song.aif): a later one waits for it, saying so,
// and uses the AIFF it made, or converts the MP3 itself where that one made
// none (stopped, failed or killed; what a killed one left half written goes
// then).
// Progress is reported in 5 % steps; a conversion can be stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "costring.h"

class OsdMp3Decoder;
class OsiFileLock;
class QMaSourceStamp;
class QMsWorkingFolder;

// Called with 5, 10, ..., 100, each at most once and in rising order, with
// copies of the input and output paths (at most 511 characters each); first
// with 0 when the conversion waits for another open's conversion of the MP3
// (the output is then where this one would write).
using QMsConvertMp3Progress = void (*)(int percent, const char* inputPath, const char* outputPath,
                                       void* user);

class QMsConvertMp3 {
public:
    // Longest path handed to the progress callback, in characters.
    static constexpr int ProgressPathSize = 512;
    // Samples move through buffers of this many bytes.
    static constexpr int BufferBytes = 32768;

    QMsConvertMp3();
    // Converts at once; the outcome is read from resultPath().
    QMsConvertMp3(const char* path, QMsConvertMp3Progress callback, void* user);
    // A copy holds an empty result path and no stop question.
    QMsConvertMp3(const QMsConvertMp3&);
    QMsConvertMp3& operator=(const QMsConvertMp3&) = delete;
    // Lets go of the working folder the last conversion held.
    virtual ~QMsConvertMp3();

    // Converts an ".mp3" file (the extension in any case) into the ".aif"
    // beside it, or in its own folder when its folder takes no new file or
    // an ".aif" the player cannot prove its own stands beside it (which is
    // never replaced). The AIFF is written under a temporary name and
    // renamed only when every write succeeded. An AIFF an earlier
    // conversion made (beside the MP3 or in its own folder) is used again
    // while the MP3 and it are as they were then, and made afresh when not.
    // True with the AIFF as the result path, and the MP3's working folder
    // held until discard(), the next conversion or the end of this object;
    // otherwise false, nothing left on disk that this call made, and the
    // input path as the result (empty for a null path).
    bool convert(const char* path, QMsConvertMp3Progress callback, void* user);

    // How often (ms) a conversion that waits for another asks its stop
    // question and takes the thread's wait turn (OsiFileLockWaitTurn).
    static constexpr int WaitTurnMs = 100;

    // Asked after every piece of sound decoded, while the conversion waits
    // for another, and while it waits for another open's clean-up of the
    // working folder (QMsWorkingFolder::WaitTurnMs); true stops the
    // conversion, which then fails with stopped() true.
    void stopWhen(std::function<bool()> stop) { stop_ = std::move(stop); }
    bool stopped() const { return stopped_; }
    // Why the last conversion could not write its AIFF, naming the file or
    // folder and the system's reason; empty when it wrote it, was stopped,
    // or failed for another reason (the MP3 could not be decoded).
    const string_ext<char>& failure() const { return failure_; }
    // The clean-up of an open cancelled after its conversion, the one a
    // failed or cancelled open goes through
    // (QMsWorkingFolder::removeMadeUnlessUsed): removes what the last
    // conversion made (the AIFF it wrote and its stamp) but what another
    // open of the MP3 uses, and the working folder when it made it, no other
    // open holds it and that left it empty. An AIFF that was used again
    // stays. Lets go of the folder; answers the files it made that stay
    // because another open uses them.
    std::vector<string_ext<char>> discard();

    // The ".aif" that belongs to an ".mp3" path: same folder and name. Only
    // '/' separates folders. False (output empty) for any other extension.
    static bool outputPathFor(const char* path, string_ext<char>& output);

    // The MP3 that the AIFF at path was converted from, while that MP3 is
    // there and its stamp tells that the AIFF is the very file its
    // conversion made (beside the MP3, or in its own folder); empty for any
    // other file.
    static string_ext<char> sourceOf(const char* path);
    // A hold on the working folder that keeps the stamp by which sourceOf()
    // knows the AIFF at path (the MP3's working folder beside it, or its
    // own folder), taken as QMsWorkingFolder::holdExisting() takes one: for
    // a session that plays the AIFF, so that the clean-up of a cancelled
    // conversion of the same MP3 leaves the AIFF and its stamp while the
    // session is open. Null for any other file, or when the folder cannot
    // be held.
    static std::unique_ptr<QMsWorkingFolder> holdingStampOf(const char* path);

    // The 5 % step reached after position of total packets (0 .. 100); 0
    // when the total is unknown (0), so that such a file reports nothing.
    static int percentDone(int64_t position, int64_t total);

    const string_ext<char>& resultPath() const { return result_; }

private:
    // What was found of an AIFF beside the MP3: the user's (besideTaken),
    // or one a conversion made from another take (replaced, with its stamp
    // kept).
    struct Beside;
    enum class Found { Used, Convert, Failed };
    // Uses the AIFF beside the MP3 at path (Used: result_ and folder_ set)
    // when a conversion made it from the MP3 as it is now; Failed with
    // failure() set where a state cannot be read; otherwise Convert, with
    // state saying what lies there. locked is the conversion's lock where
    // it is the AIFF's and this process holds it (a stamp proven by content
    // is then written back under it).
    Found useBeside(const char* path, const string_ext<char>& beside, Beside& state,
                    const OsiFileLock* locked = nullptr);
    // The name of the AIFF beside an MP3 (beside) in its own folder:
    // the same, shortened where that folder's file system takes shorter
    // names (OsiFittedPath).
    static string_ext<char> ownNameOf(const char* folder, const char* beside);
    // Takes the conversion's lock on the AIFF at output (written, the path
    // it is written through), waiting while another conversion into it
    // holds it (reported to callback with 0); folder, the working folder
    // chosen for it, shows the failure. False with stopped() or failure()
    // set.
    bool lockConversion(OsiFileLock& lock, const QMsWorkingFolder& folder, const char* path,
                        const string_ext<char>& output, const string_ext<char>& written,
                        QMsConvertMp3Progress callback, void* user);
    // The name of the stamp file of the AIFF at aiff in the MP3's working
    // folder at folder.
    static string_ext<char> stampIn(const char* folder, const char* aiff);
    // The stamp a conversion of the MP3 left for the AIFF at aiff, as the
    // AIFF is now; false when none of the MP3's working folders holds one
    // (the AIFF is not one a conversion made, or was changed since). With
    // failure, a stamp that could not be read is named with the system's
    // reason; with keeper, the working folder that keeps the stamp is named.
    static bool stampOf(const char* mp3, const char* aiff, QMaSourceStamp& found,
                        string_ext<char>* failure = nullptr, string_ext<char>* keeper = nullptr);
    // sourceOf(path), with keeper naming the working folder that keeps the
    // stamp that proves it.
    static string_ext<char> provenSource(const char* path, string_ext<char>* keeper);
    // A hold on the working folder of the MP3 at path that keeps a stamp
    // for the AIFF at aiff, using the AIFF and its stamp; null when none
    // does.
    static std::unique_ptr<QMsWorkingFolder> holdStampFolder(const char* path, const char* aiff);
    // Chooses where the AIFF goes (beside the MP3 at path, or its own folder
    // with intoOwn or where the MP3's folder takes no new file) and holds the
    // conversion's working folder, which keeps the stamp: that own folder,
    // or for an AIFF beside the MP3 (at beside) the working folder beside
    // the MP3; the hold uses the AIFF and its stamp. output is the AIFF's
    // path, written the path it is written through. Null with failure() set.
    std::unique_ptr<QMsWorkingFolder> chooseFolder(const char* path, bool intoOwn, const string_ext<char>& beside,
                                                   string_ext<char>& output, string_ext<char>& written);
    // Decodes the MP3 at path into the AIFF at written (output as shown)
    // under a temporary name, removing replaced (an AIFF an earlier
    // conversion made, as kept tells) once the new one is whole. True with
    // written_ set; false with stopped() or failure() set, nothing left,
    // and nameTaken set where the AIFF was whole but a name had come at
    // written meanwhile (it is never replaced).
    bool writeAiff(OsdMp3Decoder& decoder, const char* path, const string_ext<char>& output,
                   const string_ext<char>& written, const string_ext<char>& replaced, const QMaSourceStamp& kept,
                   QMsConvertMp3Progress callback, void* user, bool& nameTaken);
    // Writes the stamp of the AIFF at output into the held working folder;
    // false with failure() set when it cannot.
    bool writeStamp(QMsWorkingFolder& folder, QMaSourceStamp& stamp, const char* output);
    // The turn a wait of this conversion takes (OsiFileLockWaitTurn): asks
    // the stop question, and once it answers true sets stopped() and ends
    // the wait.
    std::function<bool()> stopTurn();

    string_ext<char> result_;
    // The last 5 % step the conversion reported: an MP3 decoded a second
    // time (into the own folder, where a name came beside it meanwhile)
    // reports no step twice.
    int reported_ = 0;
    std::function<bool()> stop_;
    bool stopped_ = false;
    string_ext<char> failure_;
    // What the last conversion made, for discard(): the AIFF and its stamp,
    // each by the path it was written through.
    string_ext<char> written_;
    string_ext<char> stampWritten_;
    // The MP3's working folder, held from before the AIFF is looked at or
    // made until discard(), the next conversion or the end of this object.
    std::unique_ptr<QMsWorkingFolder> folder_;
};
