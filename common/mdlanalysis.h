// Module interfaces of the measurement classes: the general two-channel
// spectrum analyser with its result buffer, and the frequency weightings
// (flat, A, B, C and proportional to frequency) sampled on spectrum bins.
// Hosts create them through the class registry (identifiers in
// mdlinterface.h) and release them with unlock() and destroy().
#pragma once

#include <cstdint>

#include "mdlcomplex.h"
#include "mdldsp.h"
#include "mdlinterface.h"
#include "module.h"

// Settings and results of a general spectrum analyser for two channels A and
// B. With N = sizeLarge() = 2^order and M = sizeSmall() = N/2, spectra have
// M + 1 bins (0 to M), powers are squared magnitudes of the unscaled
// transform of the (windowed) samples, correlations are unnormalised sums
// (times N, the inverse transform's factor). A reader keeps a buffer of its
// own up to date with copy(); the properties-changed flag tells it when the
// settings changed. Class name "MdlSpectrumAnalyserBuffer", version 1.
class MdlSpectrumAnalyserBuffer : public MdlInterface {
public:
    // Sets the PDF and correlation switches and the order (1 to 17); the
    // arrays then agree with the switches. False, and nothing changed, for
    // another order; false also when memory runs out (the buffer is then
    // invalid or a switch stays off).
    virtual bool initialise(int32_t order, bool pdf, bool cor) = 0;
    // True once the arrays of an order exist.
    virtual bool isValid() const = 0;
    // Name of the window the results were taken with; "None" until set.
    virtual const char* windowName() const = 0;
    // A null text is stored as empty.
    virtual void windowName(const char* name) = 0;
    // 1 / mean square of the window in use (1.0 without one); stored for the
    // reader, not applied to the results.
    virtual double windowMultiplier() const = 0;
    virtual void windowMultiplier(double multiplier) = 0;
    // Frames analysed since the last reset.
    virtual int32_t iterationCount() const = 0;
    virtual void iterationCount(int32_t count) = 0;
    // Frames peaks are held; 0 holds them until reset.
    virtual int32_t peakHoldPeriod() const = 0;
    virtual void peakHoldPeriod(int32_t frames) = 0;
    // Length in frames of the exponential average.
    virtual int32_t averagePeriod() const = 0;
    virtual void averagePeriod(int32_t frames) = 0;
    // Frames in the current average.
    virtual int32_t averageCount() const = 0;
    virtual void averageCount(int32_t count) = 0;
    // Converter resolution in bits.
    virtual int32_t adcResolution() const = 0;
    virtual void adcResolution(int32_t bits) = 0;
    // Time of the last analysed frame as its caller gave it; -1.0 after a
    // reset.
    virtual double timeStamp() const = 0;
    virtual void timeStamp(double time) = 0;
    // Histogram bins one sample covers: 2^(order - adcResolution) when the
    // order is the larger, else 1; never more than sizeLarge().
    virtual int32_t pdfWidth() const = 0;
    // The switch setters answer whether the value changed; the PDF,
    // correlation and peak-hold arrays exist exactly while their switch is
    // on and an order is set.
    virtual bool pdfEnabled() const = 0;
    virtual bool pdfEnable(bool on) = 0;
    virtual bool corEnabled() const = 0;
    virtual bool corEnable(bool on) = 0;
    virtual bool expAvgEnabled() const = 0;
    virtual bool expAvgEnable(bool on) = 0;
    virtual bool peakPsdEnabled() const = 0;
    virtual bool peakPsdEnable(bool on) = 0;
    // Points of a frame (N) and half of it (M).
    virtual int32_t sizeLarge() const = 0;
    virtual int32_t sizeSmall() const = 0;
    virtual int32_t order() const = 0;
    // Re-creates every array when the order (1 to 17) differs; answers
    // whether it changed. Other orders are refused (false).
    virtual bool order(int32_t order) = 0;

    // The arrays, null while absent. Instantaneous power spectra (M + 1),
    // last frame's clipped samples (N), averaged autocorrelations (lags 0 to
    // M), averaged cross correlation (N; entry M is lag 0, B lagging A
    // above it), peak-hold and averaged power spectra (M + 1), averaged
    // cross spectral density conj(A) x B (M + 1), amplitude histograms (N
    // bins from -1.0 to +1.0).
    virtual const double* readIpsdA() const = 0;
    virtual const double* readIpsdB() const = 0;
    virtual const double* readItimeA() const = 0;
    virtual const double* readItimeB() const = 0;
    virtual const double* readAcorA() const = 0;
    virtual const double* readAcorB() const = 0;
    virtual const double* readCcorAB() const = 0;
    virtual const double* readPeakPsdA() const = 0;
    virtual const double* readPeakPsdB() const = 0;
    virtual const double* readPsdA() const = 0;
    virtual const double* readPsdB() const = 0;
    virtual const OsiComplex* readCsdAB() const = 0;
    virtual const double* readPdfA() const = 0;
    virtual const double* readPdfB() const = 0;
    virtual double* writeIpsdA() = 0;
    virtual double* writeIpsdB() = 0;
    virtual double* writeItimeA() = 0;
    virtual double* writeItimeB() = 0;
    virtual double* writeAcorA() = 0;
    virtual double* writeAcorB() = 0;
    virtual double* writeCcorAB() = 0;
    virtual double* writePeakPsdA() = 0;
    virtual double* writePeakPsdB() = 0;
    virtual double* writePsdA() = 0;
    virtual double* writePsdB() = 0;
    virtual OsiComplex* writeCsdAB() = 0;
    virtual double* writePdfA() = 0;
    virtual double* writePdfB() = 0;

    // Clears every result and restarts the averages.
    virtual void reset() = 0;
    virtual void resetPeakPsd() = 0;
    virtual bool havePropertiesChanged() const = 0;
    virtual void notifyPropertiesChanged() const = 0;
    virtual void acknowledgePropertiesChanged() const = 0;
    // Takes over the source's arrays when it holds a newer frame (another
    // time stamp) or other switches (true), and its settings when either
    // flag is raised. False for a null or invalid source and when no data
    // was copied.
    virtual bool copy(const MdlSpectrumAnalyserBuffer* source) = 0;

protected:
    ~MdlSpectrumAnalyserBuffer() = default;
};

// Measures two channels of interleaved frames: instantaneous and averaged
// power spectra, their cross spectral density and optionally peak-hold
// spectra, auto and cross correlations and amplitude histograms. Settings
// and results live in buffer(). Class name "MdlSpectrumAnalyser", version 1.
class MdlSpectrumAnalyser : public MdlInterface {
public:
    // Order 1 to 17 (frames of 2^order points), the PDF and correlation
    // switches and the converter resolution in bits. False, and nothing
    // changed, for another order; false also when memory runs out (the
    // analyser is then not valid or a switch stays off).
    virtual bool initialise(int32_t order, bool pdf, bool cor, int32_t bits) = 0;
    virtual bool isValid() const = 0;
    // Clears every result and restarts the averages.
    virtual void reset() = 0;
    virtual void resetPeakPsd() = 0;
    // Analyses the sizeLarge() frames from frame `offset` on of the two
    // channels; timeStamp is stored with the results. False, and nothing
    // changed, when not initialised, for a missing or too short buffer or
    // channels it lacks, and for a clipped frame (a sample beyond +-1.0)
    // while rejectSaturatedData() is set.
    virtual bool process(const MdlInterleavedBuffer* frames, int32_t channelA, int32_t channelB, int32_t offset,
                         double timeStamp) = 0;
    virtual int32_t peakHoldPeriod() const = 0;
    virtual void peakHoldPeriod(int32_t frames) = 0;
    virtual int32_t averagePeriod() const = 0;
    virtual void averagePeriod(int32_t frames) = 0;
    virtual int32_t adcResolution() const = 0;
    virtual void adcResolution(int32_t bits) = 0;
    virtual bool pdfEnable(bool on) = 0;
    virtual bool pdfEnabled() const = 0;
    virtual bool corEnable(bool on) = 0;
    virtual bool corEnabled() const = 0;
    virtual bool expAvgEnable(bool on) = 0;
    virtual bool expAvgEnabled() const = 0;
    virtual bool peakPsdEnable(bool on) = 0;
    virtual bool peakPsdEnabled() const = 0;
    virtual int32_t iterationCount() const = 0;
    virtual int32_t averageCount() const = 0;
    virtual int32_t sizeLarge() const = 0;
    virtual int32_t sizeSmall() const = 0;
    virtual int32_t pdfWidth() const = 0;
    virtual int32_t order() const = 0;
    // Re-creates the arrays and transforms when the order (1 to 17)
    // differs; answers whether it changed.
    virtual bool order(int32_t order) = 0;
    // The analyser's own result buffer; it lives as long as the analyser and
    // is not released by the caller.
    virtual const MdlSpectrumAnalyserBuffer* buffer() const = 0;
    virtual MdlWindowFunction* windowFunction() const = 0;
    // Holds a reference on the window while it uses it. A window that does
    // not serve the order or whose mean square lies outside 0.01 to 1.0 is
    // dropped: the analyser then runs "rectangular".
    virtual void windowFunction(MdlWindowFunction* window) = 0;
    virtual double windowMultiplier() const = 0;
    virtual bool rejectSaturatedData() const = 0;
    virtual void rejectSaturatedData(bool reject) = 0;

protected:
    ~MdlSpectrumAnalyser() = default;
};

// Kinds of weighting curve.
enum MdlWeightingFunctionType : int32_t {
    MdlWeightingNull = 0,
    MdlWeightingA = 1,
    MdlWeightingB = 2,
    MdlWeightingC = 3,
    MdlWeightingF = 5,
};

// A frequency-weighting curve sampled on spectrum bins: weight(k) is the
// power factor of bin k, which stands for k x baseFrequency() Hz. Curves are
// computed once per kind, spacing and bin count and shared. Every weighting
// answers to ("MdlGenericWeighting", 1) besides its own class name.
class MdlGenericWeighting : public MdlInterface {
public:
    const char* className() const override { return "MdlGenericWeighting"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return version == 1 && OsiClass::isMatch("MdlGenericWeighting", name);
    }

    // The curve's kind; MdlWeightingNull without a curve.
    virtual MdlWeightingFunctionType type() const = 0;
    // Hz per bin; 1.0 without a curve.
    virtual double baseFrequency() const = 0;
    // Bins; 0 without a curve.
    virtual int32_t numberOfSamples() const = 0;
    // Power factor of the bin; 1.0 without a curve and for a bin outside it.
    virtual double weight(int32_t bin) const = 0;
    // Attaches the curve for bins baseFrequency Hz apart. False, and the
    // weighting unchanged, for a spacing that is not a positive number or
    // too few bins (A, B, C need 2, the others 1).
    virtual bool initialise(double baseFrequency, int32_t numberOfSamples) = 0;

protected:
    ~MdlGenericWeighting() = default;
};

// Every bin 1.0. Class name "MdlNull_Weighting".
class MdlNull_Weighting : public MdlGenericWeighting {
protected:
    ~MdlNull_Weighting() = default;
};

// The A weighting of sound level meters. Class name "MdlA_Weighting".
class MdlA_Weighting : public MdlGenericWeighting {
protected:
    ~MdlA_Weighting() = default;
};

// The B weighting. Class name "MdlB_Weighting".
class MdlB_Weighting : public MdlGenericWeighting {
protected:
    ~MdlB_Weighting() = default;
};

// The C weighting. Class name "MdlC_Weighting".
class MdlC_Weighting : public MdlGenericWeighting {
protected:
    ~MdlC_Weighting() = default;
};

// Proportional to frequency: bin frequency / 1000 Hz. Class name
// "MdlF_Weighting".
class MdlF_Weighting : public MdlGenericWeighting {
protected:
    ~MdlF_Weighting() = default;
};
