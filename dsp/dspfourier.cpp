/*
 * Computes complex FFTs of order 0 to MaximumOrder, packing two real channels of an interleaved
 * buffer into the real and imaginary parts of one complex array. Twiddle factors and bit-reversal
 * tables are built once per order into static arrays and shared through counted OsiWeightTable
 * holds taken under a spin lock, so transforms of one order reuse them and the last hold to go
 * frees them. Each transform owns its data array, plus a scratch array for orders up to
 * FftSortedMaxOrder. load reads the channels and runs every stage, leaving the array bit-reversed;
 * after that a reorder pass gives natural order, or store unscrambles the points while writing
 * them. The public calls chain these steps into transforms between buffers, transforms in place,
 * or transforms that stop at bit-reversed order.
 */
#include "dspfourier.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "cosync.h"
#include "dspfftkernel.h"

// Per-order tables shared by every holder of that order, with OrderUsage counting the holds; in
// this file they are changed only with Lock held, and takeOrder, dropOrder and hold expect their
// caller to have taken it.
OsiComplex* OsiWeightTable::Weights[OsiWeightTable::Orders] = {};
int32_t* OsiWeightTable::SwapTable[OsiWeightTable::Orders] = {};
int32_t* OsiWeightTable::SwapPairs[OsiWeightTable::Orders] = {};
int32_t OsiWeightTable::OrderUsage[OsiWeightTable::Orders] = {};
int32_t OsiWeightTable::Lock = 0;

namespace {

// pi as the module's tables take it.
constexpr double Pi = 3.14159265359;

bool validOrder(int32_t order)
{
    return order >= 0 && order < OsiWeightTable::Orders;
}

// The order's weights followed by those of every lower order: for each
// length L = N, N/2, ..., 2 the values W_L^k, k < L/2, at offset N - L.
OsiComplex* buildWeights(int32_t order)
{
    // For n = 8 the offsets are 0..3 for length 8, 4..5 for length 4 and 6 for length 2: n - 1 = 7
    // entries in all.
    const int32_t n = int32_t{1} << order;
    OsiComplex* w = new (std::nothrow) OsiComplex[n - 1];
    if (!w)
        return nullptr;
    for (int32_t length = n; length >= 2; length /= 2) {
        const int32_t half = length / 2;
        for (int32_t k = 0; k < half; ++k) {
            const double angle = k * Pi / half;
            // W_L^k = e^(-i*pi*k/half), the forward twiddle; inverse callers conjugate it.
            w[n - length + k] = OsiComplex(std::cos(angle), -std::sin(angle));
        }
    }
    return w;
}

int32_t* buildSwapTable(int32_t order)
{
    const int32_t n = int32_t{1} << order;
    int32_t* swap = new (std::nothrow) int32_t[n];
    if (!swap)
        return nullptr;
    // j steps through the bit-reversed counterparts of i by adding 1 from the top bit down.
    int32_t j = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Each swapped pair is kept once, at its lower index, and the upper index holds -1; for n
        // = 8 the table is 0, 4, 2, 6, -1, 5, -1, 7.
        swap[i] = j >= i ? j : -1;
        int32_t m = n / 2;
        while (m >= 1 && j >= m) {
            j -= m;
            m /= 2;
        }
        j += m;
    }
    return swap;
}

int32_t* buildSwapPairs(int32_t order)
{
    int32_t* pairs = new (std::nothrow) int32_t[size_t{1} << order];
    if (pairs)
        fftKernelSwapPairs(pairs, order);
    return pairs;
}

// Frees the tables of an order.
void freeTables(int32_t order)
{
    delete[] OsiWeightTable::Weights[order];
    delete[] OsiWeightTable::SwapTable[order];
    delete[] OsiWeightTable::SwapPairs[order];
    OsiWeightTable::Weights[order] = nullptr;
    OsiWeightTable::SwapTable[order] = nullptr;
    OsiWeightTable::SwapPairs[order] = nullptr;
}

// Points of a channel that lie inside the buffer: the channel number may
// carry a start frame (frame * alignment added to it).
int32_t pointsInBuffer(const MdlInterleavedBuffer* buffer, int32_t channel)
{
    const int64_t samples = int64_t{buffer->size()} * buffer->alignment();
    if (channel < 0 || channel >= samples || !buffer->readBuffer(0))
        return 0;
    const int64_t alignment = buffer->alignment();
    // Ceiling of the remaining samples over the stride: with 4 frames, alignment 2 and channel 3,
    // (8 - 3 + 1) / 2 = 3 points, at samples 3, 5 and 7.
    return static_cast<int32_t>((samples - channel + alignment - 1) / alignment);
}

} // namespace

OsiWeightTable::OsiWeightTable(int32_t order)
{
    OsiSpinLockHold lock(&OsiWeightTable::Lock);
    // An order outside the table range falls back to 0, for which no tables are ever built.
    takeOrder(validOrder(order) ? order : 0);
    hold(validOrder(order) ? order : 0);
}

OsiWeightTable::OsiWeightTable(const OsiWeightTable& other)
{
    OsiSpinLockHold lock(&OsiWeightTable::Lock);
    takeOrder(other.order_);
    hold(other.order_);
}

OsiWeightTable& OsiWeightTable::operator=(const OsiWeightTable& other)
{
    OsiSpinLockHold lock(&OsiWeightTable::Lock);
    // The new order is taken before the old one is dropped, so assigning a
    // hold of the same order never frees and rebuilds its tables.
    const int32_t old = order_;
    takeOrder(other.order_);
    dropOrder(old);
    hold(other.order_);
    return *this;
}

OsiWeightTable::~OsiWeightTable()
{
    OsiSpinLockHold lock(&OsiWeightTable::Lock);
    dropOrder(order_);
}

void OsiWeightTable::hold(int32_t order)
{
    order_ = order;
    weights_ = Weights[order];
    swapTable_ = SwapTable[order];
    swapPairs_ = SwapPairs[order];
}

void OsiWeightTable::takeOrder(int32_t order)
{
    // Order 0 is a one-point transform and needs no tables, so none are built for it.
    if (order >= 1 && !(Weights[order] && SwapTable[order] && SwapPairs[order])) {
        // Built by the first hold, or again after an allocation failed.
        freeTables(order);
        Weights[order] = buildWeights(order);
        SwapTable[order] = buildSwapTable(order);
        SwapPairs[order] = buildSwapPairs(order);
        // The set is all or nothing, so a caller can test weights() alone for failure; the use is
        // counted either way, which keeps dropOrder balanced.
        if (!Weights[order] || !SwapTable[order] || !SwapPairs[order])
            freeTables(order);
    }
    ++OrderUsage[order];
}

void OsiWeightTable::dropOrder(int32_t order)
{
    if (--OrderUsage[order] <= 0) {
        OrderUsage[order] = 0;
        freeTables(order);
    }
}

OsiFourierTransform::OsiFourierTransform(int32_t order)
{
    initialise(order);
}

OsiFourierTransform::OsiFourierTransform(const OsiFourierTransform& other)
    : OsiModuleObject(), weights_(other.weights_)
{
    if (!other.data_)
        return;
    data_ = new (std::nothrow) OsiComplex[other.size_];
    scratch_ = other.scratch_ ? new (std::nothrow) OsiComplex[other.size_] : nullptr;
    if (!data_ || (other.scratch_ && !scratch_)) {
        delete[] data_;
        delete[] scratch_;
        data_ = nullptr;
        scratch_ = nullptr;
        // On allocation failure the copy is left empty with a default hold.
        weights_ = OsiWeightTable();
        return;
    }
    std::copy_n(other.data_, other.size_, data_);
    size_ = other.size_;
    order_ = other.order_;
}

OsiFourierTransform::~OsiFourierTransform()
{
    delete[] data_;
    delete[] scratch_;
}

bool OsiFourierTransform::hasClassNameAndVersion(const char* name, int32_t version) const
{
    return answersTo(name, version, "MdlFourierTransform", 1);
}

MdlFourierTransform* OsiFourierTransform::create() const
{
    return new (std::nothrow) OsiFourierTransform;
}

void OsiFourierTransform::release()
{
    delete[] data_;
    delete[] scratch_;
    data_ = nullptr;
    scratch_ = nullptr;
    size_ = 0;
    order_ = 0;
    // Letting go of the old hold frees that order's tables when this was the last one.
    weights_ = OsiWeightTable();
}

bool OsiFourierTransform::initialise(int32_t order)
{
    // The tables cover orders 0 to 17; other orders are refused and leave
    // the transform as it was.
    if (order < 0 || order > MaximumOrder)
        return false;
    const int32_t n = int32_t{1} << order;
    OsiComplex* data = new (std::nothrow) OsiComplex[n];
    // inPlace picks the sorted kernel by whether a scratch array exists.
    const bool sorted = order <= FftSortedMaxOrder;
    OsiComplex* scratch = sorted ? new (std::nothrow) OsiComplex[n] : nullptr;
    // The new order's tables are held before the old ones are let go, so
    // initialising again to the same order never rebuilds them.
    OsiWeightTable tables(order);
    // Order 0 has no weights, so only orders 1 and up are checked for tables.
    if (!data || (sorted && !scratch) || (order >= 1 && !tables.weights())) {
        delete[] data;
        delete[] scratch;
        // Unlike a refused order, a failed allocation leaves the transform empty.
        release();
        return false;
    }
    delete[] data_;
    delete[] scratch_;
    data_ = data;
    scratch_ = scratch;
    size_ = n;
    order_ = order;
    // Holds of the new order: tables +1, weights_ +1, and then tables' destructor -1, for a net
    // +1; the old order loses one.
    weights_ = tables;
    return true;
}

void OsiFourierTransform::moduloTwoScale(int32_t k)
{
    if (k == 0 || !data_)
        return;
    if (k > 0) {
        // ldexp gives an exact power of two: k = 3 multiplies by 8 and k = -3 divides by 8.
        const double factor = std::ldexp(1.0, k);
        for (int32_t i = 0; i < size_; ++i)
            data_[i] *= factor;
    } else {
        const double divisor = std::ldexp(1.0, -k);
        for (int32_t i = 0; i < size_; ++i)
            data_[i] = data_[i] / divisor;
    }
}

void OsiFourierTransform::reset()
{
    if (data_)
        std::fill_n(data_, size_, OsiComplex());
}

void OsiFourierTransform::inPlace(double scale, bool inverse)
{
    if (!data_)
        return;
    if (scratch_) {
        // The sorted kernel does stages, reorder and scaling in one call; without scratch, the
        // stages and the reorder run separately.
        fftKernelSorted(data_, scratch_, order_, weights_.weights(), inverse, scale);
        return;
    }
    fftKernelStages(data_, order_, weights_.weights(), inverse);
    fftKernelReorder(data_, order_, weights_.swapPairs(), scale);
}

// Reads two channels into the array and does the first stage (span N/2) on
// the way, then the remaining stages; the array is left bit-reversed.
void OsiFourierTransform::load(const MdlInterleavedBuffer* source, int32_t channelA, int32_t channelB,
                               int32_t zeros, bool inverse)
{
    const int32_t n = size_;
    // The last zeros points are taken as zero: n = 8 with zeros = 3 gives 5 points read; zeros
    // above n gives 0, and a negative value gives n.
    const int64_t valid = std::clamp<int64_t>(int64_t{n} - zeros, 0, n);
    const int32_t validA = static_cast<int32_t>(std::min<int64_t>(valid, pointsInBuffer(source, channelA)));
    const int32_t validB = static_cast<int32_t>(std::min<int64_t>(valid, pointsInBuffer(source, channelB)));
    const double* a = source->readBuffer(channelA);
    const double* b = source->readBuffer(channelB);
    const int64_t stride = source->alignment();
    auto point = [&](int32_t k) {
        // Channel A goes to the real part and B to the imaginary part; points past either
        // channel's count read as 0.
        return OsiComplex(k < validA ? a[k * stride] : 0.0, k < validB ? b[k * stride] : 0.0);
    };
    // A one-point transform is the point itself, and order 0 has no weights to use.
    if (n == 1) {
        data_[0] = point(0);
        return;
    }
    const int32_t half = n / 2;
    const OsiComplex* w = weights_.weights();
    // For example, n = 8 with zeros = 4 and both channels holding at least 4 points takes this
    // path.
    if (validA == half && validB == half) {
        // A block zero-padded to twice its length (block convolution): the
        // upper half is all zeros, so the first stage only copies and turns.
        for (int32_t k = 0; k < half; ++k) {
            const OsiComplex lower(a[k * stride], b[k * stride]);
            data_[k] = lower;
            data_[k + half] = lower * (inverse ? conj(w[k]) : w[k]);
        }
        fftKernelStagesAfterFirst(data_, order_, w, inverse);
        return;
    }
    for (int32_t k = 0; k < half; ++k) {
        const OsiComplex lower = point(k);
        const OsiComplex upper = point(k + half);
        data_[k] = lower + upper;
        // First decimation-in-frequency butterfly, with w[k] = W_N^k from the length-N set at
        // offset 0.
        data_[k + half] = (lower - upper) * (inverse ? conj(w[k]) : w[k]);
    }
    fftKernelStagesAfterFirst(data_, order_, w, inverse);
}

// Writes the bit-reversed array into two channels in natural order; points
// past the buffer's last frame are left out.
void OsiFourierTransform::store(MdlInterleavedBuffer* target, int32_t channelA, int32_t channelB,
                                double scale) const
{
    const int32_t validA = pointsInBuffer(target, channelA);
    const int32_t validB = pointsInBuffer(target, channelB);
    double* a = target->writeBuffer(channelA);
    double* b = target->writeBuffer(channelB);
    const int64_t stride = target->alignment();
    auto put = [&](int32_t point, const OsiComplex& value) {
        // Points past the target's frames are dropped; scaling happens on writing, so the array
        // itself stays unchanged.
        if (point < validA)
            a[point * stride] = value.re * scale;
        if (point < validB)
            b[point * stride] = value.im * scale;
    };
    const int32_t* swap = weights_.swapTable();
    // Only order 0 lacks a swap table, and its single point needs no reordering.
    if (!swap) {
        put(0, data_[0]);
        return;
    }
    // For n = 8, i = 1 gives j = 4: natural point 4 is at data_[1] and point 1 is at data_[4], so
    // both are written; the -1 entries stop each pair from being written twice.
    for (int32_t i = 0; i < size_; ++i) {
        const int32_t j = swap[i];
        if (j < 0)
            continue;
        put(j, data_[i]);
        if (j != i)
            put(i, data_[j]);
    }
}

MdlFourierTransform* OsiFourierTransform::fftFrom(const MdlInterleavedBuffer* source, int32_t channelA,
                                                  int32_t channelB, double scale, int32_t zeros)
{
    if (data_ && source) {
        load(source, channelA, channelB, zeros, false);
        // Reorders in place to natural order and applies the scale.
        fftKernelReorder(data_, order_, weights_.swapPairs(), scale);
    }
    return this;
}

void OsiFourierTransform::fftFromToBitReversed(const MdlInterleavedBuffer* source, int32_t channelA,
                                               int32_t channelB, int32_t zeros)
{
    // Leaves the spectrum bit-reversed and unscaled.
    if (data_ && source)
        load(source, channelA, channelB, zeros, false);
}

void OsiFourierTransform::fftToBitReversed()
{
    // Takes the array in natural order and leaves it bit-reversed, without scaling.
    if (data_)
        fftKernelStages(data_, order_, weights_.weights(), false);
}

void OsiFourierTransform::ifftFromBitReversed()
{
    // Inverse stages that start from bit-reversed order; no scale is applied here.
    if (data_)
        fftKernelStagesFromBitReversed(data_, order_, weights_.weights(), true);
}

MdlFourierTransform* OsiFourierTransform::fftTo(MdlInterleavedBuffer* target, int32_t channelA, int32_t channelB,
                                                double scale)
{
    if (data_ && target) {
        // store unscrambles through the swap table, so no separate reorder pass is needed.
        fftKernelStages(data_, order_, weights_.weights(), false);
        store(target, channelA, channelB, scale);
    }
    return this;
}

MdlFourierTransform* OsiFourierTransform::fft(MdlInterleavedBuffer* target, int32_t targetA, int32_t targetB,
                                              const MdlInterleavedBuffer* source, int32_t sourceA,
                                              int32_t sourceB, double scale)
{
    if (data_ && target && source) {
        // With zeros at 0, every point comes from the buffer as far as it reaches.
        load(source, sourceA, sourceB, 0, false);
        store(target, targetA, targetB, scale);
    }
    return this;
}

MdlFourierTransform* OsiFourierTransform::fft(double scale)
{
    inPlace(scale, false);
    return this;
}

MdlFourierTransform* OsiFourierTransform::ifftFrom(const MdlInterleavedBuffer* source, int32_t channelA,
                                                   int32_t channelB, double scale, int32_t zeros)
{
    if (data_ && source) {
        load(source, channelA, channelB, zeros, true);
        fftKernelReorder(data_, order_, weights_.swapPairs(), scale);
    }
    return this;
}

MdlFourierTransform* OsiFourierTransform::ifftTo(MdlInterleavedBuffer* target, int32_t channelA, int32_t channelB,
                                                 double scale)
{
    if (data_ && target) {
        fftKernelStages(data_, order_, weights_.weights(), true);
        store(target, channelA, channelB, scale);
    }
    return this;
}

MdlFourierTransform* OsiFourierTransform::ifft(double scale)
{
    inPlace(scale, true);
    return this;
}

MdlFourierTransform* OsiFourierTransform::conjugate()
{
    for (int32_t i = 0; i < size_; ++i)
        data_[i].im = -data_[i].im;
    return this;
}

MdlFourierTransform* OsiFourierTransform::ifft(MdlInterleavedBuffer* target, int32_t targetA, int32_t targetB,
                                               const MdlInterleavedBuffer* source, int32_t sourceA,
                                               int32_t sourceB, double scale)
{
    if (data_ && target && source) {
        load(source, sourceA, sourceB, 0, true);
        store(target, targetA, targetB, scale);
    }
    return this;
}
