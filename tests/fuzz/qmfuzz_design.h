// The small process design of the design seeds and of the patched designs:
// written by the design's synchronisation from a small realisation file
// (one channel pair, two segments of one combination, so that the file
// holds one containing record).
#pragma once

#include <string>

#include "qmsdesign_fixture.h"
#include "qmsprocessdesign.h"

namespace qmfuzz {

// Writes the realisation file at qmfr and the design file at qmir; false
// when the module does not load or either is not written.
inline bool writeSmallDesign(const std::string& qmfr, const std::string& qmir)
{
    using qmsdesign::Ref;
    if (!qmafixture::loadModule())
        return false;
    qmsdesign::Realisation realisation;
    realisation.timeSteps = 8;
    realisation.segments = {{0, 4, 0, 1, -3.0, 0.0, 6.0}, {4, 8, 0, 1, 2.0, 0.5, -6.0, 1.0, true}};
    if (!qmsdesign::writeRealisation(qmfr, realisation))
        return false;
    Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(qmfr.c_str()));
    Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir.c_str()));
    design->synchronise(file.get(), nullptr, 0, true);
    return design->read(qmir.c_str());
}

} // namespace qmfuzz
