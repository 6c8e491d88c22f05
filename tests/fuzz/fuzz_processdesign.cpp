// The process design file (".qmir"): the compatibility check, the header
// read under the lock, and the containing records (the impulse-response
// records of every filter and variant) of the segments that hold a few time
// steps, forwards, backwards and forced.
#include "coheld.h"
#include "qmafixtures.h"
#include "qmfuzz.h"
#include "qmsimpulseresponses.h"
#include "qmsprocessdesign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (!qmafixture::loadModule())
        return 0;
    const std::string path = qmfuzz::inputFile(data, size, "input.qmir");
    if (path.empty())
        return 0;
    const OsiHeld<QMsProcessDesign> design(new QMsProcessDesign(nullptr));
    design->isCompatible(path.c_str());
    if (!design->read(path.c_str()))
        return 0;
    design->isCompatible(path.c_str());
    const int steps = design->NumberOfTimeSteps;
    const int probes[] = {0, steps / 2, steps - 1, 1, steps, -1};
    for (int step : probes) {
        bool force = step == 1;
        design->readContainingRecord(step, force, true);
    }
    return 0;
}
