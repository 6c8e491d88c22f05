// The filter realisation file (".qmfr"): its header under the lock, then
// every segment record it indexes.
#include "coheld.h"
#include "qmarealisation.h"
#include "qmfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string path = qmfuzz::inputFile(data, size, "input.qmfr");
    if (path.empty())
        return 0;
    const OsiHeld<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(path.c_str()));
    QMaFilterRealisationAccessor accessor(file.get());
    for (int i = 0; i < file->numberOfSegments() && i < 256; ++i)
        accessor.index(i, nullptr);
    return 0;
}
