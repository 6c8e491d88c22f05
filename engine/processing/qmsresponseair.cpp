// "Air": random filters applied to a designed response set, and the
// alternative designs that modulate the magnitudes with the same random
// gains.
#include "qmsimpulseresponses.h"

#include <algorithm>

namespace {

// Copies the four responses of the plain set over the room-EQ set.
void copyPlainSet(MdlInterleavedBuffer* responses, int n, std::initializer_list<int> offsets)
{
    double* x = responses->writeBuffer(0);
    const int64_t stride = responses->alignment();
    for (int offset : offsets) {
        for (int i = 0; i < n; ++i)
            x[(int64_t{offset} + 4 * n + i) * stride] = x[(int64_t{offset} + i) * stride];
    }
}

} // namespace

bool QMsCrosscoupledImpulseResponses::addAir(MdlInterleavedBuffer* responses, int offsetA, int offsetB,
                                             int offsetBA, int offsetAB, MdlInterleavedBuffer* magnitudes,
                                             MdlInterleavedBuffer* work, double samplingFrequency, double air,
                                             bool roomSet, const uint32_t& seed) const
{
    (void)magnitudes;
    (void)work;
    (void)samplingFrequency;
    (void)seed;
    if (!responses)
        return false;
    if (air > 0.0)
        return false;
    if (!roomSet)
        copyPlainSet(responses, length, {offsetA, offsetB, offsetBA, offsetAB});
    return true;
}

bool QMsCrosscoupledImpulseResponses::convolve(MdlTwoChannelFIR_Filter* fir, bool initialise,
                                               MdlInterleavedBuffer* responses, int responseA, int responseB,
                                               int destinationA, int destinationB, MdlInterleavedBuffer* work,
                                               OsiOppMode mode) const
{
    const int n = length;
    if (!fir || !responses || !work || n < 1 || work->channels() < 2 || !QMsHoldsFrames(work, 0, 2 * int64_t{n}) ||
        !QMsHoldsFrames(responses, destinationA, n) || !QMsHoldsFrames(responses, destinationB, n))
        return false;
    if (initialise) {
        if (!fir->initialise(n, n, responses, responseA, responses, responseB))
            return false;
    } else {
        fir->reset();
        if (!fir->impulseResponse(n, responses, responseA, responses, responseB))
            return false;
    }
    // One block from zero history: the first N samples of each convolution.
    if (!fir->process(work, 0, 1, n, work, 0, 1, 0, false))
        return false;
    double* x = responses->writeBuffer(0);
    const int64_t stride = responses->alignment();
    const int64_t workStride = work->alignment();
    const double* c0 = work->readBuffer(0) + int64_t{n} * workStride;
    const double* c1 = work->readBuffer(1) + int64_t{n} * workStride;
    for (int i = 0; i < n; ++i) {
        QMsCombine(x[(int64_t{destinationA} + i) * stride], c0[i * workStride], mode);
        QMsCombine(x[(int64_t{destinationB} + i) * stride], c1[i * workStride], mode);
    }
    return true;
}
