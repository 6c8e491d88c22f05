// The general two-channel spectrum analyser (see MdlSpectrumAnalyser) and
// its result buffer (see MdlSpectrumAnalyserBuffer). Both channels share one
// complex transform, A in the real part and B in the imaginary part, and are
// separated per bin by conjugate symmetry.
#pragma once

#include <cstdint>

#include "costring.h"
#include "dspfourier.h"
#include "mdlanalysis.h"
#include "modmain.h"

class OsiSpectrumAnalyserBuffer : public OsiModuleObject<MdlSpectrumAnalyserBuffer> {
public:
    // Frame orders the transform serves.
    static constexpr int32_t MinimumOrder = 1;
    static constexpr int32_t MaximumOrder = OsiFourierTransform::MaximumOrder;

    OsiSpectrumAnalyserBuffer() = default;
    // initialise(order, pdf, cor).
    OsiSpectrumAnalyserBuffer(int32_t order, bool pdf, bool cor);
    ~OsiSpectrumAnalyserBuffer() override;

    // Histogram bins one sample of a converter of `bits` covers in frames of
    // 2^order points: 2^(order - bits) when order is the larger, else 1, and
    // never more than the 2^order bins there are.
    static int32_t pdfWidth(int32_t order, int32_t bits);
    static bool validOrder(int32_t order) { return order >= MinimumOrder && order <= MaximumOrder; }

    const char* className() const override { return "MdlSpectrumAnalyserBuffer"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersTo(name, version, "MdlSpectrumAnalyserBuffer", 1);
    }

    bool initialise(int32_t order, bool pdf, bool cor) override;
    bool isValid() const override { return valid_; }
    const char* windowName() const override { return windowName_.c_str(); }
    void windowName(const char* name) override;
    double windowMultiplier() const override { return windowMultiplier_; }
    void windowMultiplier(double multiplier) override;
    int32_t iterationCount() const override { return iterationCount_; }
    void iterationCount(int32_t count) override { iterationCount_ = count; }
    int32_t peakHoldPeriod() const override { return peakHoldPeriod_; }
    void peakHoldPeriod(int32_t frames) override;
    int32_t averagePeriod() const override { return averagePeriod_; }
    void averagePeriod(int32_t frames) override;
    int32_t averageCount() const override { return averageCount_; }
    void averageCount(int32_t count) override { averageCount_ = count; }
    int32_t adcResolution() const override { return adcResolution_; }
    void adcResolution(int32_t bits) override;
    double timeStamp() const override { return timeStamp_; }
    void timeStamp(double time) override { timeStamp_ = time; }
    int32_t pdfWidth() const override { return pdfWidth(order_, adcResolution_); }
    bool pdfEnabled() const override { return pdfEnabled_; }
    bool pdfEnable(bool on) override;
    bool corEnabled() const override { return corEnabled_; }
    bool corEnable(bool on) override;
    bool expAvgEnabled() const override { return expAvgEnabled_; }
    bool expAvgEnable(bool on) override;
    bool peakPsdEnabled() const override { return peakPsdEnabled_; }
    bool peakPsdEnable(bool on) override;
    int32_t sizeLarge() const override { return sizeLarge_; }
    int32_t sizeSmall() const override { return sizeSmall_; }
    int32_t order() const override { return order_; }
    bool order(int32_t order) override;

    const double* readIpsdA() const override { return ipsdA_; }
    const double* readIpsdB() const override { return ipsdB_; }
    const double* readItimeA() const override { return itimeA_; }
    const double* readItimeB() const override { return itimeB_; }
    const double* readAcorA() const override { return acorA_; }
    const double* readAcorB() const override { return acorB_; }
    const double* readCcorAB() const override { return ccorAB_; }
    const double* readPeakPsdA() const override { return peakPsdA_; }
    const double* readPeakPsdB() const override { return peakPsdB_; }
    const double* readPsdA() const override { return psdA_; }
    const double* readPsdB() const override { return psdB_; }
    const OsiComplex* readCsdAB() const override { return csdAB_; }
    const double* readPdfA() const override { return pdfA_; }
    const double* readPdfB() const override { return pdfB_; }
    double* writeIpsdA() override { return ipsdA_; }
    double* writeIpsdB() override { return ipsdB_; }
    double* writeItimeA() override { return itimeA_; }
    double* writeItimeB() override { return itimeB_; }
    double* writeAcorA() override { return acorA_; }
    double* writeAcorB() override { return acorB_; }
    double* writeCcorAB() override { return ccorAB_; }
    double* writePeakPsdA() override { return peakPsdA_; }
    double* writePeakPsdB() override { return peakPsdB_; }
    double* writePsdA() override { return psdA_; }
    double* writePsdB() override { return psdB_; }
    OsiComplex* writeCsdAB() override { return csdAB_; }
    double* writePdfA() override { return pdfA_; }
    double* writePdfB() override { return pdfB_; }

    void reset() override { resetBuffers(); }
    void resetPeakPsd() override;
    bool havePropertiesChanged() const override { return propertiesChanged_; }
    void notifyPropertiesChanged() const override { propertiesChanged_ = true; }
    void acknowledgePropertiesChanged() const override { propertiesChanged_ = false; }
    bool copy(const MdlSpectrumAnalyserBuffer* source) override;

private:
    // The analyser keeps every setting and result here and writes some
    // fields without raising the properties-changed flag.
    friend class OsiSpectrumAnalyser;

    // Frees and re-creates every array for the current order, cleared, and
    // restarts the averages.
    void createArrays();
    void freeArrays();
    // Re-creates the optional groups to agree with their switches; a group
    // that cannot be allocated turns its switch off.
    void createCorrelation();
    void createPdf();
    void createPeakPsd();
    void resetBuffers();
    // Spectrum bins (M + 1) and frame points (N).
    int32_t bins() const { return sizeSmall_ + 1; }
    int32_t points() const { return sizeLarge_; }

    double* ipsdA_ = nullptr;
    double* ipsdB_ = nullptr;
    double* itimeA_ = nullptr;
    double* itimeB_ = nullptr;
    double* acorA_ = nullptr;
    double* acorB_ = nullptr;
    double* ccorAB_ = nullptr;
    double* peakPsdA_ = nullptr;
    double* peakPsdB_ = nullptr;
    double* psdA_ = nullptr;
    double* psdB_ = nullptr;
    OsiComplex* csdAB_ = nullptr;
    double* pdfA_ = nullptr;
    double* pdfB_ = nullptr;
    int32_t order_ = 0;
    int32_t sizeSmall_ = 0;
    int32_t sizeLarge_ = 0;
    int32_t adcResolution_ = 16;
    double timeStamp_ = -1.0;
    int32_t peakHoldPeriod_ = 0;
    int32_t averagePeriod_ = 32;
    int32_t averageCount_ = 0;
    int32_t iterationCount_ = 0;
    bool pdfEnabled_ = false;
    bool corEnabled_ = false;
    bool expAvgEnabled_ = true;
    // Off until asked for, so the peak arrays stay absent.
    bool peakPsdEnabled_ = false;
    string_ext<char> windowName_ = "None";
    double windowMultiplier_ = 1.0;
    mutable bool propertiesChanged_ = true;
    bool valid_ = false;
};

class OsiSpectrumAnalyser : public OsiModuleObject<MdlSpectrumAnalyser> {
public:
    // Mean squares a window must have to be used.
    static constexpr double MinimumWindowMeanSquare = 0.01;
    static constexpr double MaximumWindowMeanSquare = 1.0;

    OsiSpectrumAnalyser() = default;
    // initialise(order, pdf, cor, bits).
    OsiSpectrumAnalyser(int32_t order, bool pdf, bool cor, int32_t bits);
    // Releases the window and both transforms.
    ~OsiSpectrumAnalyser() override;

    const char* className() const override { return "MdlSpectrumAnalyser"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersTo(name, version, "MdlSpectrumAnalyser", 1);
    }

    bool initialise(int32_t order, bool pdf, bool cor, int32_t bits) override;
    bool isValid() const override { return valid_; }
    void reset() override { buffer_.resetBuffers(); }
    void resetPeakPsd() override { buffer_.resetPeakPsd(); }
    bool process(const MdlInterleavedBuffer* frames, int32_t channelA, int32_t channelB, int32_t offset,
                 double timeStamp) override;
    int32_t peakHoldPeriod() const override { return buffer_.peakHoldPeriod_; }
    void peakHoldPeriod(int32_t frames) override { buffer_.peakHoldPeriod(frames); }
    int32_t averagePeriod() const override { return buffer_.averagePeriod_; }
    void averagePeriod(int32_t frames) override { buffer_.averagePeriod(frames); }
    int32_t adcResolution() const override { return buffer_.adcResolution_; }
    void adcResolution(int32_t bits) override;
    bool pdfEnable(bool on) override { return buffer_.pdfEnable(on); }
    bool pdfEnabled() const override { return buffer_.pdfEnabled_; }
    bool corEnable(bool on) override { return buffer_.corEnable(on); }
    bool corEnabled() const override { return buffer_.corEnabled_; }
    bool expAvgEnable(bool on) override { return buffer_.expAvgEnable(on); }
    bool expAvgEnabled() const override { return buffer_.expAvgEnabled_; }
    bool peakPsdEnable(bool on) override { return buffer_.peakPsdEnable(on); }
    bool peakPsdEnabled() const override { return buffer_.peakPsdEnabled_; }
    int32_t iterationCount() const override { return buffer_.iterationCount_; }
    int32_t averageCount() const override { return buffer_.averageCount_; }
    int32_t sizeLarge() const override { return buffer_.sizeLarge_; }
    int32_t sizeSmall() const override { return buffer_.sizeSmall_; }
    int32_t pdfWidth() const override { return pdfWidth_; }
    int32_t order() const override { return buffer_.order_; }
    bool order(int32_t order) override;
    const MdlSpectrumAnalyserBuffer* buffer() const override { return &buffer_; }
    MdlWindowFunction* windowFunction() const override { return window_; }
    void windowFunction(MdlWindowFunction* window) override;
    double windowMultiplier() const override { return buffer_.windowMultiplier_; }
    bool rejectSaturatedData() const override { return rejectSaturatedData_; }
    void rejectSaturatedData(bool reject) override { rejectSaturatedData_ = reject; }

private:
    enum class FrameRead {
        Read,    // every sample within -1.0 .. +1.0
        Clipped, // read, some samples clipped to +-1.0
        Missing, // no buffer, too few frames or a channel it lacks: nothing read
    };

    FrameRead readTimeData(const MdlInterleavedBuffer* frames, int32_t channelA, int32_t channelB, int32_t offset);
    void iterate();
    void iterateSpectrumBuffers();
    void iterateCorrelationAndSpectrumBuffers();
    void iteratePdfBuffers();
    // Enters one bin's separated spectra of A and B into the instantaneous,
    // averaged and peak spectra and the cross spectral density. At bins 0
    // and M both are real and only the real part of the density is averaged.
    void enterSpectra(int32_t bin, const OsiComplex& a, const OsiComplex& b, bool realBin);
    void average(double& mean, double value) const { mean += newWeight_ * (value - mean); }
    void createTransforms();
    void releaseTransforms();
    // Initialises the window to the order and decides whether it is used;
    // the multiplier is set through the buffer's setter (raising the flag
    // when it changed) or, with `notify` off, directly.
    void checkWindow(bool notify);
    void releaseWindow();
    // The window table to weight the samples with, or null.
    const double* windowTable() const;

    OsiSpectrumAnalyserBuffer buffer_;
    MdlWindowFunction* window_ = nullptr;
    OsiFourierTransform* transformA_ = nullptr;
    OsiFourierTransform* transformB_ = nullptr;
    double pdfWeight_ = 0.0;
    // Running average: new = old + newWeight x (value - old); oldWeight is
    // 1 - newWeight.
    double newWeight_ = 0.0;
    double oldWeight_ = 0.0;
    int32_t pdfWidth_ = 0;
    int32_t peakHoldCounter_ = 0;
    bool rejectSaturatedData_ = true;
    bool windowValid_ = false;
    bool valid_ = false;
};
