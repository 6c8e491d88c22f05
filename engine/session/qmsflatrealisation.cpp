#include "qmsflatrealisation.h"

#include <cmath>

#include "coheld.h"
#include "qmadocument.h"
#include "qmafilenames.h"
#include "qmarealisation.h"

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

bool openFlat(QMaAnalysisFile& document, const char* audio)
{
    return document.open(audio, QMsAnalysisFrameOrder, QMsAnalysisTimeStep, QMsAnalysisBaseFrequency,
                         QMsAnalysisBandsPerOctave, "")
        && document.isPlayable();
}

// Analyses the audio file into its working folder, as the analysis service
// does; true also when a valid analysis was found there.
bool analyse(const char* audio, ProgressSteps& steps, string_ext<char>& reason)
{
    OsiHeld<QMaAnalysisFile> document(new QMaAnalysisFile());
    bool found = false;
    if (!document->beginAnalysis(audio, QMsAnalysisFrameOrder, QMsAnalysisTimeStep, QMsAnalysisBaseFrequency,
                                 QMsAnalysisBandsPerOctave, found, true)) {
        if (found)
            return true;
        reason.sprintf("%s cannot be read as sound: it is not a sound file, holds no frame, or has a number "
                       "of channels the analysis does not take.",
                       audio);
        return false;
    }
    steps.report(0);
    QMaAnalysisFileStatus status;
    while (document->moreAnalysis(status))
        steps.status(status);
    document->endAnalysis(status, true);
    document->close();
    if (!document->stored()) {
        reason.sprintf("The analysis of %s could not be completed or written beside it.", audio);
        return false;
    }
    steps.report(100);
    return true;
}

} // namespace

string_ext<char> QMsFlatRealisation::pathFor(const char* audio)
{
    if (!audio || !*audio)
        return {};
    const QMaConstructFileName folder(audio, WorkingFolder, SourceFile);
    const QMaConstructFileName flatFilter(audio, NullFilterFile, SourceFile, folder);
    return QMaConstructFileName(flatFilter, FilterRealisationFile, FilterFile, folder).c_str();
}

bool QMsFlatRealisation::make(const char* audio, QMsFlatRealisationProgress progress, void* user)
{
    path_.clear();
    reason_.clear();
    if (!audio || !*audio) {
        reason_ = "No audio file is named.";
        return false;
    }
    OsiHeld<QMaAnalysisFile> document(new QMaAnalysisFile());
    // A valid analysis kept from an earlier open is used as it is.
    if (!openFlat(*document, audio)) {
        ProgressSteps steps(progress, user);
        if (!analyse(audio, steps, reason_))
            return false;
        if (!openFlat(*document, audio)) {
            reason_.sprintf("The analysis of %s cannot be opened.", audio);
            return false;
        }
    }
    const string_ext<char> expected = pathFor(audio);
    const QMaFilterRealisationFile* made = document->realisationFile();
    OsiHeld<QMaFilterRealisationFile> check(new QMaFilterRealisationFile(expected.c_str()));
    if (!made || made->fileName() != expected || !check->read()) {
        reason_.sprintf("The flat filter realisation %s could not be written.", expected.c_str());
        return false;
    }
    document->close();
    path_ = expected;
    return true;
}
