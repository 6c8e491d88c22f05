#include "qmsflatrealisation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cofile.h"
#include "cofilelock.h"
#include "coheld.h"
#include "qmadocument.h"
#include "qmafilenames.h"
#include "qmarealisation.h"
#include "qmasourcestamp.h"
#include "qmsworkingfolder.h"

namespace {

// Pass one reads the sound and is by far the longer; pass two sorts what it
// wrote. Their shares of the progress, in percent.
constexpr double FirstPassShare = 90.0;

// Reports the analysis's progress in 5 % steps, each step once.
class ProgressSteps {
public:
    ProgressSteps(QMsFlatRealisationProgress callback, void* user) : callback_(callback), user_(user) {}

    // A status of either pass: each pass counts its own units (frames, then
    // time steps), so a new total means the second pass has begun.
    void status(const QMaAnalysisFileStatus& status)
    {
        if (status.total <= 0)
            return;
        if (firstTotal_ == 0)
            firstTotal_ = status.total;
        const double fraction = std::fmin(1.0, double(status.done) / double(status.total));
        const double percent = status.total == firstTotal_
            ? fraction * FirstPassShare
            : FirstPassShare + fraction * (100.0 - FirstPassShare);
        report(int(std::floor(percent / 5.0)) * 5);
    }

    void report(int percent)
    {
        if (!callback_ || percent <= last_)
            return;
        last_ = percent;
        callback_(percent, user_);
    }

private:
    QMsFlatRealisationProgress callback_;
    void* user_;
    int64_t firstTotal_ = 0;
    int last_ = -1;
};

// Opens the analysis of audio kept in a working folder with its flat filter.
bool openFlat(QMaAnalysisFile& document, const char* analysis, const char* audio)
{
    return document.openFor(audio, analysis, QMsAnalysisFrameOrder, QMsAnalysisTimeStep, QMsAnalysisBaseFrequency,
                            QMsAnalysisBandsPerOctave, "")
        && document.isPlayable();
}

// The flat filter of an audio file in a working folder (type FilterFile) or
// one of its companions; empty for a null or empty path or folder.
string_ext<char> flatFileIn(const char* audio, const char* folder, QMaFileNameType type)
{
    if (!audio || !*audio || !folder || !*folder)
        return {};
    const QMaConstructFileName flatFilter(audio, NullFilterFile, SourceFile, folder);
    return QMaConstructFileName(flatFilter, type, FilterFile, folder).c_str();
}

string_ext<char> analysisIn(const char* audio, const char* folder)
{
    return QMaConstructFileName(audio, AnalysisFile, SourceFile, folder).c_str();
}

// What opening a kept analysis writes afresh, over any that stood there:
// the flat filter, its plan spectrum, the realisation and its stamp, and
// the plan spectra of the analysis's own filters.
std::vector<string_ext<char>> remadeFiles(const char* audio, const char* folder)
{
    const string_ext<char> realisation = QMsFlatRealisation::pathFor(audio, folder);
    const QMaConstructFileName ownFilter(audio, AnalysisFilterFile, SourceFile, folder);
    return {flatFileIn(audio, folder, FilterFile),
            flatFileIn(audio, folder, FilterPlanSpectrumFile),
            realisation,
            QMaSourceStamp::besideMade(realisation.c_str()),
            QMaConstructFileName(audio, FilterPlanSpectrumFile, SourceFile, folder).c_str(),
            // The plan spectra beside the own filter, named as their writer
            // names them: fitted to the folder like every made name.
            OsiFittedPath((string_ext<char>(ownFilter.c_str()) + "s").c_str())};
}

} // namespace

string_ext<char> QMsFlatRealisation::pathFor(const char* audio, const char* folder)
{
    return flatFileIn(audio, folder, FilterRealisationFile);
}

string_ext<char> QMsFlatRealisation::message() const
{
    if (reason_.empty() || sourceRefused_)
        return reason_;
    string_ext<char> text;
    text.sprintf("%s cannot be opened without a filter realisation (\".qmfr\"), and a flat one could not be made "
                 "for it.\n\n%s",
                 audio_.c_str(), reason_.c_str());
    return text;
}

QMsFlatRealisation::QMsFlatRealisation() = default;

QMsFlatRealisation::~QMsFlatRealisation() = default;

bool QMsFlatRealisation::make(const char* audio, QMsFlatRealisationProgress progress, void* user,
                              const QMsFlatRealisationStop& stop)
{
    // The many names this open makes in a few folders ask each folder's
    // name limit once.
    OsiNameLimitMemo nameLimits;
    path_.clear();
    reason_.clear();
    cancelled_ = false;
    sourceRefused_ = false;
    kept_.clear();
    folder_.reset();
    if (!audio || !*audio) {
        reason_ = "No audio file is named.";
        sourceRefused_ = true;
        return false;
    }
    audio_ = audio;
    folder_ = std::make_unique<QMsWorkingFolder>();
    bool chosen = false;
    {
        // Another open's clean-up of the folder is waited for; the stop
        // question is asked meanwhile.
        const OsiFileLockWaitTurn waiting(stopTurn(stop));
        chosen = folder_->choose(QMsWorkingFolder::besideFor(audio).c_str(), audio);
    }
    if (!chosen) {
        reason_ = folder_->reason();
        folder_.reset();
        return cancelled_ ? stopped(audio) : false;
    }
    madeFiles_ = false;
    madeRealisation_ = false;
    // Files are made through the folder that was chosen and checked; the
    // realisation is named by the folder's own path. The folder stays held
    // until discard(), the next make() or the end of this object.
    if (makeIn(audio, folder_->reach().c_str(), progress, user, stop)) {
        path_ = pathFor(audio, folder_->path().c_str());
        return true;
    }
    reason_ = folder_->shown(reason_);
    removeMade();
    return false;
}

void QMsFlatRealisation::discard()
{
    path_.clear();
    kept_.clear();
    removeMade();
}

void QMsFlatRealisation::removeMade()
{
    if (!folder_)
        return;
    // The one clean-up of a failed or cancelled open: only what this open
    // made goes, and of it nothing that another open uses; what another
    // open made in the folder meanwhile is its own.
    const string_ext<char> folder = folder_->reach();
    std::vector<string_ext<char>> made;
    if (madeFiles_) {
        made = QMaAnalysisFile::intermediateFiles(audio_.c_str(), folder.c_str());
    } else if (madeRealisation_) {
        // Opening the kept analysis wrote its flat files afresh: those this
        // open made where none stood go, and the next open makes them again
        // from the analysis, which stays. One that stood before the open
        // began was written over whole from the same analysis, and stays as
        // it was found.
        for (const string_ext<char>& file : remadeFiles(audio_.c_str(), folder.c_str())) {
            if (std::find(stoodBefore_.begin(), stoodBefore_.end(), file) == stoodBefore_.end())
                made.push_back(file);
        }
    }
    kept_ = folder_->removeMadeUnlessUsed(made);
    folder_.reset();
    madeFiles_ = false;
    madeRealisation_ = false;
}

bool QMsFlatRealisation::makeIn(const char* audio, const char* folder, QMsFlatRealisationProgress progress,
                                void* user, const QMsFlatRealisationStop& stop)
{
    const string_ext<char> expected = pathFor(audio, folder);
    // This open uses the analysis and what is made from it from before it
    // looks at them: the clean-up of another open leaves them. One that is
    // removing them meanwhile is waited for, with the stop question asked.
    {
        const OsiFileLockWaitTurn waiting(stopTurn(stop));
        for (const string_ext<char>& file : QMaAnalysisFile::intermediateFiles(audio, folder)) {
            if (!folder_->use(file.c_str()) && cancelled_)
                return stopped(audio);
        }
    }
    stoodBefore_.clear();
    for (const string_ext<char>& file : remadeFiles(audio, folder)) {
        if (OsiFileStatus().statusOf(file.c_str()))
            stoodBefore_.push_back(file);
    }
    // A flat realisation made from the source as it is now is used as it
    // is: nothing is analysed or realised again. A stamp, source or made
    // file whose state cannot be read (an input/output error, a folder that
    // cannot be searched) is no sign of a change: the open fails naming it
    // and the system's reason, and nothing is deleted or made for it.
    if (realisationCurrent(audio, expected.c_str(), reason_)) {
        path_ = expected;
        return true;
    }
    if (!reason_.empty())
        return false;
    OsiHeld<QMaAnalysisFile> document(new QMaAnalysisFile());
    const string_ext<char> analysis = analysisIn(audio, folder);
    // A kept analysis is used only while its stamp holds for the source as
    // it is now; one made from another take goes with what was made from it.
    const string_ext<char> stamp = QMaSourceStamp::besideMade(analysis.c_str());
    const bool current = QMaSourceStamp::current(stamp.c_str(), audio, analysis.c_str(), &reason_);
    if (!reason_.empty())
        return false;
    // Opening the analysis realises its flat filter afresh: from here on
    // the realisation is this open's.
    madeRealisation_ = current;
    if (!current || !openFlat(*document, analysis.c_str(), audio)) {
        if (!document->readFailure().empty()) {
            // Nothing was realised from an analysis that could not be read.
            madeRealisation_ = false;
            reason_ = document->readFailure();
            return false;
        }
        // What is not current goes when the analysis begins, under its lock:
        // not while another open of the file writes its analysis.
        document->close();
        bool found = false;
        if (!analyse(audio, folder, progress, user, stop, found))
            return false;
        // An analysis another open stored meanwhile is one this open found:
        // only the flat filter and realisation made from it are its own.
        madeFiles_ = !found;
        madeRealisation_ = found;
        if (!openFlat(*document, analysis.c_str(), audio)) {
            // An analysis whose stamp no longer holds was made from the
            // source as it was when the analysis began: the source was
            // replaced or written while it was read. A stamp or file that
            // cannot be read back tells its own cause.
            // A source that is no longer there was removed or moved away,
            // not changed: opening it again cannot help.
            string_ext<char> unread;
            const bool holds = QMaSourceStamp::current(stamp.c_str(), audio, analysis.c_str(), &unread);
            const bool there = holds || !unread.empty() || QMaSourceStamp::exists(audio, &unread);
            if (!unread.empty())
                reason_.sprintf("The analysis of %s cannot be opened: %s", audio, unread.c_str());
            else if (!there)
                reason_.sprintf("The analysis of %s cannot be opened: the file was removed or moved away while it "
                                "was analysed, and is no longer there.",
                                audio);
            else if (!holds)
                reason_.sprintf("The analysis of %s cannot be opened: the file changed while it was analysed. "
                                "Open it again once it is no longer being written.",
                                audio);
            else if (!document->failureText().empty())
                reason_.sprintf("The analysis of %s cannot be opened: %s", audio, document->failureText().c_str());
            else
                reason_.sprintf("The analysis of %s cannot be opened.", audio);
            return false;
        }
    }
    const QMaFilterRealisationFile* made = document->realisationFile();
    OsiHeld<QMaFilterRealisationFile> check(new QMaFilterRealisationFile(expected.c_str()));
    if (!made || made->fileName() != expected || !check->read()) {
        reason_.sprintf("The flat filter realisation %s could not be written.", expected.c_str());
        return false;
    }
    document->close();
    stampRealisation(analysis.c_str(), expected.c_str());
    path_ = expected;
    return true;
}

bool QMsFlatRealisation::realisationCurrent(const char* audio, const char* realisation, string_ext<char>& failure)
{
    if (!QMaSourceStamp::current(QMaSourceStamp::besideMade(realisation).c_str(), audio, realisation, &failure))
        return false;
    OsiHeld<QMaFilterRealisationFile> check(new QMaFilterRealisationFile(realisation));
    return check->read();
}

void QMsFlatRealisation::stampRealisation(const char* analysis, const char* realisation)
{
    // The realisation was made from the analysis, so it stands for the
    // source the analysis was made from. Without a stamp it is only made
    // again at the next open.
    // The stamp is written under the realisation's lock, which guards it,
    // as a stamp proven by the content is written back: neither replaces
    // the other's between its look and its rename.
    const string_ext<char> stampPath = QMaSourceStamp::besideMade(realisation);
    OsiFileLock lock;
    lock.guardCompanion(stampPath.c_str());
    QMaSourceStamp stamp;
    if (!lock.lock(realisation, QMaFilterRealisationFile::LockSleepMs, QMaFilterRealisationFile::LockTries)
        || !stamp.read(QMaSourceStamp::besideMade(analysis).c_str()) || !stamp.takeMade(realisation)
        || !stamp.write(stampPath.c_str()))
        std::remove(stampPath.c_str());
}

bool QMsFlatRealisation::analyse(const char* audio, const char* folder, QMsFlatRealisationProgress progress,
                                 void* user, const QMsFlatRealisationStop& stop, bool& found)
{
    OsiHeld<QMaAnalysisFile> document(new QMaAnalysisFile());
    if (!begin(*document, audio, folder, stop, found))
        return cancelled_ ? stopped(audio) : found;
    ProgressSteps steps(progress, user);
    steps.report(0);
    QMaAnalysisFileStatus status;
    while (document->moreAnalysis(status)) {
        steps.status(status);
        if (stop && stop()) {
            cancelled_ = true;
            break;
        }
    }
    // A stopped analysis leaves no file behind: its partial files go.
    document->endAnalysis(status, !cancelled_);
    if (cancelled_)
        return stopped(audio);
    if (!document->stored()) {
        // The cause names its own file: the analysis written, or the
        // source read.
        const string_ext<char>& cause = document->failureText();
        if (!cause.empty())
            reason_.sprintf("The analysis of %s could not be completed: %s", audio, cause.c_str());
        else
            reason_.sprintf("The analysis of %s could not be completed or written.", audio);
        return false;
    }
    steps.report(100);
    return true;
}

bool QMsFlatRealisation::begin(QMaAnalysisFile& document, const char* audio, const char* folder,
                               const QMsFlatRealisationStop& stop, bool& found)
{
    found = false;
    bool began = false;
    // What the start of the analysis finds outdated goes only where no other
    // hold of the working folder uses it: a session playing from the files
    // of the take before keeps them until it ends.
    document.removeIntermediateBy([this](const char* file) { return folder_->removeUnlessUsed(file); });
    {
        // Another open of the file that is analysing it is waited for, and
        // what it stored is used; the stop question is asked meanwhile.
        const OsiFileLockWaitTurn waiting(stopTurn(stop));
        began = document.beginAnalysis(audio, QMsAnalysisFrameOrder, QMsAnalysisTimeStep, QMsAnalysisBaseFrequency,
                                       QMsAnalysisBandsPerOctave, found, true, folder);
    }
    if (cancelled_) {
        // A stop heard while the analysis began (in the wait for another
        // open's, or for the source's times to lie a tick behind) leaves
        // nothing begun.
        QMaAnalysisFileStatus status;
        if (began)
            document.endAnalysis(status, false);
        return false;
    }
    if (began || found)
        return began;
    // The analysis says why it could not begin, naming the file: the
    // source that cannot be read (and why), or the analysis that cannot
    // be written where it goes.
    sourceRefused_ = document.sourceRefused() || document.failureText().empty();
    if (!document.failureText().empty())
        reason_ = document.failureText();
    else
        reason_.sprintf("%s cannot be read as sound: it is not a sound file, holds no frame, or has a "
                        "number of channels the analysis does not take.",
                        audio);
    return false;
}

std::function<bool()> QMsFlatRealisation::stopTurn(const QMsFlatRealisationStop& stop)
{
    return [this, &stop] {
        cancelled_ = cancelled_ || (stop && stop());
        return !cancelled_;
    };
}

bool QMsFlatRealisation::stopped(const char* audio)
{
    reason_.sprintf("The analysis of %s was cancelled.", audio);
    return false;
}
