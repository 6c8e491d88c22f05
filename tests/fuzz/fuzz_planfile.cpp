// The filter plan spectrum file (".qmfs"): its header, then every segment
// record it indexes.
#include "coheld.h"
#include "qmaplanfile.h"
#include "qmfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string path = qmfuzz::inputFile(data, size, "input.qmfs");
    if (path.empty())
        return 0;
    const OsiHeld<QMaFilterPlanSpectrumFile> file(new QMaFilterPlanSpectrumFile(nullptr));
    if (!file->read(path.c_str()))
        return 0;
    QMaFilterPlanSpectrumAccessor accessor(file.get());
    for (int i = 0; i < file->numberOfIndices() && i < 256; ++i)
        accessor.index(i);
    return 0;
}
