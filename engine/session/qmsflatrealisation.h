// The flat filter realisation of an audio file that comes without one of its
// own: the file is analysed (an analysis its working folder already keeps is
// reused while it was made from the file as it is now), its flat ("null") filter is saved and realised into
// <working folder>/<audio name>.null.qmfr. The working folder is the one
// beside the file (<audio>.qmc), or the user's own when that one cannot be
// made or written (QMsWorkingFolder). Opened with it, the file plays and
// renders through gain, air, dynamics and the limiter with the equaliser
// flat. A flat realisation made from the file as it is now (QMaSourceStamp)
// is used again as it is, without opening the analysis. An analysis that
// another open of the file (another window, another process) is making is
// waited for and used; should that open store none, this one analyses the
// file itself. Runs to its end inside make(), reporting progress as it goes,
// unless it is asked to stop.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "costring.h"

class QMaAnalysisFile;
class QMsWorkingFolder;

// The parameters of every analysis the engine makes or opens: frame order,
// time step (s), base frequency (Hz) and bands per octave.
constexpr int QMsAnalysisFrameOrder = 13;
constexpr double QMsAnalysisTimeStep = 0.05;
constexpr double QMsAnalysisBaseFrequency = 10.0;
constexpr int QMsAnalysisBandsPerOctave = 12;

// Called with 0, 5, ..., 100, each at most once and in rising order, while
// an analysis runs; nothing is reported when a kept analysis is used.
using QMsFlatRealisationProgress = void (*)(int percent, void* user);
// Asked between the steps of an analysis (many times a second), and while
// an open waits for the analysis another open of the file is making, or for
// another open's clean-up of its working folder (ten times a second); true
// stops it.
using QMsFlatRealisationStop = std::function<bool()>;

class QMsFlatRealisation {
public:
    QMsFlatRealisation();
    QMsFlatRealisation(const QMsFlatRealisation&) = delete;
    QMsFlatRealisation& operator=(const QMsFlatRealisation&) = delete;
    // Lets go of the working folder the last make() held.
    virtual ~QMsFlatRealisation();

    // Where the flat realisation of an audio file lies in a working folder;
    // empty for a null or empty path or folder.
    static string_ext<char> pathFor(const char* audio, const char* folder);

    // Makes the flat realisation of the audio file, analysing it first when
    // its working folder holds no valid analysis. True with path() set;
    // otherwise false with reason() saying why (the file is not sound that
    // can be read, no folder takes its files, its analysis or realisation
    // could not be written, naming the file and the system's reason, or the
    // analysis was stopped), and nothing left that this call made: no file
    // half written, no working folder it created; but what another open of
    // the file uses stays (kept() names it). From the choice of the working
    // folder until discard(), the next make() or the end of this object the
    // folder stays held (as every open holds it), using the analysis and the
    // flat files made from it.
    bool make(const char* audio, QMsFlatRealisationProgress progress, void* user,
              const QMsFlatRealisationStop& stop = {});
    // An open cancelled once make() had ended (a cancel heard while a step
    // that cannot stop half-way ran): removes what the last make() made
    // (the analysis it stored with all made from it, or the flat filter,
    // realisation and plan spectra it made afresh from a kept analysis where
    // none stood before it began, and the working folder it made) through
    // the same clean-up as a failed make(), so that nothing that another
    // open uses goes; path() is then empty.
    void discard();

    const string_ext<char>& path() const { return path_; }
    const string_ext<char>& reason() const { return reason_; }
    // Why the last make() failed, as the user is told, the cause first:
    // where the audio file itself was refused (it is not sound that can be
    // read, or sound the analysis does not take), that alone; otherwise
    // that the file cannot be opened without a filter realisation and a
    // flat one could not be made for it, followed by reason(). Empty after
    // a make() that succeeded.
    string_ext<char> message() const;
    // The last make() was stopped by its stop question.
    bool cancelled() const { return cancelled_; }
    // The files that the last failed or discarded make() made and that stay
    // because another open of the file uses them (named by the working
    // folder's path); empty when none stays.
    const std::vector<string_ext<char>>& kept() const { return kept_; }

private:
    // make() in a working folder that takes new files.
    bool makeIn(const char* audio, const char* folder, QMsFlatRealisationProgress progress, void* user,
                const QMsFlatRealisationStop& stop);
    // Whether the flat realisation at realisation was made from the audio
    // file as it is now (its stamp holds) and reads whole; failure names a
    // stamp or file whose state could not be read, and why (empty else).
    static bool realisationCurrent(const char* audio, const char* realisation, string_ext<char>& failure);
    // Writes the realisation's stamp from the analysis's it was made from.
    static void stampRealisation(const char* analysis, const char* realisation);
    // Analyses the audio file into folder; true also when a valid analysis
    // was found there (found then set), one another open stored included.
    bool analyse(const char* audio, const char* folder, QMsFlatRealisationProgress progress, void* user,
                 const QMsFlatRealisationStop& stop, bool& found);
    // Begins the analysis of the audio file into folder, once no other open
    // of it is analysing it. False when none began: found set where a valid
    // analysis lies there, cancelled_ where stop ended the wait, reason_
    // saying why otherwise.
    bool begin(QMaAnalysisFile& document, const char* audio, const char* folder, const QMsFlatRealisationStop& stop,
               bool& found);
    // Says that the analysis of the audio file was cancelled; false.
    bool stopped(const char* audio);
    // The turn a wait of this open takes (OsiFileLockWaitTurn): asks stop,
    // and once it answers true sets cancelled_ and ends the wait.
    std::function<bool()> stopTurn(const QMsFlatRealisationStop& stop);

    string_ext<char> path_;
    string_ext<char> reason_;
    bool cancelled_ = false;
    // The last make() failed because the audio file itself was refused.
    bool sourceRefused_ = false;
    // The one clean-up of what the last make() made (see discard()); lets
    // go of the working folder and sets kept().
    void removeMade();
    std::vector<string_ext<char>> kept_;

    // The audio file of the last make(), and its working folder while held.
    string_ext<char> audio_;
    std::unique_ptr<QMsWorkingFolder> folder_;
    // The last make() stored an analysis of its own.
    bool madeFiles_ = false;
    // The last make() made the flat filter and its realisation afresh.
    bool madeRealisation_ = false;
    // Of the files a realisation from a kept analysis writes, those that
    // stood before the last make() began (which its clean-up leaves).
    std::vector<string_ext<char>> stoodBefore_;
};
