// The reference document, opened in place of an analysis.
#include "coheld.h"
#include "qmadocument.h"
#include "qmfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string path = qmfuzz::inputFile(data, size, "input.qmref");
    if (path.empty())
        return 0;
    const OsiHeld<QMaAnalysisFile> document(new QMaAnalysisFile());
    document->open(path.c_str(), 8, 0.05, 100.0, 1, "");
    return 0;
}
