// Response sets from spectral curves: the four responses of a set composed
// from the channel curves and the mid and side curves.
#include "qmsimpulseresponses.h"

#include <cmath>

#include "qmsbingrid.h"
#include "qmsresponsedesign.h"


// The offsets in the callers' order, aToA, bToB, bToA, aToB; from here on
// each is used by its name.
bool QMsCrosscoupledImpulseResponses::createFilter(MdlInterleavedBuffer* responses, int offsetAToA, int offsetBToB,
                                                   int offsetBToA, int offsetAToB, MdlInterleavedBuffer* work,
                                                   double samplingFrequency, double gain, bool minimumPhase,
                                                   const OsiCubicSplineInterpolator* curveA,
                                                   const OsiCubicSplineInterpolator* curveB,
                                                   const OsiCubicSplineInterpolator* mid,
                                                   const OsiCubicSplineInterpolator* side,
                                                   const OsiCubicSplineInterpolator* room) const
{
    if (!responses || !work || !curveA || !curveB)
        return false;
    const int n = length;
    QMsBinGrid grid;
    if (!grid.initialise(samplingFrequency, n))
        return false;
    const int bins = grid.bins();
    const int sets = room ? 2 : 1;
    for (int offset : {offsetAToA, offsetBToA, offsetAToB, offsetBToB}) {
        if (!QMsHoldsFrames(responses, offset, int64_t{n} + (sets - 1) * 4 * int64_t{n}))
            return false;
    }
    if (!QMsHoldsFrames(work, 0, 4 * int64_t{bins}))
        return false;

    QMsCurveGains gains;
    if (!gains.sample(grid, curveA, curveB, mid, side, room))
        return false;
    const double h = 0.5 * std::exp(gain * QMsDbToLog);
    const double* r = gains.of(QMsCurveGains::Room);

    // Mid shapes half the sum of the channels, side half their difference:
    // through = h c (mid + side), cross = h c (mid - side), each pass adding
    // one term.
    struct Pass {
        QMsCurveGains::Curve middle, first, second;
        bool cross;
        OsiOppMode mode;
    };
    static constexpr Pass passes[] = {
        {QMsCurveGains::Mid, QMsCurveGains::A, QMsCurveGains::B, false, OsiOppStore},
        {QMsCurveGains::Side, QMsCurveGains::A, QMsCurveGains::B, false, OsiOppAdd},
        {QMsCurveGains::Mid, QMsCurveGains::B, QMsCurveGains::A, true, OsiOppStore},
        {QMsCurveGains::Side, QMsCurveGains::B, QMsCurveGains::A, true, OsiOppSubtract},
    };

    QMsResponsePairDesigner designer(responses, work, n, minimumPhase);
    const int64_t stride = work->alignment();
    double* base = work->writeBuffer(0);
    for (const Pass& pass : passes) {
        const double* m = gains.of(pass.middle);
        const double* c1 = gains.of(pass.first);
        const double* c2 = gains.of(pass.second);
        for (int k = 0; k < bins; ++k) {
            const double s0 = c1[k] * h * m[k];
            const double s1 = c2[k] * h * m[k];
            base[(designer.section(0) + k) * stride] = s0;
            base[(designer.section(1) + k) * stride] = s1;
            base[(designer.section(2) + k) * stride] = s0 * r[k];
            base[(designer.section(3) + k) * stride] = s1 * r[k];
        }
        const int offset1 = pass.cross ? offsetBToA : offsetAToA;
        const int offset2 = pass.cross ? offsetAToB : offsetBToB;
        if (!designer.design(0, offset1, offset2, pass.mode))
            return false;
        if (room && !designer.design(2, offset1 + 4 * n, offset2 + 4 * n, pass.mode))
            return false;
    }
    return true;
}
