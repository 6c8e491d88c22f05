// OsiQuimerSpectrumAnalyser: the analysis spectrum analyser (see
// MdlQuimerSpectrumAnalyser). Two channels share one complex FFT, real and
// imaginary part, and are separated per bin, which also gives the mid and
// side spectra of a mapped pair without further transforms.
#pragma once

#include <cstdint>
#include <vector>

#include "dspfourier.h"
#include "mdldsp.h"
#include "mdlsnd.h"
#include "modmain.h"

class OsiQuimerSpectrumAnalyser : public OsiModuleObject<MdlQuimerSpectrumAnalyser> {
public:
    // Start of every peak and sum of squares, so that silence still has a
    // finite level (power relative to full scale squared).
    static constexpr double PowerFloor = 1e-18;
    // Mean squares a window must have to be used.
    static constexpr double MinimumWindowMeanSquare = 0.01;
    static constexpr double MaximumWindowMeanSquare = 1.0;

    OsiQuimerSpectrumAnalyser() = default;
    // Releases the window.
    ~OsiQuimerSpectrumAnalyser() override;

    const char* className() const override { return "MdlQuimerSpectrumAnalyser"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersTo(name, version, "MdlQuimerSpectrumAnalyser", 1);
    }

    // Orders 1 to 17 (those of the transform); any other order, or memory
    // running out, answers false and leaves the analyser without arrays.
    bool initialise(int32_t order, int32_t channels, const int32_t* midSideMaps, int32_t numberOfMaps,
                    int32_t measureLength) override;
    bool process(const MdlInterleavedBuffer* buffer, const int32_t* channelMap, int32_t& frame) override;
    const double* channelSpectrum(int32_t channel) const override;
    const double* midSpectrum(int32_t map) const override;
    const double* sideSpectrum(int32_t map) const override;
    void channelPeakAndMeanPower(int32_t channel, double& peak, double& mean) const override;
    void midPeakAndMeanPower(int32_t map, double& peak, double& mean) const override;
    void sidePeakAndMeanPower(int32_t map, double& peak, double& mean) const override;
    const int32_t* midSideMaps() const override;
    int32_t numberOfMidSideMaps() const override { return numberOfMidSideMaps_; }
    int32_t numberOfChannels() const override { return numberOfChannels_; }
    int32_t sizeLarge() const override { return sizeLarge_; }
    int32_t sizeSmall() const override { return sizeSmall_; }
    int32_t order() const override { return order_; }
    MdlWindowFunction* windowFunction() const override { return window_; }
    void windowFunction(MdlWindowFunction* window) override;
    double windowMultiplier() const override { return windowMultiplier_; }

private:
    // Where the results of one calculated pair go.
    struct PairTarget {
        int32_t first;  // analyser channel of the real part
        int32_t second; // analyser channel of the imaginary part
        int32_t map;    // mid/side map, or -1 for none
    };

    // Analyses the N ring frames from `frame` on of buffer channels a and b;
    // answers the ring frame after the last one read.
    int32_t calculatePair(const MdlInterleavedBuffer* buffer, int32_t a, int32_t b, int32_t frame,
                          const PairTarget& target);
    // Initialises the window to the analyser's order and decides whether it
    // is used.
    void checkWindow();
    void releaseWindow();
    void releaseArrays();
    bool mapFits(int32_t map) const;
    int32_t bins() const { return sizeSmall_ + 1; }

    MdlWindowFunction* window_ = nullptr;
    double windowMultiplier_ = 1.0;
    bool windowValid_ = false;
    OsiFourierTransform transform_;
    std::vector<double> channelSpectra_;
    std::vector<double> midSpectra_;
    std::vector<double> sideSpectra_;
    // {peak power, mean power} per channel or map.
    std::vector<double> channelPeakMean_;
    std::vector<double> midPeakMean_;
    std::vector<double> sidePeakMean_;
    std::vector<int32_t> calculated_;
    // {first channel, second channel} per map.
    std::vector<int32_t> midSideMaps_;
    int32_t numberOfMidSideMaps_ = 0;
    int32_t numberOfChannels_ = 0;
    // Frames at the frame's centre over which peak and mean power are taken.
    int32_t measureLength_ = 0;
    int32_t order_ = 0;
    int32_t sizeSmall_ = 0;
    int32_t sizeLarge_ = 0;
};
