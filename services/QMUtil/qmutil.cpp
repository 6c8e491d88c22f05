/*
 * Handles the utility service's requests. run gives the service loop a handler for each record and
 * work that never reports any, so the loop waits on the socket after every turn. Each record goes
 * through handle into requests_, which calls dispatch only when no request is running. dispatch
 * decodes the record and calls one operation. Five operations share editFilter, which opens the
 * analysis, edits it, saves the filter and answers; realiseIRs instead synchronises a process
 * design with a realisation. Both send notifications 7 or 8 over connection_, and send nothing
 * while it is null.
 */
#include "qmutil.h"

#include <cerrno>

#include "cofile.h"
#include "cofilelock.h"
#include "coheld.h"
#include "qmadocument.h"
#include "qmarealisation.h"
#include "qmasubanalysis.h"
#include "qmserviceframe.h"
#include "qmsloadmodule.h"
#include "qmsprocessdesign.h"
#include "qmsprotocol.h"

namespace {

// A path counts as given only when it is non-null and non-empty, so an empty field in a request is
// treated as missing and no file is opened for it.
bool given(const char* path)
{
    return path && *path;
}

// Builds the part that both notifications share; the record is value-initialised first, so every
// field starts at zero before the texts and numbers are copied in.
QMUtilFileUpdatedData fileUpdated(const char* path1, const char* path2, const char* path3, int32_t op,
                                  int32_t value)
{
    QMUtilFileUpdatedData record{};
    QmsCopyText(record.path1, path1);
    QmsCopyText(record.path2, path2);
    QmsCopyText(record.path3, path3);
    record.op = op;
    record.value = value;
    return record;
}

} // namespace

QMUtilitiesServiceProvider::QMUtilitiesServiceProvider(const char* folder)
{
    // QMServiceMain passes the library folder here, which may be empty when the executable's
    // folder cannot be found.
    QmsLoadModule(folder);
}

// QMServiceRun fills connection_ for the life of the loop and resets it to null afterwards, so
// notify calls made outside the loop send nothing.
int QMUtilitiesServiceProvider::run(int argc, char** argv)
{
    // Every request runs to completion as it is handled: no work of its own.
    return QMServiceRun(
        argc, argv, connection_,
        [this](int32_t id, int32_t size, const void* payload) { handle(id, size, payload); },
        [] { return false; });
}

// Records are sent through handle rather than straight to dispatch, so a request that arrives here
// is queued behind the running one instead of nesting inside it.
void QMUtilitiesServiceProvider::processMessages()
{
    QMServiceProcessMessages(connection_, [this](int32_t id, int32_t size, const void* payload) {
        handle(id, size, payload);
    });
}

void QMUtilitiesServiceProvider::handle(int32_t id, int32_t size, const void* payload)
{
    // The queue copies the payload before anything else because the transport's buffer is
    // overwritten by the next packet; it reaches dispatch through its run callback.
    requests_.handle(id, size, payload);
}

void QMUtilitiesServiceProvider::dispatch(int32_t id, int32_t size, const void* payload)
{
    switch (id) {
    case QMUR_Split_At_Time:
    case QMUR_Merge_At_Time: {
        QMUtilTimeStepRequest request;
        // A record that QmsReadRecord refuses is dropped with no answer.
        if (!QmsReadRecord(size, payload, request))
            break;
        // The text fields arrive from the client and are terminated in place, since they are then
        // passed on and read as C strings.
        QmsTerminateText(request.paths.audioPath);
        QmsTerminateText(request.paths.filterPath);
        // Split and merge use the same record layout, and only the id chooses the operation.
        if (id == QMUR_Split_At_Time)
            splitAtTime(request.paths.audioPath, request.paths.filterPath, request.step);
        else
            mergeAtTime(request.paths.audioPath, request.paths.filterPath, request.step);
        break;
    }
    case QMUR_Split_Move: {
        QMUtilSplitMoveRequest request;
        if (!QmsReadRecord(size, payload, request))
            break;
        QmsTerminateText(request.paths.audioPath);
        QmsTerminateText(request.paths.filterPath);
        splitMove(request.paths.audioPath, request.paths.filterPath, request.fromStep, request.toStep);
        break;
    }
    case QMUR_Create_Complex_Selection: {
        QMUtilCreateComplexSelectionRequest request;
        if (!QmsReadRecord(size, payload, request))
            break;
        QmsTerminateText(request.paths.audioPath);
        QmsTerminateText(request.paths.filterPath);
        QmsTerminateText(request.spectrumName);
        createComplexSelection(request.paths.audioPath, request.paths.filterPath, request.spectrumName,
                               request.subAnalysisId, request.beginFrequency, request.endFrequency,
                               request.beginPower, request.endPower);
        break;
    }
    case QMUR_Update_Complex_Selection: {
        QMUtilUpdateComplexSelectionRequest request;
        if (!QmsReadRecord(size, payload, request))
            break;
        QmsTerminateText(request.paths.audioPath);
        QmsTerminateText(request.paths.filterPath);
        updateComplexSelection(request.paths.audioPath, request.paths.filterPath, request.selectionId,
                               request.beginFrequency, request.endFrequency, request.beginPower,
                               request.endPower);
        break;
    }
    case QMUR_Realise_IRs: {
        QMUtilRealiseIRsRequest request;
        if (!QmsReadRecord(size, payload, request))
            break;
        QmsTerminateText(request.audioPath);
        QmsTerminateText(request.realisationPath);
        QmsTerminateText(request.designPath);
        // The request's int flag becomes a bool here, so any non-zero value asks for minimum
        // phase.
        realiseIRs(request.audioPath, request.realisationPath, request.designPath, request.mode, request.unused,
                   request.minimumPhase != 0);
        break;
    }
    default:
        break;
    }
}

template <class Edit>
void QMUtilitiesServiceProvider::editFilter(const char* audio, const char* filter, int32_t op, Edit&& edit)
{
    // With either path missing, the method returns before anything is opened and no answer is
    // sent.
    if (!given(audio) || !given(filter))
        return;
    OsiHeld<QMaAnalysisFile> document(new QMaAnalysisFile());
    // The edit runs only when the analysis opens with the class's analysis constants and has a
    // tree; otherwise the filter is never saved.
    if (document->open(audio, FrameOrder, TimeStep, BaseFrequency, BandsPerOctave, filter) && document->tree()) {
        int32_t value = 0;
        // The filter is saved only after a successful edit, and answered
        // only once the save succeeded: a refused edit leaves the previous
        // filter file and says nothing; a failed write leaves it too and is
        // answered as a failure naming the file and the cause.
        if (edit(*document, value)) {
            const bool saved = document->saveFilter(filter);
            // errno is captured straight after the save, before any notify call can change it, so
            // the failure text reports the cause of that write.
            const int error = errno;
            if (saved)
                notifyFileUpdated(audio, filter, nullptr, op, value);
            else
                notifyFileUpdateFailed(audio, filter, nullptr, op, value, OsiWriteFailureText(error, filter).c_str());
        }
    }
    // close runs whether or not the open succeeded.
    document->close();
}

void QMUtilitiesServiceProvider::splitAtTime(const char* audio, const char* filter, int32_t step)
{
    // The split, merge and move edits leave value at 0, so their answer carries 0.
    editFilter(audio, filter, QMUR_Split_At_Time, [step](QMaAnalysisFile& document, int32_t&) {
        return document.splitAtTime(step, nullptr, nullptr);
    });
}

void QMUtilitiesServiceProvider::mergeAtTime(const char* audio, const char* filter, int32_t step)
{
    editFilter(audio, filter, QMUR_Merge_At_Time, [step](QMaAnalysisFile& document, int32_t&) {
        return document.mergeAtTime(step, nullptr, nullptr);
    });
}

void QMUtilitiesServiceProvider::splitMove(const char* audio, const char* filter, int32_t fromStep,
                                           int32_t toStep)
{
    editFilter(audio, filter, QMUR_Split_Move, [fromStep, toStep](QMaAnalysisFile& document, int32_t&) {
        return document.splitMove(fromStep, toStep);
    });
}

void QMUtilitiesServiceProvider::createComplexSelection(const char* audio, const char* filter,
                                                        const char* spectrumName, int32_t subAnalysisId,
                                                        double beginFrequency, double endFrequency,
                                                        double beginPower, double endPower)
{
    // Capturing by reference is sound because the lambda runs only inside editFilter. An unknown
    // subAnalysisId refuses the edit, so nothing is saved or answered. Note the argument order:
    // begin frequency, begin power, end frequency, end power.
    editFilter(audio, filter, QMUR_Create_Complex_Selection, [&](QMaAnalysisFile& document, int32_t& value) {
        QMaSubAnalysis* parent = document.findSubAnalysis(subAnalysisId);
        if (!parent)
            return false;
        value = parent->createComplexSelection(spectrumName, beginFrequency, beginPower, endFrequency, endPower);
        return true;
    });
}

void QMUtilitiesServiceProvider::updateComplexSelection(const char* audio, const char* filter,
                                                        int32_t selectionId, double, double, double, double)
{
    // The four criteria are unnamed and ignored. The edit succeeds only when selectionId names a
    // complex selection, and then the unchanged filter is saved and answered with value 0.
    editFilter(audio, filter, QMUR_Update_Complex_Selection, [selectionId](QMaAnalysisFile& document, int32_t&) {
        const QMaSubAnalysis* selection = document.findSubAnalysis(selectionId);
        return selection && selection->isComplexSelection();
    });
}

void QMUtilitiesServiceProvider::realiseIRs(const char* audio, const char* filterRealisation,
                                            const char* processDesign, int32_t mode, int32_t n, bool minimumPhase)
{
    // Any missing path returns with no answer, and this is the only case in which realiseIRs does
    // not answer.
    if (!given(audio) || !given(filterRealisation) || !given(processDesign))
        return;
    string_ext<char> failure;
    bool updated = false;
    {
        // The inner block ends the lifetime of both holders before the answer is sent.
        OsiHeld<QMaFilterRealisationFile> realisation(new QMaFilterRealisationFile(filterRealisation));
        OsiHeld<QMsProcessDesign> design(new QMsProcessDesign(processDesign));
        // "Updated" says that the design on disk is the one the realisation
        // asks for; every other outcome is answered as a failure that says
        // why, naming the file.
        updated = design->synchronise(realisation.get(), nullptr, n, minimumPhase);
        // The failure text is read while the design object still exists.
        if (!updated)
            failure = design->writeFailure();
    }
    // Every failure of the design says why; one that did not is told as a
    // design not made from its realisation, naming both, never as a write
    // without a cause.
    if (!updated && failure.empty())
        failure.sprintf("The process design \"%s\" could not be made from \"%s\".", processDesign,
                        filterRealisation);
    // mode is sent back as the value in both outcomes, so the client can match the answer to its
    // request.
    if (updated)
        notifyFileUpdated(audio, filterRealisation, processDesign, QMUR_Realise_IRs, mode);
    else
        notifyFileUpdateFailed(audio, filterRealisation, processDesign, QMUR_Realise_IRs, mode, failure.c_str());
}

void QMUtilitiesServiceProvider::notifyFileUpdated(const char* path1, const char* path2, const char* path3,
                                                   int32_t op, int32_t value)
{
    // Outside the loop connection_ is null and nothing is sent.
    if (connection_)
        QmsSendRecord(*connection_, QMUN_File_Updated, fileUpdated(path1, path2, path3, op, value));
}

void QMUtilitiesServiceProvider::notifyFileUpdateFailed(const char* path1, const char* path2, const char* path3,
                                                        int32_t op, int32_t value, const char* message)
{
    if (!connection_)
        return;
    QMUtilFileUpdateFailedData record{};
    record.update = fileUpdated(path1, path2, path3, op, value);
    // The message is fitted to the record's field by shortening folders and then names of the
    // given paths; a null path3 is skipped.
    QMServiceCopyFittedText(record.message, message, {path1, path2, path3});
    QmsSendRecord(*connection_, QMUN_File_Update_Failed, record);
}
