/*
 * Computes power spectra and peak and mean power for the channels of a ring of interleaved
 * samples. initialise sizes every result array from the order, the channel count and the mid/side
 * maps, and must succeed before process does anything. process feeds channels two at a time to
 * calculatePair, mapped pairs first. calculatePair packs each pair into one complex transform and
 * separates the two spectra per bin. The accessors read the arrays process filled, and a window
 * accepted by checkWindow shapes every pair's samples.
 */
#include "dspanalyser.h"

#include <algorithm>
#include <cmath>
#include <new>

OsiQuimerSpectrumAnalyser::~OsiQuimerSpectrumAnalyser()
{
    releaseWindow();
}

// Order 10 gives N = 1024 frames per transform and 513 bins per spectrum. Each array holds bins
// for every channel or map. On any failure the arrays are released, and process refuses to run
// until a later call succeeds.
bool OsiQuimerSpectrumAnalyser::initialise(int32_t order, int32_t channels, const int32_t* midSideMaps,
                                           int32_t numberOfMaps, int32_t measureLength)
{
    // The transform has no tables outside these orders.
    if (order < 1 || order > OsiFourierTransform::MaximumOrder) {
        releaseArrays();
        return false;
    }
    // Sizes and window are recomputed only when the order changes. A window that fails the new
    // order stays held, but windowValid_ keeps calculatePair from using it.
    if (order != order_) {
        order_ = order;
        sizeSmall_ = 1 << (order - 1);
        sizeLarge_ = 1 << order;
        if (window_)
            checkWindow();
    }

    const int32_t channelCount = std::max(channels, 0);
    // Maps are kept all or none: 3 maps on 5 channels exceed 5 / 2 = 2, so no map is kept, and a
    // null list or a count of zero or less keeps none either. The indices are not range checked
    // here; mapFits does that on each process.
    const bool mapsFit = midSideMaps && numberOfMaps > 0 && numberOfMaps <= channelCount / 2;
    const int32_t maps = mapsFit ? numberOfMaps : 0;
    try {
        const size_t channelBins = static_cast<size_t>(channelCount) * bins();
        const size_t mapBins = static_cast<size_t>(maps) * bins();
        // assign may move the storage, so spectrum pointers handed out before this call do not
        // survive it.
        channelSpectra_.assign(channelBins, 0.0);
        midSpectra_.assign(mapBins, 0.0);
        sideSpectra_.assign(mapBins, 0.0);
        channelPeakMean_.assign(2 * static_cast<size_t>(channelCount), 0.0);
        midPeakMean_.assign(2 * static_cast<size_t>(maps), 0.0);
        sidePeakMean_.assign(2 * static_cast<size_t>(maps), 0.0);
        calculated_.assign(channelCount, 0);
        if (mapsFit)
            midSideMaps_.assign(midSideMaps, midSideMaps + 2 * static_cast<size_t>(maps));
        else
            midSideMaps_.clear();
    } catch (const std::bad_alloc&) {
        releaseArrays();
        return false;
    }
    if (!transform_.initialise(order_)) {
        releaseArrays();
        return false;
    }
    // The counts are set only after every allocation succeeded, so the accessors never index past
    // an array.
    numberOfChannels_ = channelCount;
    numberOfMidSideMaps_ = maps;
    measureLength_ = measureLength;
    return true;
}

// Frees the storage as well as emptying it. The zero counts make every accessor answer null or
// leave its outputs alone.
void OsiQuimerSpectrumAnalyser::releaseArrays()
{
    for (std::vector<double>* array : {&channelSpectra_, &midSpectra_, &sideSpectra_, &channelPeakMean_,
                                       &midPeakMean_, &sidePeakMean_}) {
        array->clear();
        array->shrink_to_fit();
    }
    calculated_.clear();
    calculated_.shrink_to_fit();
    midSideMaps_.clear();
    midSideMaps_.shrink_to_fit();
    numberOfChannels_ = 0;
    numberOfMidSideMaps_ = 0;
}

void OsiQuimerSpectrumAnalyser::windowFunction(MdlWindowFunction* window)
{
    // Releasing first would drop the analyser's reference before taking a new one, and if that was
    // the last reference it would destroy the window.
    if (window == window_)
        return;
    releaseWindow();
    if (!window)
        return;
    // The analyser holds its own reference, which releaseWindow gives back.
    window->lock();
    window_ = window;
    checkWindow();
    // A window that cannot serve this order is not kept: the analysis runs
    // rectangular, exactly as without one.
    if (!windowValid_)
        releaseWindow();
}

void OsiQuimerSpectrumAnalyser::checkWindow()
{
    window_->initialise(order_);
    const double meanSquare = window_->meanSquare();
    windowValid_ = window_->valid(order_) && window_->data() && meanSquare >= MinimumWindowMeanSquare &&
                   meanSquare <= MaximumWindowMeanSquare;
    // A mean square of 0.5 gives a multiplier of 2.0. The spectra are not scaled by it; it is only
    // reported through windowMultiplier().
    windowMultiplier_ = windowValid_ ? 1.0 / meanSquare : 1.0;
}

void OsiQuimerSpectrumAnalyser::releaseWindow()
{
    // unlock answering true means the last reference went, so the window is destroyed.
    if (window_ && window_->unlock())
        window_->destroy();
    window_ = nullptr;
    windowValid_ = false;
    windowMultiplier_ = 1.0;
}

bool OsiQuimerSpectrumAnalyser::mapFits(int32_t map) const
{
    // The caller keeps map below numberOfMidSideMaps_. The indices themselves come unchecked from
    // initialise.
    const int32_t first = midSideMaps_[2 * map];
    const int32_t second = midSideMaps_[2 * map + 1];
    return first >= 0 && first < numberOfChannels_ && second >= 0 && second < numberOfChannels_;
}

bool OsiQuimerSpectrumAnalyser::process(const MdlInterleavedBuffer* buffer, const int32_t* channelMap,
                                        int32_t& frame)
{
    // A ring of less than one frame is refused so the modulo below never divides by zero. An
    // analyser without arrays, or a buffer without storage, is refused too.
    if (!buffer || !channelMap || channelSpectra_.empty() || buffer->size() < 1 || !buffer->readBuffer(0))
        return false;
    // Every analyser channel must name a channel the buffer has: the map
    // comes from the caller and is used as an offset into the storage.
    for (int32_t c = 0; c < numberOfChannels_; ++c) {
        if (channelMap[c] < 0 || channelMap[c] >= buffer->channels())
            return false;
    }
    std::fill(calculated_.begin(), calculated_.end(), 0);

    // Every pair is analysed over the same frames of the ring.
    const int32_t ringSize = buffer->size();
    // Brings any frame into the ring. On a 100-frame ring, frame -3 gives -3 % 100 = -3 and then
    // 97; frame 250 gives 50.
    const int32_t start = (frame % ringSize + ringSize) % ringSize;
    int32_t next = start;
    for (int32_t m = 0; m < numberOfMidSideMaps_; ++m) {
        // A pair naming a channel the analyser does not have is left out.
        if (!mapFits(m))
            continue;
        const int32_t first = midSideMaps_[2 * m];
        const int32_t second = midSideMaps_[2 * m + 1];
        // A channel named by two maps is calculated twice and keeps the later results.
        next = calculatePair(buffer, channelMap[first], channelMap[second], start, {first, second, m});
        calculated_[first] = 1;
        calculated_[second] = 1;
    }

    // The remaining channels two at a time; a last one alone is paired with
    // itself.
    int32_t waiting = -1;
    // With 5 channels and map {1, 3}, channels 0, 2 and 4 remain: they give pair (0, 2), then 4
    // paired with itself.
    for (int32_t c = 0; c < numberOfChannels_; ++c) {
        if (calculated_[c])
            continue;
        if (waiting < 0) {
            waiting = c;
            continue;
        }
        next = calculatePair(buffer, channelMap[waiting], channelMap[c], start, {waiting, c, -1});
        calculated_[waiting] = 1;
        calculated_[c] = 1;
        waiting = -1;
    }
    if (waiting >= 0) {
        // With a and b the same signal, the separation gives both halves the same spectrum, so the
        // lone channel's results come out right.
        next = calculatePair(buffer, channelMap[waiting], channelMap[waiting], start, {waiting, waiting, -1});
        calculated_[waiting] = 1;
    }
    // Each pair read the same N frames, so next is (start + N) mod ring size: start 97 and N = 8
    // on 100 frames give 5.
    frame = next;
    return false;
}

namespace {

// Peak and sum of one signal's squares over the measured frames.
struct PowerMeter {
    // Starting at PowerFloor keeps silence finite: all-zero input stores peak 1e-18 and a mean of
    // 1e-18 divided by the measured count.
    double peak = OsiQuimerSpectrumAnalyser::PowerFloor;
    double sum = OsiQuimerSpectrumAnalyser::PowerFloor;

    void add(double value)
    {
        const double power = value * value;
        peak = std::max(peak, power);
        sum += power;
    }
    void store(double* peakMean, int32_t measured) const
    {
        peakMean[0] = peak;
        // A measured count of 0 divides by 1, so the mean stays PowerFloor.
        peakMean[1] = sum / std::max(measured, 1);
    }
};

} // namespace

int32_t OsiQuimerSpectrumAnalyser::calculatePair(const MdlInterleavedBuffer* buffer, int32_t a, int32_t b,
                                                 int32_t frame, const PairTarget& target)
{
    const int32_t n = sizeLarge_;
    const int32_t half = sizeSmall_;
    const int32_t ringSize = buffer->size();
    const int32_t stride = buffer->alignment();
    const double* samplesA = buffer->readBuffer(a);
    const double* samplesB = buffer->readBuffer(b);
    const double* window = windowValid_ ? window_->data() : nullptr;

    // The measured centre; a length beyond the frame measures the frame.
    const int32_t measured = std::clamp(measureLength_, 0, n);
    const int32_t firstMeasured = half - measured / 2;
    const int32_t endMeasured = firstMeasured + measured;
    PowerMeter meterA, meterB, meterMid, meterSide;

    OsiComplex* x = transform_.writeArray();
    int32_t f = frame;
    for (int32_t i = 0; i < n; ++i) {
        // Frame f of a channel lies f strides past its start. The 64-bit product keeps long rings
        // with wide strides from overflowing int32.
        const double va = samplesA[static_cast<int64_t>(f) * stride];
        const double vb = samplesB[static_cast<int64_t>(f) * stride];
        // The meters take the unwindowed samples. Mid and side are (a + b) / 2 and (a - b) / 2, so
        // a = b = 0.5 gives mid power 0.25 and side power 0.
        if (i >= firstMeasured && i < endMeasured) {
            meterA.add(va);
            meterB.add(vb);
            meterMid.add(std::fabs(va + vb) / 2.0);
            meterSide.add(std::fabs(va - vb) / 2.0);
        }
        const double w = window ? window[i] : 1.0;
        // Channel a goes into the real part and b into the imaginary part of the same input, both
        // windowed alike.
        x[i] = OsiComplex(va * w, vb * w);
        // The read position wraps at the ring's end, so a block may span the end and the start of
        // the ring.
        if (++f == ringSize)
            f = 0;
    }
    meterA.store(&channelPeakMean_[2 * static_cast<size_t>(target.first)], measured);
    meterB.store(&channelPeakMean_[2 * static_cast<size_t>(target.second)], measured);
    if (target.map >= 0) {
        meterMid.store(&midPeakMean_[2 * static_cast<size_t>(target.map)], measured);
        meterSide.store(&sidePeakMean_[2 * static_cast<size_t>(target.map)], measured);
    }

    transform_.fft(1.0 / n);

    double* spectrumA = &channelSpectra_[static_cast<size_t>(target.first) * bins()];
    double* spectrumB = &channelSpectra_[static_cast<size_t>(target.second) * bins()];
    // Only mapped pairs have mid and side storage; unmapped pairs fill the channel spectra and
    // meters alone.
    double* mid = target.map >= 0 ? &midSpectra_[static_cast<size_t>(target.map) * bins()] : nullptr;
    double* side = target.map >= 0 ? &sideSpectra_[static_cast<size_t>(target.map) * bins()] : nullptr;

    // X = A + iB with A and B the spectra of two real signals: bins 0 and N/2
    // are real for both, so A and B are the real and imaginary parts there.
    for (const int32_t k : {0, half}) {
        const double re = x[k].re;
        const double im = x[k].im;
        spectrumA[k] = re * re;
        spectrumB[k] = im * im;
        if (mid) {
            // The transform is linear, so the mid and side spectra are (A + B) / 2 and (A - B) / 2
            // per bin, matching the meters.
            mid[k] = (re + im) / 2.0 * ((re + im) / 2.0);
            side[k] = (re - im) / 2.0 * ((re - im) / 2.0);
        }
    }
    // Elsewhere A[k] = (X[k] + conj X[N-k]) / 2 and B[k] = (X[k] - conj X[N-k]) / 2i.
    for (int32_t k = 1; k < half; ++k) {
        const OsiComplex& xk = x[k];
        const OsiComplex& xj = x[n - k];
        // Check with b silent: X[N-k] is then conj X[k], so ar and ai are the parts of X[k], and
        // br and bi are 0.
        const double ar = (xk.re + xj.re) / 2.0;
        const double ai = (xk.im - xj.im) / 2.0;
        const double br = (xk.im + xj.im) / 2.0;
        const double bi = (xj.re - xk.re) / 2.0;
        spectrumA[k] = ar * ar + ai * ai;
        spectrumB[k] = br * br + bi * bi;
        if (mid) {
            const double mr = (ar + br) / 2.0;
            const double mi = (ai + bi) / 2.0;
            const double sr = (ar - br) / 2.0;
            const double si = (ai - bi) / 2.0;
            mid[k] = mr * mr + mi * mi;
            side[k] = sr * sr + si * si;
        }
    }
    // Only bins 0 to N/2 were written, which is the bins() values of each spectrum. The result is
    // the ring frame after the last one read, for process to hand back.
    return f;
}

const double* OsiQuimerSpectrumAnalyser::channelSpectrum(int32_t channel) const
{
    if (channel < 0 || channel >= numberOfChannels_)
        return nullptr;
    // Points at bins() powers, valid until the next initialise or releaseArrays.
    return &channelSpectra_[static_cast<size_t>(channel) * bins()];
}

const double* OsiQuimerSpectrumAnalyser::midSpectrum(int32_t map) const
{
    if (map < 0 || map >= numberOfMidSideMaps_)
        return nullptr;
    return &midSpectra_[static_cast<size_t>(map) * bins()];
}

const double* OsiQuimerSpectrumAnalyser::sideSpectrum(int32_t map) const
{
    if (map < 0 || map >= numberOfMidSideMaps_)
        return nullptr;
    return &sideSpectra_[static_cast<size_t>(map) * bins()];
}

void OsiQuimerSpectrumAnalyser::channelPeakAndMeanPower(int32_t channel, double& peak, double& mean) const
{
    // An unknown channel leaves peak and mean as the caller set them.
    if (channel < 0 || channel >= numberOfChannels_)
        return;
    peak = channelPeakMean_[2 * static_cast<size_t>(channel)];
    mean = channelPeakMean_[2 * static_cast<size_t>(channel) + 1];
}

void OsiQuimerSpectrumAnalyser::midPeakAndMeanPower(int32_t map, double& peak, double& mean) const
{
    if (map < 0 || map >= numberOfMidSideMaps_)
        return;
    peak = midPeakMean_[2 * static_cast<size_t>(map)];
    mean = midPeakMean_[2 * static_cast<size_t>(map) + 1];
}

void OsiQuimerSpectrumAnalyser::sidePeakAndMeanPower(int32_t map, double& peak, double& mean) const
{
    if (map < 0 || map >= numberOfMidSideMaps_)
        return;
    peak = sidePeakMean_[2 * static_cast<size_t>(map)];
    mean = sidePeakMean_[2 * static_cast<size_t>(map) + 1];
}

const int32_t* OsiQuimerSpectrumAnalyser::midSideMaps() const
{
    // Two channel indices per map as passed to initialise, including any pair mapFits would skip.
    return numberOfMidSideMaps_ > 0 ? midSideMaps_.data() : nullptr;
}
