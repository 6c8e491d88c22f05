// The analysis document's record: name, time, framework and both passes.
#include "costructuredfile.h"
#include "coheld.h"
#include "qmadocument.h"
#include "qmfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string path = qmfuzz::inputFile(data, size, "input.qma");
    OsiStructuredFile file(QMaAnalysisFile::ClassName, QMaAnalysisFile::ClassVersion);
    // Ends the run when the input could not be written as a file (empty path) or does not open
    // under the analysis document's class name and version.
    if (path.empty() || !file.open(path.c_str(), false))
        return 0;
    const OsiHeld<QMaAnalysisFile> document(new QMaAnalysisFile());
    // The result of read is not checked, so damaged records only have to be read without fault.
    document->read(file);
    file.close();
    return 0;
}
