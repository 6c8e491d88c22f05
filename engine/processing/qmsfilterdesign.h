// FIR responses from magnitude arrays: linear-phase responses, two at a time
// through one complex inverse FFT, and minimum-phase responses made from them
// by a cepstral conversion. Lengths are in samples (a power of two); a
// magnitude array holds the linear gains of bins 0 .. length/2 of a
// length-point transform (bin k at k * sampling rate / length Hz), one per
// frame of channel 0 of a buffer from a frame offset; a response is written
// sample by sample into a buffer channel from a frame offset.
#pragma once

#include <cstdint>

#include "mdldsp.h"
#include "qmsmoduleobject.h"

// How a designed response meets its destination.
enum OsiOppMode : int32_t {
    OsiOppStore = 0,
    OsiOppAdd = 1,
    OsiOppSubtract = 2,
};

// destination := value, destination + value or destination - value; any
// other mode stores.
inline void QMsCombine(double& destination, double value, OsiOppMode mode)
{
    switch (mode) {
    case OsiOppAdd:
        destination += value;
        break;
    case OsiOppSubtract:
        destination -= value;
        break;
    default:
        destination = value;
        break;
    }
}

// Whether the buffer holds frames offset .. offset + count - 1.
bool QMsHoldsFrames(const MdlInterleavedBuffer* buffer, int64_t offset, int64_t count);

// Linear-phase responses centred on sample length/2 and shaped by a Hanning
// window, whose value there is exactly 1, so that a flat 0 dB magnitude gives
// a unit impulse at the centre. The FFT and the window are created at the
// first design and kept for the next ones.
class QMsCreateLinearPhaseFilter {
public:
    QMsCreateLinearPhaseFilter() = default;
    // Runs create with these arguments.
    QMsCreateLinearPhaseFilter(MdlInterleavedBuffer* out1, int channel1, int offset1, MdlInterleavedBuffer* out2,
                               int channel2, int offset2, const MdlInterleavedBuffer* magnitudes1,
                               int magnitudeOffset1, const MdlInterleavedBuffer* magnitudes2, int magnitudeOffset2,
                               int length, OsiOppMode mode);
    QMsCreateLinearPhaseFilter(const QMsCreateLinearPhaseFilter&) = delete;
    QMsCreateLinearPhaseFilter& operator=(const QMsCreateLinearPhaseFilter&) = delete;
    virtual ~QMsCreateLinearPhaseFilter() = default;

    // Response 1 from magnitudes 1 into out1, response 2 from magnitudes 2
    // into out2 (without out2 both go to out1's place, response 2 last).
    // False, destinations untouched, for a length that is not a power of two
    // of at least 2, a range outside a buffer, or a module object that cannot
    // be made.
    bool create(MdlInterleavedBuffer* out1, int channel1, int offset1, MdlInterleavedBuffer* out2, int channel2,
                int offset2, const MdlInterleavedBuffer* magnitudes1, int magnitudeOffset1,
                const MdlInterleavedBuffer* magnitudes2, int magnitudeOffset2, int length, OsiOppMode mode);

    bool success = false;

private:
    QMsModuleObject<MdlFourierTransform> fft_;
    QMsModuleObject<MdlWindowFunction> window_;
};

// Minimum-phase responses with the magnitudes of the linear-phase design:
// both responses are designed into a scratch buffer of 2 * length frames
// (kept between calls), converted, and `count` samples of each are combined
// into the destinations.
class QMsCreateMinimumPhaseFilter {
public:
    QMsCreateMinimumPhaseFilter() = default;
    // Runs create with these arguments.
    QMsCreateMinimumPhaseFilter(MdlInterleavedBuffer* out1, int channel1, int offset1, MdlInterleavedBuffer* out2,
                                int channel2, int offset2, const MdlInterleavedBuffer* magnitudes1,
                                int magnitudeOffset1, const MdlInterleavedBuffer* magnitudes2,
                                int magnitudeOffset2, int length, OsiOppMode mode, int count);
    QMsCreateMinimumPhaseFilter(const QMsCreateMinimumPhaseFilter&) = delete;
    QMsCreateMinimumPhaseFilter& operator=(const QMsCreateMinimumPhaseFilter&) = delete;
    virtual ~QMsCreateMinimumPhaseFilter() = default;

    // As the linear-phase create; count below 1 means length, above length
    // is refused. False, destinations untouched, on any failure.
    bool create(MdlInterleavedBuffer* out1, int channel1, int offset1, MdlInterleavedBuffer* out2, int channel2,
                int offset2, const MdlInterleavedBuffer* magnitudes1, int magnitudeOffset1,
                const MdlInterleavedBuffer* magnitudes2, int magnitudeOffset2, int length, OsiOppMode mode,
                int count);

    bool success = false;
    int32_t length = 0;   // samples the scratch buffer is laid out for

private:
    QMsModuleObject<MdlInterleavedBuffer> scratch_;
    QMsModuleObject<MdlFourierTransform> fft_;
    QMsCreateLinearPhaseFilter linear_;
};

// Converts two responses of `length` samples (a channel of their buffers,
// from the offsets) to minimum phase in place by the real cepstrum: log
// magnitude spectrum, causal folding, exponential, both responses packed as
// the real and imaginary parts of one complex transform of 2^order >= 2 *
// length points. Without buffer2 the second response is buffer1's again. The
// work happens in the constructor; success tells whether it was done
// (nothing is written otherwise). A transform may be lent for the work.
class QMsCreateMinimumPhaseFromLinearPhaseFilter {
public:
    QMsCreateMinimumPhaseFromLinearPhaseFilter(MdlInterleavedBuffer* buffer1, int channel1, int offset1,
                                               MdlInterleavedBuffer* buffer2, int channel2, int offset2,
                                               int length, MdlFourierTransform* transform = nullptr);
    QMsCreateMinimumPhaseFromLinearPhaseFilter(const QMsCreateMinimumPhaseFromLinearPhaseFilter&) = delete;
    QMsCreateMinimumPhaseFromLinearPhaseFilter& operator=(const QMsCreateMinimumPhaseFromLinearPhaseFilter&) =
        delete;
    virtual ~QMsCreateMinimumPhaseFromLinearPhaseFilter() = default;

    bool success = false;
};
