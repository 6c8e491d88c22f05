// The filter document, read into a new flat filter of a synthetic analysis
// with the analysis's framework to fit, as opening a filter does; then its
// filtered spectra are computed.
#include "coheld.h"
#include "qmafilterdoc.h"
#include "qmaplan_fixture.h"
#include "qmfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static qmaplan::SyntheticAnalysis analysis;
    static const bool opened = analysis.open();
    if (!opened)
        return 0;
    const std::string path = qmfuzz::inputFile(data, size, "input.qmf");
    if (path.empty())
        return 0;
    QMaAnalysisFile* document = analysis.document();
    const OsiHeld<QMaSubAnalysis> tree(
        new QMaSubAnalysis(document, document->analysisFramework(), false));
    if (QMaFilterFile(tree.get()).read(path.c_str(), 0, false, document->analysisFramework()))
        tree->updateFilteredSpectrums(true);
    return 0;
}
