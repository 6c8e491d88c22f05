// QMRender's request dispatch without a connection: render and kill
// requests (right and wrong sizes, other ids), each followed by one turn of
// the job service, then a few more turns; the provider's end ends what
// still runs and removes its temporary file. A request may name the small
// design this process writes once, so that renders get past the design.
#include "qmfuzz_design.h"
#include "qmfuzz_service.h"
#include "qmrender.h"

namespace {

union Request {
    QMRenderRequest render;
    QmsIntRecord kill;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const bool design = qmfuzz::writeSmallDesign(qmfuzz::folder().path("small.qmfr"),
                                                        qmfuzz::folder().path(qmfuzz::ServiceInput::SmallDesign));
    if (!design)
        return 0;
    qmfuzz::ServiceInput input(data, size);
    QMRenderServiceProvider provider(qmfuzz::moduleFolder());
    uint8_t selector = 0, sizeByte = 0;
    Request request;
    for (int i = 0; i < 8 && input.next(selector, sizeByte, request); ++i) {
        const int32_t id = selector % 4;
        std::size_t recordSize = sizeof request.kill;
        if (id == QMRR_Render) {
            input.path(request.render.sourcePath);
            input.path(request.render.designPath);
            input.path(request.render.destinationPath);
            recordSize = sizeof request.render;
        }
        provider.dispatch(id, qmfuzz::ServiceInput::size(sizeByte, recordSize), &request);
        provider.doJobs(nullptr);
    }
    for (int turn = 0; turn < 8; ++turn)
        provider.doJobs(nullptr);
    return 0;
}
