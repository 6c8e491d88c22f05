// QMAnalyser's request dispatch without a connection: analyse and kill
// requests (right and wrong sizes, other ids), each followed by one turn of
// the job service, then a few more turns; the provider's end ends what
// still runs.
#include "qmanalyser.h"
#include "qmfuzz_service.h"

namespace {

union Request {
    QMAnalyserAnalyseRequest analyse;
    QmsIntRecord kill;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    qmfuzz::ServiceInput input(data, size);
    QMAnalyserServiceProvider provider(qmfuzz::moduleFolder());
    uint8_t selector = 0, sizeByte = 0;
    Request request;
    for (int i = 0; i < 8 && input.next(selector, sizeByte, request); ++i) {
        const int32_t id = selector % 4;
        std::size_t recordSize = sizeof request.kill;
        if (id == QMAR_Analyse) {
            input.path(request.analyse.audioPath);
            recordSize = sizeof request.analyse;
        }
        provider.dispatch(id, qmfuzz::ServiceInput::size(sizeByte, recordSize), &request);
        provider.doJobs(nullptr);
    }
    for (int turn = 0; turn < 4; ++turn)
        provider.doJobs(nullptr);
    return 0;
}
