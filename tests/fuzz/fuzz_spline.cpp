// The spline record, and the spline it builds evaluated across its knots.
#include "costructuredfile.h"
#include "cospline.h"
#include "qmfuzz.h"
#include "qmfuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string path = qmfuzz::inputFile(data, size, "input.spl");
    OsiStructuredFile file(qmfuzz::RecordsClass, qmfuzz::RecordsVersion);
    if (path.empty() || !file.open(path.c_str(), false))
        return 0;
    OsiCubicSplineInterpolator spline;
    // Only a spline whose record reads in is evaluated. x runs from -10 to 30 in steps of 0.37,
    // about 109 points on a fixed grid that ignores the knots, so points may fall before, between
    // or after them.
    if (spline.read(file)) {
        OsiCubicSplineContext context;
        for (double x = -10.0; x <= 30.0; x += 0.37) {
            // The context that findContext fills for x is passed to evaluateContext, so this call
            // comes first.
            spline.findContext(x, context);
            spline.evaluateContext(x, context);
        }
    }
    file.close();
    return 0;
}
