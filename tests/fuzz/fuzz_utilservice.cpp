// QMUtil's request dispatch without a connection: the filter edits and the
// realisation of a design (right and wrong sizes, other ids), each run to
// completion as the service does.
#include "qmfuzz_service.h"
#include "qmutil.h"

namespace {

// Holds any one of the five request records, so input.next fills and zeroes sizeof the largest of
// them and every dispatch gets a buffer at least as long as the record its id expects.
union Request {
    QMUtilTimeStepRequest timeStep;
    QMUtilSplitMoveRequest splitMove;
    QMUtilCreateComplexSelectionRequest create;
    QMUtilUpdateComplexSelectionRequest update;
    QMUtilRealiseIRsRequest realise;
};

// The paths of requests 1 to 5 and their record sizes.
std::size_t editPaths(qmfuzz::ServiceInput& input, int32_t id, Request& request)
{
    QMUtilPaths* paths = nullptr;
    std::size_t size = 0;
    // Each case points at the paths inside the record that id uses and at that record's size, so
    // the rewritten paths land where the service will read them.
    switch (id) {
    case QMUR_Split_At_Time:
    case QMUR_Merge_At_Time:
        paths = &request.timeStep.paths, size = sizeof request.timeStep;
        break;
    case QMUR_Split_Move:
        paths = &request.splitMove.paths, size = sizeof request.splitMove;
        break;
    case QMUR_Create_Complex_Selection:
        paths = &request.create.paths, size = sizeof request.create;
        break;
    // Any id in the caller's edit range that matches none of the cases above takes the update
    // record's paths and size.
    default:
        paths = &request.update.paths, size = sizeof request.update;
        break;
    }
    // Each rewrite may also write the input's file under an "input" name, so a path can point at
    // real bytes.
    input.path(paths->audioPath);
    input.path(paths->filterPath);
    return size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    qmfuzz::ServiceInput input(data, size);
    // A fresh provider for each input.
    QMUtilitiesServiceProvider provider(qmfuzz::moduleFolder());
    uint8_t selector = 0, sizeByte = 0;
    Request request;
    // At most four requests per input; the loop stops early once next finds the input used up.
    for (int i = 0; i < 4 && input.next(selector, sizeByte, request); ++i) {
        // Ids run from 0 to 7, so ids that neither branch takes still reach dispatch, with their
        // paths left as the input gave them and the time-step record's size.
        const int32_t id = selector % 8;
        std::size_t recordSize = sizeof request.timeStep;
        if (id == QMUR_Realise_IRs) {
            input.path(request.realise.audioPath);
            input.path(request.realise.realisationPath);
            input.path(request.realise.designPath);
            recordSize = sizeof request.realise;
        } else if (id >= QMUR_Split_At_Time && id <= QMUR_Update_Complex_Selection) {
            recordSize = editPaths(input, id, request);
        }
        // A size byte of 0 claims the exact record size; any other claims recordSize - 128 +
        // sizeByte, e.g. 1 gives recordSize - 127 and 255 gives recordSize + 127.
        provider.dispatch(id, qmfuzz::ServiceInput::size(sizeByte, recordSize), &request);
    }
    return 0;
}
