/*
 * Two-channel spectrum analysis. Each process() call takes one frame of 2^order samples from two
 * channels of an interleaved buffer, clamps them to -1..1, weights them by an optional shared
 * window and transforms them with OsiFourierTransform. The results go into an
 * OsiSpectrumAnalyserBuffer: the latest and averaged power spectra and the averaged cross
 * spectrum, plus, when switched on, peak-held spectra, auto and cross correlations and amplitude
 * histograms. Averages are running means, or, with exponential averaging on, use a weight that
 * freezes once averagePeriod_ frames are in. Another buffer mirrors the results through copy(),
 * and process() refuses frames while valid_ is false, which order() leaves true only when the
 * arrays and both transforms match the frame size.
 */
#include "dspganalyser.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <cstring>
#include <new>

namespace {

// Name the results carry while no window weights the samples.
constexpr const char* RectangularName = "rectangular";

// Returns a value-initialised (zeroed) array, or null when memory runs out, because std::nothrow
// turns the failure into a null result instead of an exception.
template <class T>
T* allocateCleared(int32_t count)
{
    return new (std::nothrow) T[count]();
}

template <class T>
void freeArray(T*& array)
{
    delete[] array;
    array = nullptr;
}

template <class T>
void clearArray(T* array, int32_t count)
{
    if (array)
        std::fill_n(array, count, T());
}

// Copies when both sides exist; a buffer copied onto itself is left alone.
template <class T>
void copyArray(T* target, const T* source, int32_t count)
{
    if (target && source && target != source)
        std::memcpy(target, source, sizeof(T) * static_cast<size_t>(count));
}

// The spectra of the two real signals x and y packed as x + iy into one
// transform Z of n points, at a bin between 0 and n/2 exclusive:
// X = (Z_k + conj(Z_(n-k))) / 2, Y = (Z_k - conj(Z_(n-k))) / 2i.
void separate(const OsiComplex* z, int32_t n, int32_t k, OsiComplex& x, OsiComplex& y)
{
    const OsiComplex& zk = z[k];
    const OsiComplex& zn = z[n - k];
    // Component form of the two formulas: with Z_k = (a, b) and Z_(n-k) = (c, d), X = ((a+c)/2,
    // (b-d)/2) and Y = ((b+d)/2, (c-a)/2).
    x = {0.5 * (zk.re + zn.re), 0.5 * (zk.im - zn.im)};
    y = {0.5 * (zk.im + zn.im), 0.5 * (zn.re - zk.re)};
}

} // namespace

// ---------------------------------------------------------------------------
// Result buffer

OsiSpectrumAnalyserBuffer::OsiSpectrumAnalyserBuffer(int32_t order, bool pdf, bool cor)
{
    initialise(order, pdf, cor);
}

OsiSpectrumAnalyserBuffer::~OsiSpectrumAnalyserBuffer()
{
    freeArrays();
}

// Gives the run of histogram bins one sample fills: the frame's 2^order amplitude bins spread over
// the converter's 2^bits levels, 1 << (order - bits). Order 12 gives a run of 1 with 12-bit data
// and 16 with 8-bit data.
int32_t OsiSpectrumAnalyserBuffer::pdfWidth(int32_t order, int32_t bits)
{
    if (order <= bits)
        return 1;
    // A converter of no more resolution than that has one level for all of
    // the frame's bins.
    if (bits <= 0)
        return int32_t{1} << std::clamp(order, 0, 30);
    return int32_t{1} << (order - bits);
}

bool OsiSpectrumAnalyserBuffer::initialise(int32_t order, bool pdf, bool cor)
{
    if (!validOrder(order))
        return false;
    if (order != order_) {
        // order() re-creates every group for the new switches at once.
        pdfEnabled_ = pdf;
        corEnabled_ = cor;
        this->order(order);
    } else {
        pdfEnable(pdf);
        corEnable(cor);
    }
    // Arrays that could not be allocated leave the buffer invalid, and a
    // switch whose arrays could not be allocated stays off.
    return valid_ && pdfEnabled_ == pdf && corEnabled_ == cor;
}

// A null name is stored as empty. Here and in the setters below the flag is raised only on a real
// change, so equal repeated calls do not make copy() send the settings again.
void OsiSpectrumAnalyserBuffer::windowName(const char* name)
{
    const char* text = name ? name : "";
    if (std::strcmp(windowName_.c_str(), text) != 0) {
        windowName_ = text;
        propertiesChanged_ = true;
    }
}

void OsiSpectrumAnalyserBuffer::windowMultiplier(double multiplier)
{
    if (multiplier != windowMultiplier_) {
        windowMultiplier_ = multiplier;
        propertiesChanged_ = true;
    }
}

void OsiSpectrumAnalyserBuffer::peakHoldPeriod(int32_t frames)
{
    if (frames != peakHoldPeriod_) {
        peakHoldPeriod_ = frames;
        propertiesChanged_ = true;
    }
}

void OsiSpectrumAnalyserBuffer::averagePeriod(int32_t frames)
{
    if (frames != averagePeriod_) {
        averagePeriod_ = frames;
        propertiesChanged_ = true;
    }
}

void OsiSpectrumAnalyserBuffer::adcResolution(int32_t bits)
{
    if (bits != adcResolution_) {
        adcResolution_ = bits;
        propertiesChanged_ = true;
    }
}

// Returns false when the switch already has that state. Otherwise it returns true only if the
// arrays for the new state could be built, since createPdf turns the switch back off on failure.
bool OsiSpectrumAnalyserBuffer::pdfEnable(bool on)
{
    if (on == pdfEnabled_)
        return false;
    pdfEnabled_ = on;
    createPdf();
    return pdfEnabled_ == on;
}

bool OsiSpectrumAnalyserBuffer::corEnable(bool on)
{
    if (on == corEnabled_)
        return false;
    corEnabled_ = on;
    createCorrelation();
    return corEnabled_ == on;
}

// Exponential averaging owns no arrays, so switching it only flags the change.
bool OsiSpectrumAnalyserBuffer::expAvgEnable(bool on)
{
    if (on == expAvgEnabled_)
        return false;
    expAvgEnabled_ = on;
    propertiesChanged_ = true;
    return true;
}

bool OsiSpectrumAnalyserBuffer::peakPsdEnable(bool on)
{
    if (on == peakPsdEnabled_)
        return false;
    peakPsdEnabled_ = on;
    createPeakPsd();
    return peakPsdEnabled_ == on;
}

// A repeated order is refused, so the current results are kept, while a new order rebuilds every
// array. Order 10 gives sizeSmall_ 512 and sizeLarge_ 1024.
bool OsiSpectrumAnalyserBuffer::order(int32_t order)
{
    if (!validOrder(order) || order == order_)
        return false;
    order_ = order;
    sizeSmall_ = int32_t{1} << (order - 1);
    sizeLarge_ = int32_t{1} << order;
    createArrays();
    return true;
}

void OsiSpectrumAnalyserBuffer::freeArrays()
{
    freeArray(ipsdA_);
    freeArray(ipsdB_);
    freeArray(itimeA_);
    freeArray(itimeB_);
    freeArray(psdA_);
    freeArray(psdB_);
    freeArray(csdAB_);
    freeArray(acorA_);
    freeArray(acorB_);
    freeArray(ccorAB_);
    freeArray(pdfA_);
    freeArray(pdfB_);
    freeArray(peakPsdA_);
    freeArray(peakPsdB_);
    valid_ = false;
}

// Rebuilds in a fixed order. First come the core arrays, whose presence alone decides valid_, then
// the optional groups, each of which switches itself off on failure, and last the counters and
// time stamp, set back as in resetBuffers.
void OsiSpectrumAnalyserBuffer::createArrays()
{
    freeArrays();
    ipsdA_ = allocateCleared<double>(bins());
    ipsdB_ = allocateCleared<double>(bins());
    itimeA_ = allocateCleared<double>(points());
    itimeB_ = allocateCleared<double>(points());
    psdA_ = allocateCleared<double>(bins());
    psdB_ = allocateCleared<double>(bins());
    csdAB_ = allocateCleared<OsiComplex>(bins());
    valid_ = ipsdA_ && ipsdB_ && itimeA_ && itimeB_ && psdA_ && psdB_ && csdAB_;
    createCorrelation();
    createPdf();
    createPeakPsd();
    averageCount_ = 0;
    iterationCount_ = 0;
    timeStamp_ = -1.0;
}

void OsiSpectrumAnalyserBuffer::createCorrelation()
{
    freeArray(acorA_);
    freeArray(acorB_);
    freeArray(ccorAB_);
    // Nothing is built before an order has been set, whatever the switch says.
    if (!corEnabled_ || order_ == 0)
        return;
    acorA_ = allocateCleared<double>(bins());
    acorB_ = allocateCleared<double>(bins());
    ccorAB_ = allocateCleared<double>(points());
    // All three arrays or none, so the switch alone tells whether the group's arrays exist, which
    // iterate() and copy() rely on.
    if (!acorA_ || !acorB_ || !ccorAB_) {
        freeArray(acorA_);
        freeArray(acorB_);
        freeArray(ccorAB_);
        corEnabled_ = false;
    }
}

void OsiSpectrumAnalyserBuffer::createPdf()
{
    freeArray(pdfA_);
    freeArray(pdfB_);
    if (!pdfEnabled_ || order_ == 0)
        return;
    pdfA_ = allocateCleared<double>(points());
    pdfB_ = allocateCleared<double>(points());
    // Same all-or-none rule as the correlation group.
    if (!pdfA_ || !pdfB_) {
        freeArray(pdfA_);
        freeArray(pdfB_);
        pdfEnabled_ = false;
    }
}

void OsiSpectrumAnalyserBuffer::createPeakPsd()
{
    freeArray(peakPsdA_);
    freeArray(peakPsdB_);
    if (!peakPsdEnabled_ || order_ == 0)
        return;
    peakPsdA_ = allocateCleared<double>(bins());
    peakPsdB_ = allocateCleared<double>(bins());
    if (!peakPsdA_ || !peakPsdB_) {
        freeArray(peakPsdA_);
        freeArray(peakPsdB_);
        peakPsdEnabled_ = false;
    }
}

// Clears the results and counters but keeps sizes, switches and settings, so the next frame starts
// a new average.
void OsiSpectrumAnalyserBuffer::resetBuffers()
{
    clearArray(pdfA_, points());
    clearArray(pdfB_, points());
    clearArray(acorA_, bins());
    clearArray(acorB_, bins());
    clearArray(ccorAB_, points());
    clearArray(ipsdA_, bins());
    clearArray(ipsdB_, bins());
    clearArray(itimeA_, points());
    clearArray(itimeB_, points());
    clearArray(psdA_, bins());
    clearArray(psdB_, bins());
    clearArray(csdAB_, bins());
    averageCount_ = 0;
    iterationCount_ = 0;
    timeStamp_ = -1.0;
    resetPeakPsd();
}

void OsiSpectrumAnalyserBuffer::resetPeakPsd()
{
    clearArray(peakPsdA_, bins());
    clearArray(peakPsdB_, bins());
}

// Brings this buffer's layout in line with source, then copies arrays and settings in separate
// steps, and returns whether arrays were copied.
bool OsiSpectrumAnalyserBuffer::copy(const MdlSpectrumAnalyserBuffer* source)
{
    if (!source || !source->isValid())
        return false;

    // Read before order(), which sets timeStamp_ to -1.0 when it rebuilds the arrays.
    const double ownTimeStamp = timeStamp_;
    bool changed = order(source->order());
    // In each ||, the call comes before changed, so every switch is applied even once changed is
    // already true.
    changed = pdfEnable(source->pdfEnabled()) || changed;
    changed = corEnable(source->corEnabled()) || changed;
    changed = peakPsdEnable(source->peakPsdEnabled()) || changed;

    // Arrays are copied only between buffers of the same frame size.
    bool copied = false;
    // Arrays built fresh by a layout change are zeroed, so they are filled even when the stamp
    // matches. Otherwise an equal stamp means this buffer already holds that frame.
    if (valid_ && order_ == source->order() && (source->timeStamp() != ownTimeStamp || changed)) {
        copyArray(ipsdA_, source->readIpsdA(), bins());
        copyArray(ipsdB_, source->readIpsdB(), bins());
        copyArray(itimeA_, source->readItimeA(), points());
        copyArray(itimeB_, source->readItimeB(), points());
        copyArray(psdA_, source->readPsdA(), bins());
        copyArray(psdB_, source->readPsdB(), bins());
        copyArray(csdAB_, source->readCsdAB(), bins());
        if (pdfEnabled_) {
            copyArray(pdfA_, source->readPdfA(), points());
            copyArray(pdfB_, source->readPdfB(), points());
        }
        if (corEnabled_) {
            copyArray(acorA_, source->readAcorA(), bins());
            copyArray(acorB_, source->readAcorB(), bins());
            copyArray(ccorAB_, source->readCcorAB(), points());
        }
        if (peakPsdEnabled_) {
            copyArray(peakPsdA_, source->readPeakPsdA(), bins());
            copyArray(peakPsdB_, source->readPeakPsdB(), bins());
        }
        timeStamp_ = source->timeStamp();
        averageCount_ = source->averageCount();
        iterationCount_ = source->iterationCount();
        copied = true;
    }

    // Either this buffer's setters or the source raising its flag brings all settings across. The
    // fields are written directly, so the flag is not raised again here, and the source is told
    // its change was taken.
    if (propertiesChanged_ || source->havePropertiesChanged()) {
        propertiesChanged_ = false;
        adcResolution_ = source->adcResolution();
        peakHoldPeriod_ = source->peakHoldPeriod();
        averagePeriod_ = source->averagePeriod();
        expAvgEnabled_ = source->expAvgEnabled();
        windowMultiplier_ = source->windowMultiplier();
        windowName_ = source->windowName();
        source->acknowledgePropertiesChanged();
    }
    return copied;
}

// ---------------------------------------------------------------------------
// Analyser

OsiSpectrumAnalyser::OsiSpectrumAnalyser(int32_t order, bool pdf, bool cor, int32_t bits)
{
    initialise(order, pdf, cor, bits);
}

OsiSpectrumAnalyser::~OsiSpectrumAnalyser()
{
    releaseWindow();
    releaseTransforms();
}

// Clears the averaging weights and the peak-hold counter. order() returns false for an order that
// is already set, and then the buffer's arrays and the transforms are kept as they are.
bool OsiSpectrumAnalyser::initialise(int32_t order, bool pdf, bool cor, int32_t bits)
{
    if (!OsiSpectrumAnalyserBuffer::validOrder(order))
        return false;
    pdfWeight_ = 0.0;
    newWeight_ = 0.0;
    oldWeight_ = 0.0;
    pdfWidth_ = 0;
    peakHoldCounter_ = 0;
    this->order(order);
    pdfEnable(pdf);
    corEnable(cor);
    adcResolution(bits);
    // Arrays and transforms that could not be allocated leave the analyser
    // unusable, and a switch that could not be turned on stays off.
    return valid_ && pdfEnabled() == pdf && corEnabled() == cor;
}

// A refused or repeated order leaves the transforms, window and histogram run untouched. A held
// window is re-initialised at the new order without flagging the settings.
bool OsiSpectrumAnalyser::order(int32_t order)
{
    if (!buffer_.order(order))
        return false;
    createTransforms();
    if (window_)
        checkWindow(false);
    // The histogram run must follow the frame size, or a smaller frame would
    // be written past its bins.
    pdfWidth_ = OsiSpectrumAnalyserBuffer::pdfWidth(order, buffer_.adcResolution_);
    return true;
}

// The buffer flags the change, and the run is worked out from the current order: order 10 with 16
// bits gives 1.
void OsiSpectrumAnalyser::adcResolution(int32_t bits)
{
    buffer_.adcResolution(bits);
    pdfWidth_ = OsiSpectrumAnalyserBuffer::pdfWidth(buffer_.order_, bits);
}

// A transform whose order is refused or that runs short of memory is left empty, so comparing both
// sizes with sizeLarge_ catches either failure. valid_ also needs the buffer's core arrays.
void OsiSpectrumAnalyser::createTransforms()
{
    releaseTransforms();
    transformA_ = new (std::nothrow) OsiFourierTransform(buffer_.order_);
    transformB_ = new (std::nothrow) OsiFourierTransform(buffer_.order_);
    valid_ = buffer_.valid_ && transformA_ && transformB_ && transformA_->size() == buffer_.sizeLarge_ &&
             transformB_->size() == buffer_.sizeLarge_;
}

// A transform is destroyed only when unlock() returns true. Either way the pointer is dropped, and
// the analyser stays unusable until createTransforms runs.
void OsiSpectrumAnalyser::releaseTransforms()
{
    for (OsiFourierTransform** transform : {&transformA_, &transformB_}) {
        if (*transform && (*transform)->unlock())
            (*transform)->destroy();
        *transform = nullptr;
    }
    valid_ = false;
}

// No window means rectangular weighting with multiplier 1.0. A new window is locked before it is
// kept, and it is released again, with the name set back to rectangular, if it cannot serve the
// current order.
void OsiSpectrumAnalyser::windowFunction(MdlWindowFunction* window)
{
    if (window == window_)
        return;
    releaseWindow();
    if (!window) {
        buffer_.windowMultiplier(1.0);
        buffer_.windowName(RectangularName);
        return;
    }
    window->lock();
    window_ = window;
    checkWindow(true);
    if (windowValid_) {
        buffer_.windowName(window->windowName());
    } else {
        // A window that cannot serve this order is not kept.
        releaseWindow();
        buffer_.windowName(RectangularName);
    }
}

void OsiSpectrumAnalyser::checkWindow(bool notify)
{
    window_->initialise(buffer_.order_);
    const double meanSquare = window_->meanSquare();
    windowValid_ = window_->valid(buffer_.order_) && window_->data() && meanSquare >= MinimumWindowMeanSquare &&
                   meanSquare <= MaximumWindowMeanSquare;
    const double multiplier = windowValid_ ? 1.0 / meanSquare : 1.0;
    if (notify)
        buffer_.windowMultiplier(multiplier);
    else
        buffer_.windowMultiplier_ = multiplier;
}

// Drops the hold taken with lock(), and destroys the window only when unlock() returns true.
void OsiSpectrumAnalyser::releaseWindow()
{
    if (window_ && window_->unlock())
        window_->destroy();
    window_ = nullptr;
    windowValid_ = false;
}

const double* OsiSpectrumAnalyser::windowTable() const
{
    // The window is shared with its creator: it is used only while its table
    // still has the analyser's order.
    if (!windowValid_ || !window_ || !window_->valid(buffer_.order_))
        return nullptr;
    return window_->data();
}

// The frame is refused when a channel or the offset is out of range, or when fewer than sizeLarge_
// frames remain after offset. With size 1500, offset 600 and sizeLarge_ 1024, only 900 frames
// remain, so the result is Missing.
OsiSpectrumAnalyser::FrameRead OsiSpectrumAnalyser::readTimeData(const MdlInterleavedBuffer* frames,
                                                                 int32_t channelA, int32_t channelB,
                                                                 int32_t offset)
{
    if (!frames || offset < 0 || channelA < 0 || channelB < 0 || channelA >= frames->channels() ||
        channelB >= frames->channels() || frames->size() - offset < buffer_.sizeLarge_)
        return FrameRead::Missing;
    const double* a = frames->readBuffer(channelA);
    const double* b = frames->readBuffer(channelB);
    if (!a || !b)
        return FrameRead::Missing;

    // Sample i of a channel sits alignment() values after sample i-1 in its read buffer: alignment
    // 2 and offset 100 start at index 200, then 202, and so on.
    const size_t stride = static_cast<size_t>(frames->alignment());
    const size_t start = static_cast<size_t>(offset) * stride;
    // A NaN compares false both ways, so it is not counted as clipped, and std::clamp passes it
    // through unchanged.
    const auto outside = [](double value) { return value < -1.0 || value > 1.0; };
    bool clipped = false;
    // This pass only looks for clipping and stops at the first value outside -1..1, so a rejected
    // frame costs no writes.
    for (int32_t i = 0; i < buffer_.sizeLarge_ && !clipped; ++i) {
        const size_t at = start + static_cast<size_t>(i) * stride;
        clipped = outside(a[at]) || outside(b[at]);
    }
    // A refused frame leaves the time data of the last analysed one.
    if (clipped && rejectSaturatedData_)
        return FrameRead::Clipped;
    // Accepted frames are clamped, so a clipped frame that is analysed anyway holds ±1.0 at its
    // peaks.
    for (int32_t i = 0; i < buffer_.sizeLarge_; ++i) {
        const size_t at = start + static_cast<size_t>(i) * stride;
        buffer_.itimeA_[i] = std::clamp(a[at], -1.0, 1.0);
        buffer_.itimeB_[i] = std::clamp(b[at], -1.0, 1.0);
    }
    return clipped ? FrameRead::Clipped : FrameRead::Read;
}

bool OsiSpectrumAnalyser::process(const MdlInterleavedBuffer* frames, int32_t channelA, int32_t channelB,
                                  int32_t offset, double timeStamp)
{
    if (!valid_)
        return false;
    switch (readTimeData(frames, channelA, channelB, offset)) {
    case FrameRead::Missing:
        // No new frame: the last one is not analysed again.
        return false;
    // With rejection off, the clamped frame goes on to be analysed.
    case FrameRead::Clipped:
        if (rejectSaturatedData_)
            return false;
        break;
    case FrameRead::Read:
        break;
    }
    // The stamp is set only for a frame that is analysed, so a refused frame leaves it, and copy()
    // finds nothing new to send.
    buffer_.timeStamp_ = timeStamp;
    iterate();
    return true;
}

void OsiSpectrumAnalyser::iterate()
{
    OsiSpectrumAnalyserBuffer& b = buffer_;
    // As a running mean, the newest frame weighs 1/(count+1): after 3 frames it gets 0.25 and the
    // held average 0.75. With exponential averaging the count stops at averagePeriod_, so the
    // weights then stay at 1/(period+1) and period/(period+1), for example 0.1 and 0.9 for period
    // 9.
    if (!b.expAvgEnabled_ || b.averageCount_ <= b.averagePeriod_) {
        newWeight_ = 1.0 / (b.averageCount_ + 1.0);
        oldWeight_ = 1.0 - newWeight_;
    }
    // The check comes before the counter moves, so with a period of 3 the fifth frame clears the
    // peaks and each hold spans four frames. A period below 1 never clears them.
    if (b.peakHoldPeriod_ >= 1 && peakHoldCounter_ > b.peakHoldPeriod_) {
        resetPeakPsd();
        peakHoldCounter_ = 0;
    }
    // The histogram goes first, while averageCount_ still counts only the frames before this one.
    if (b.pdfEnabled_)
        iteratePdfBuffers();
    if (b.corEnabled_)
        iterateCorrelationAndSpectrumBuffers();
    else
        iterateSpectrumBuffers();
    ++b.iterationCount_;
    // averageCount_ grows with every frame under running-mean averaging but halts at
    // averagePeriod_ under exponential averaging, which is what freezes the weights above.
    // iterationCount_ counts every analysed frame.
    if (!b.expAvgEnabled_ || b.averageCount_ < b.averagePeriod_)
        ++b.averageCount_;
    // Held until reset, the counter would run on for ever: it stops at the
    // largest count rather than wrap.
    if (peakHoldCounter_ < INT32_MAX)
        ++peakHoldCounter_;
}

// Overwrites the instantaneous spectra and folds the same values into the averaged ones with the
// weights set in iterate(). The cross spectrum is conj(a)·b, and at real bins only its real part
// is averaged, so the imaginary part keeps its cleared value. Peaks are kept only when both peak
// arrays exist.
void OsiSpectrumAnalyser::enterSpectra(int32_t bin, const OsiComplex& a, const OsiComplex& b, bool realBin)
{
    OsiSpectrumAnalyserBuffer& r = buffer_;
    const double powerA = norm(a);
    const double powerB = norm(b);
    r.ipsdA_[bin] = powerA;
    r.ipsdB_[bin] = powerB;
    average(r.psdA_[bin], powerA);
    average(r.psdB_[bin], powerB);
    if (realBin) {
        average(r.csdAB_[bin].re, a.re * b.re);
    } else {
        const OsiComplex cross = conj(a) * b;
        average(r.csdAB_[bin].re, cross.re);
        average(r.csdAB_[bin].im, cross.im);
    }
    if (r.peakPsdA_ && r.peakPsdB_) {
        r.peakPsdA_[bin] = std::max(r.peakPsdA_[bin], powerA);
        r.peakPsdB_[bin] = std::max(r.peakPsdB_[bin], powerB);
    }
}

// One complex transform serves both channels: A goes into the real part and B into the imaginary
// part, and separate() splits the result.
void OsiSpectrumAnalyser::iterateSpectrumBuffers()
{
    const int32_t n = buffer_.sizeLarge_;
    const int32_t m = buffer_.sizeSmall_;
    const double* window = windowTable();
    OsiComplex* z = transformA_->writeArray();
    for (int32_t i = 0; i < n; ++i) {
        const double w = window ? window[i] : 1.0;
        z[i] = {buffer_.itimeA_[i] * w, buffer_.itimeB_[i] * w};
    }
    transformA_->fft(1.0);

    // Bins 0 and M of a real signal's spectrum are real, so Z_k splits directly into X_k = Re Z_k
    // and Y_k = Im Z_k. separate() is not used here, since at bin 0 it would read Z_N, one past
    // the array.
    for (int32_t k : {0, m})
        enterSpectra(k, {z[k].re, 0.0}, {z[k].im, 0.0}, true);
    for (int32_t k = 1; k < m; ++k) {
        OsiComplex a;
        OsiComplex b;
        separate(z, n, k, a, b);
        enterSpectra(k, a, b, false);
    }
}

// Works like iterateSpectrumBuffers, but each channel gets its own transform. Their spectra are
// rewritten in place into correlation spectra and transformed back, so transformB_ is used only
// here.
void OsiSpectrumAnalyser::iterateCorrelationAndSpectrumBuffers()
{
    OsiSpectrumAnalyserBuffer& r = buffer_;
    const int32_t n = r.sizeLarge_;
    const int32_t m = r.sizeSmall_;
    const double* window = windowTable();

    // Real part: the whole frame; imaginary part: its first half followed by
    // zeros, so the products below give linear correlations up to lag M.
    OsiComplex* za = transformA_->writeArray();
    OsiComplex* zb = transformB_->writeArray();
    for (int32_t i = 0; i < n; ++i) {
        const double w = window ? window[i] : 1.0;
        const double a = r.itimeA_[i] * w;
        const double b = r.itimeB_[i] * w;
        za[i] = {a, i < m ? a : 0.0};
        zb[i] = {b, i < m ? b : 0.0};
    }
    transformA_->fft(1.0);
    transformB_->fft(1.0);

    // Bins 0 and M: every spectrum is real, and so are the four products.
    for (int32_t k : {0, m}) {
        const double xa = za[k].re;
        const double ya = za[k].im;
        const double xb = zb[k].re;
        const double yb = zb[k].im;
        enterSpectra(k, {xa, 0.0}, {xb, 0.0}, true);
        za[k] = {xa * ya, xb * yb};
        zb[k] = {xb * ya, xa * yb};
    }
    // Each pass reads Z_k and Z_(N-k) through separate() before writing them, and later passes
    // read only entries strictly between k and N-k. The in-place rewrite therefore never reads an
    // entry it has already overwritten.
    for (int32_t k = 1; k < m; ++k) {
        OsiComplex xa;
        OsiComplex ya;
        OsiComplex xb;
        OsiComplex yb;
        separate(za, n, k, xa, ya);
        separate(zb, n, k, xb, yb);
        enterSpectra(k, xa, xb, false);
        // Entry k takes P + iQ and entry N - k conj(P) + i conj(Q), so that
        // the inverse transform returns P's correlation in the real part and
        // Q's in the imaginary part.
        const OsiComplex i{0.0, 1.0};
        // P and Q correlate each full channel with its own zero-padded first half; rr correlates B
        // with A's first half, and s correlates A with B's first half.
        const OsiComplex p = xa * conj(ya);
        const OsiComplex q = xb * conj(yb);
        const OsiComplex rr = xb * conj(ya);
        const OsiComplex s = xa * conj(yb);
        za[k] = p + i * q;
        za[n - k] = conj(p) + i * conj(q);
        zb[k] = rr + i * s;
        zb[n - k] = conj(rr) + i * conj(s);
    }
    transformA_->ifft(1.0);
    transformB_->ifft(1.0);

    const OsiComplex* u = za;
    const OsiComplex* v = zb;
    // Entry j, for lags 0 to M, is proportional to the sum over i < M of a[i]·a[i + j] of the
    // windowed samples, with no wrap-around, since i + j stays below N.
    for (int32_t j = 0; j <= m; ++j) {
        average(r.acorA_[j], u[j].re);
        average(r.acorB_[j], u[j].im);
    }
    // ccorAB_ is indexed by M + L for lags L from -M to M-1. Entry M + L holds the sum over i < M
    // of a[i]·b[i+L] for L ≥ 0 (from rr) and of b[i]·a[i-L] for L < 0 (from s). Lag 0 is taken
    // from s, which at that lag equals rr.
    average(r.ccorAB_[m], v[0].im);
    for (int32_t j = 1; j <= m; ++j)
        average(r.ccorAB_[m - j], v[j].im);
    for (int32_t j = 1; j < m; ++j)
        average(r.ccorAB_[m + j], v[j].re);
}

void OsiSpectrumAnalyser::iteratePdfBuffers()
{
    OsiSpectrumAnalyserBuffer& r = buffer_;
    const int32_t n = r.sizeLarge_;
    const int32_t w = std::clamp(pdfWidth_, 1, n);
    double increment = 1.0 / n;
    // From the second frame on, new counts get 1/count, and then everything, old and new, is
    // scaled by oldWeight_ = count/(count+1). New counts thus end at 1/(n·(count+1)) and the
    // histogram stays a mean. With count 1, old counts halve and new ones get 1/(2n); under
    // exponential averaging pdfWeight_ freezes along with the count.
    if (r.averageCount_ != 0) {
        if (!r.expAvgEnabled_ || r.averageCount_ <= r.averagePeriod_)
            pdfWeight_ = 1.0 / r.averageCount_;
        increment *= pdfWeight_;
    }

    // The amplitude range -1.0 .. +1.0 maps onto bins 0 .. N - 1; a run of w
    // bins that would pass the last bin is moved back inside.
    const double scale = 0.5 * (n - 1);
    const double lastFirst = n - w;
    auto enter = [&](double* pdf, double sample) {
        double position = (sample + 1.0) * scale;
        if (!(position >= 0.0)) // also a sample that is not a number
            position = 0.0;
        position = std::min(position, lastFirst);
        double* run = pdf + std::lround(position);
        for (int32_t k = 0; k < w; ++k)
            run[k] += increment;
    };
    for (int32_t i = 0; i < n; ++i) {
        enter(r.pdfA_, r.itimeA_[i]);
        enter(r.pdfB_, r.itimeB_[i]);
    }

    // Applied after the new counts are in, which is why the increment carries 1/count rather than
    // 1/(count+1). Before averaging, each frame adds n samples × w bins × 1/n, that is w in all.
    if (r.averageCount_ != 0) {
        for (int32_t k = 0; k < n; ++k) {
            r.pdfA_[k] *= oldWeight_;
            r.pdfB_[k] *= oldWeight_;
        }
    }
}
