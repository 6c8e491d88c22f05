/*
 * Designs FIR responses from magnitude arrays. The linear-phase design packs two magnitude arrays
 * as the real and imaginary parts of one spectrum, gives it the phase of a half-length delay, runs
 * one inverse FFT, then windows each part and combines it into its destination. The minimum-phase
 * design stores both linear responses in a scratch buffer (response 1 at frame 0, response 2 at
 * frame length), converts them there by the real cepstrum with a transform of twice the length,
 * and combines the first count samples. One transform per order is kept for the life of the
 * process so that its FFT tables outlive each design.
 */
#include "qmsfilterdesign.h"

#include <cmath>
#include <mutex>

namespace {

bool isPowerOfTwo(int value)
{
    // value & (value - 1) clears the lowest set bit, leaving zero only for a power of two: 8 & 7 =
    // 0, but 6 & 5 = 4.
    return value > 0 && (value & (value - 1)) == 0;
}

int orderOf(int powerOfTwo)
{
    // The smallest order with 2^order >= value, so 1024 gives 10; a value that is not a power of
    // two rounds up (600 gives 10).
    int order = 0;
    while ((1 << order) < powerOfTwo)
        ++order;
    return order;
}

// Sample i of a channel from a frame offset.
double& sampleAt(MdlInterleavedBuffer* buffer, int channel, int offset, int i)
{
    // The frame index times the alignment gives the sample's place in the interleaved data; the
    // 64-bit sum keeps that product from overflowing int.
    return buffer->writeBuffer(channel)[(int64_t{offset} + i) * buffer->alignment()];
}

double magnitudeAt(const MdlInterleavedBuffer* buffer, int offset, int k)
{
    // Magnitudes are read from channel 0 only.
    return buffer->readBuffer(0)[(int64_t{offset} + k) * buffer->alignment()];
}

// Splits the transform X of two real signals x1 + j x2 at bin k into the
// transforms of x1 (P) and x2 (Q).
void separate(const OsiComplex* x, int m, int k, OsiComplex& p, OsiComplex& q)
{
    const OsiComplex a = x[k];
    // The mask wraps k = 0 to bin 0 and needs m to be a power of two; P = (X[k] + conj X[m-k]) / 2
    // and Q = (X[k] - conj X[m-k]) / 2j.
    const OsiComplex b = conj(x[(m - k) & (m - 1)]);
    p = (a + b) * 0.5;
    // (a - b) / 2j
    const OsiComplex d = (a - b) * 0.5;
    // d / j = -j d, which for d = a + jb is b - ja.
    q = OsiComplex(d.im, -d.re);
}

OsiComplex complexExp(const OsiComplex& z)
{
    const double e = std::exp(z.re);
    return {e * std::cos(z.im), e * std::sin(z.im)};
}

// j * z
OsiComplex timesJ(const OsiComplex& z)
{
    return {-z.im, z.re};
}

// The module builds an order's FFT tables with the first transform of that
// order and frees them with the last. Designs follow one another, each with
// transforms of its own, so one transform per order in use is kept for the
// life of the process and the tables are built once.
void keepTablesOf(int order)
{
    // Guards the kept table, since designs may run on more than one thread.
    static std::mutex mutex;
    static MdlFourierTransform* kept[32] = {};
    const std::lock_guard<std::mutex> hold(mutex);
    // Orders outside 0 .. 31 are not kept; when creation or initialise fails, nothing is kept and
    // a later call tries again.
    if (order < 0 || order >= 32 || kept[order])
        return;
    QMsModuleObject<MdlFourierTransform> keeper =
        QMsCreateModuleObject<MdlFourierTransform>(MdlFourierTransformClassId);
    if (keeper && keeper->initialise(order))
        kept[order] = keeper.release();
}

// A transform of 2^order points, created on first use and kept.
bool prepareTransform(QMsModuleObject<MdlFourierTransform>& fft, int order)
{
    // Keeping the order first means this transform's initialise finds its tables already built.
    keepTablesOf(order);
    if (!fft)
        fft = QMsCreateModuleObject<MdlFourierTransform>(MdlFourierTransformClassId);
    if (!fft)
        return false;
    // A transform already at this order with an array is reused as it is.
    return fft->order() == order && fft->writeArray() ? true : fft->initialise(order);
}

} // namespace

bool QMsHoldsFrames(const MdlInterleavedBuffer* buffer, int64_t offset, int64_t count)
{
    return buffer && offset >= 0 && count >= 0 && offset + count <= buffer->size();
}

// ---- QMsCreateLinearPhaseFilter ----

QMsCreateLinearPhaseFilter::QMsCreateLinearPhaseFilter(MdlInterleavedBuffer* out1, int channel1, int offset1,
                                                       MdlInterleavedBuffer* out2, int channel2, int offset2,
                                                       const MdlInterleavedBuffer* magnitudes1,
                                                       int magnitudeOffset1, const MdlInterleavedBuffer* magnitudes2,
                                                       int magnitudeOffset2, int length, OsiOppMode mode)
{
    create(out1, channel1, offset1, out2, channel2, offset2, magnitudes1, magnitudeOffset1, magnitudes2,
           magnitudeOffset2, length, mode);
}

bool QMsCreateLinearPhaseFilter::create(MdlInterleavedBuffer* out1, int channel1, int offset1,
                                        MdlInterleavedBuffer* out2, int channel2, int offset2,
                                        const MdlInterleavedBuffer* magnitudes1, int magnitudeOffset1,
                                        const MdlInterleavedBuffer* magnitudes2, int magnitudeOffset2, int length,
                                        OsiOppMode mode)
{
    success = false;
    if (!out1 || !magnitudes1)
        return false;
    // Without out2, both responses come from magnitudes 1 and go to out1's place; with Store the
    // result is response 1, with Add it is twice response 1.
    if (!out2) {
        out2 = out1;
        offset2 = offset1;
        magnitudes2 = magnitudes1;
        magnitudeOffset2 = magnitudeOffset1;
    }
    // Excludes 1, which isPowerOfTwo accepts.
    if (!isPowerOfTwo(length) || length < 2)
        return false;
    const int half = length / 2;
    // A magnitude array needs half + 1 frames, for bins 0 .. length/2; when out2 is given, a null
    // magnitudes2 fails here.
    if (!QMsHoldsFrames(out1, offset1, length) || !QMsHoldsFrames(out2, offset2, length) ||
        !QMsHoldsFrames(magnitudes1, magnitudeOffset1, half + 1) ||
        !QMsHoldsFrames(magnitudes2, magnitudeOffset2, half + 1) || channel1 < 0 ||
        channel1 >= out1->channels() || channel2 < 0 || channel2 >= out2->channels())
        return false;

    const int order = orderOf(length);
    if (!prepareTransform(fft_, order))
        return false;
    if (!window_)
        window_ = QMsCreateModuleObject<MdlWindowFunction>(MdlHanningWindowClassId);
    if (!window_ || !window_->initialise(order) || !window_->data())
        return false;

    // Both magnitudes at once, one real and one imaginary, with the phase of a
    // delay of half the length: (-1)^k.
    OsiComplex* x = fft_->writeArray();
    // The 1/length factor is applied here, with ifft called with 1.0.
    const double scale = 1.0 / length;
    for (int k = 0; k <= half; ++k) {
        // (-1)^k is the phase of a delay of length/2 samples; for length 8, bins 0 .. 4 take +, -,
        // +, -, +.
        const double sign = (k & 1) ? -scale : scale;
        x[k] = OsiComplex(magnitudeAt(magnitudes1, magnitudeOffset1, k) * sign,
                          magnitudeAt(magnitudes2, magnitudeOffset2, k) * sign);
    }
    // Mirrors bins 1 .. half-1 onto length-1 .. half+1, so that each part is real and even; its
    // inverse is then real, giving response 1 in the real and response 2 in the imaginary part.
    // Bins 0 and half are their own mirrors.
    for (int k = 1; k < half; ++k)
        x[length - k] = x[k];
    fft_->ifft(1.0);

    const double* w = window_->data();
    for (int i = 0; i < length; ++i) {
        QMsCombine(sampleAt(out1, channel1, offset1, i), x[i].re * w[i], mode);
        QMsCombine(sampleAt(out2, channel2, offset2, i), x[i].im * w[i], mode);
    }
    success = true;
    return true;
}

// ---- QMsCreateMinimumPhaseFilter ----

QMsCreateMinimumPhaseFilter::QMsCreateMinimumPhaseFilter(MdlInterleavedBuffer* out1, int channel1, int offset1,
                                                         MdlInterleavedBuffer* out2, int channel2, int offset2,
                                                         const MdlInterleavedBuffer* magnitudes1,
                                                         int magnitudeOffset1,
                                                         const MdlInterleavedBuffer* magnitudes2,
                                                         int magnitudeOffset2, int length, OsiOppMode mode, int count)
{
    create(out1, channel1, offset1, out2, channel2, offset2, magnitudes1, magnitudeOffset1, magnitudes2,
           magnitudeOffset2, length, mode, count);
}

bool QMsCreateMinimumPhaseFilter::create(MdlInterleavedBuffer* out1, int channel1, int offset1,
                                         MdlInterleavedBuffer* out2, int channel2, int offset2,
                                         const MdlInterleavedBuffer* magnitudes1, int magnitudeOffset1,
                                         const MdlInterleavedBuffer* magnitudes2, int magnitudeOffset2, int length,
                                         OsiOppMode mode, int count)
{
    success = false;
    if (!out1 || !magnitudes1 || !isPowerOfTwo(length) || length < 2)
        return false;
    // Only the destination is replaced; magnitudes2 is passed on as given, and linear_ refuses a
    // null one because its out2 is always the scratch buffer.
    if (!out2) {
        out2 = out1;
        offset2 = offset1;
    }
    if (count < 1)
        count = length;
    if (count > length || !QMsHoldsFrames(out1, offset1, count) || !QMsHoldsFrames(out2, offset2, count) ||
        channel1 < 0 || channel1 >= out1->channels() || channel2 < 0 || channel2 >= out2->channels())
        return false;

    if (!scratch_)
        scratch_ = QMsCreateModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId);
    if (!scratch_)
        return false;
    // The length is cleared before initialise, so a failed initialise leaves the scratch buffer
    // recorded as laid out for no length.
    if (this->length != length || scratch_->size() != 2 * length) {
        this->length = 0;
        if (!scratch_->initialise(1, 2 * length))
            return false;
        this->length = length;
    }
    MdlInterleavedBuffer* scratch = scratch_.get();
    // Store, so whatever the scratch buffer held before does not matter.
    if (!linear_.create(scratch, 0, 0, scratch, 0, length, magnitudes1, magnitudeOffset1, magnitudes2,
                        magnitudeOffset2, length, OsiOppStore))
        return false;
    // The conversion needs 2^order >= 2 * length: length 512 gives order 10, a 1024-point
    // transform.
    if (!prepareTransform(fft_, orderOf(2 * length)))
        return false;
    // Lending fft_ lets the conversion reuse a transform already at its order.
    const QMsCreateMinimumPhaseFromLinearPhaseFilter conversion(scratch, 0, 0, scratch, 0, length, length,
                                                                fft_.get());
    if (!conversion.success)
        return false;

    for (int i = 0; i < count; ++i) {
        QMsCombine(sampleAt(out1, channel1, offset1, i), sampleAt(scratch, 0, 0, i), mode);
        QMsCombine(sampleAt(out2, channel2, offset2, i), sampleAt(scratch, 0, length, i), mode);
    }
    success = true;
    return true;
}

// ---- QMsCreateMinimumPhaseFromLinearPhaseFilter ----

QMsCreateMinimumPhaseFromLinearPhaseFilter::QMsCreateMinimumPhaseFromLinearPhaseFilter(
    MdlInterleavedBuffer* buffer1, int channel1, int offset1, MdlInterleavedBuffer* buffer2, int channel2,
    int offset2, int length, MdlFourierTransform* transform)
{
    if (!buffer1 || length < 1)
        return;
    if (!buffer2) {
        buffer2 = buffer1;
        offset2 = offset1;
    }
    if (!QMsHoldsFrames(buffer1, offset1, length) || !QMsHoldsFrames(buffer2, offset2, length) || channel1 < 0 ||
        channel1 >= buffer1->channels() || channel2 < 0 || channel2 >= buffer2->channels())
        return;
    // For length 300, 2^order >= 600 gives order 10 (1024 points); the 64-bit shift cannot
    // overflow.
    int order = 0;
    while ((int64_t{1} << order) < 2 * int64_t{length})
        ++order;
    QMsModuleObject<MdlFourierTransform> own;
    if (!transform) {
        own = QMsCreateModuleObject<MdlFourierTransform>(MdlFourierTransformClassId);
        transform = own.get();
    }
    if (!transform)
        return;
    // The transform is initialised again only when it is not already at this order.
    if (!(transform->order() == order && transform->writeArray())) {
        keepTablesOf(order);
        if (!transform->initialise(order))
            return;
    }
    const int m = 1 << order;
    OsiComplex* x = transform->writeArray();

    for (int i = 0; i < length; ++i)
        x[i] = OsiComplex(sampleAt(buffer1, channel1, offset1, i), sampleAt(buffer2, channel2, offset2, i));
    // Zero padding to m points.
    for (int i = length; i < m; ++i)
        x[i] = OsiComplex();
    transform->fft(1.0);

    // Log magnitudes of both spectra, packed again as real + j imaginary.
    for (int k = 0; k <= m / 2; ++k) {
        OsiComplex p, q;
        separate(x, m, k, p, q);
        // With norm as the squared magnitude, 0.5 * log gives the log magnitude; 1e-20 keeps the
        // log finite at a zero magnitude, at about -23.
        const OsiComplex v(0.5 * std::log(norm(p) + 1e-20), 0.5 * std::log(norm(q) + 1e-20));
        x[k] = v;
        // Each log spectrum is real and even, so after the inverse transform the real part holds
        // cepstrum 1 and the imaginary part cepstrum 2.
        x[(m - k) & (m - 1)] = v;
    }
    transform->ifft(1.0 / m);

    // Fold the two real cepstra onto their causal half.
    for (int i = 1; i < m / 2; ++i)
        x[i] *= 2.0;
    for (int i = m / 2 + 1; i < m; ++i)
        x[i] = OsiComplex();
    transform->fft(1.0);

    // The minimum-phase spectra: exp of the folded cepstra's transforms.
    {
        OsiComplex p, q;
        separate(x, m, 0, p, q);
        // Bin 0 is its own mirror, so it takes only the packed value.
        x[0] = complexExp(p) + timesJ(complexExp(q));
    }
    for (int k = 1; k <= m / 2; ++k) {
        OsiComplex p, q;
        separate(x, m, k, p, q);
        const OsiComplex ep = complexExp(p);
        const OsiComplex eq = complexExp(q);
        x[k] = ep + timesJ(eq);
        // Each minimum-phase spectrum belongs to a real response, so its bin m-k is the conjugate
        // of bin k; at k = m/2 this second write lands on the same bin as the first.
        x[m - k] = conj(ep) + timesJ(conj(eq));
    }
    transform->ifft(1.0 / m);

    // Only the first length samples of the m are written back.
    for (int i = 0; i < length; ++i) {
        sampleAt(buffer1, channel1, offset1, i) = x[i].re;
        sampleAt(buffer2, channel2, offset2, i) = x[i].im;
    }
    success = true;
}
