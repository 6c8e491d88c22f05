// How one audio file is analysed, and so how every spectral record derived
// from it is laid out: the spectra (channels, mid and side of channel pairs)
// with their names and indices, the sampling frequency (Hz), the FFT frame
// order, the time step (audio frames), and a logarithmic band layout from a
// base frequency up to Nyquist, mapped onto FFT bins and onto the 28
// third-octave bands of the Zwicker loudness model.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "corefcount.h"
#include "costring.h"
#include "qmaloudness.h"

class OsiFileStream;
class OsiStructuredFile;

// A band of one layout mapped onto the indices of a finer one: in the band
// maps an analysis band onto FFT bins, in the Zwicker maps a third-octave
// band onto analysis bands. Indices strictly between first and last count
// whole; when first equals last both weights hold the same fraction.
class QMaAnalysisBandMap {
public:
    virtual ~QMaAnalysisBandMap() = default;

    int32_t firstIndex = 0;
    int32_t lastIndex = 0;
    double firstWeight = 0.0;         // fraction of the first index inside the band
    double lastWeight = 0.0;          // fraction of the last index inside the band
    double lowerFrequency = 0.0;      // band edges, Hz
    double upperFrequency = 0.0;
    double logCentreFrequency = 0.0;  // 0.5 * ln(lower * upper)
};

// Channel ordinals of the two components of a mid spectrum (-1 where a
// component is not a channel spectrum).
struct QMaChannelPair {
    int32_t first;
    int32_t second;
};

// Shared by reference count among the records built for one analysis; the
// last release deletes it. Stored as the class record "QMaAnalysisFramework"
// version 1, which holds only the construction parameters.
class QMaAnalysisFramework : public OsiReferenceCount {
public:
    using NameMap = std::map<std::string, int>;
    using IndexMap = std::map<int, int>;
    using NameToName = std::map<std::string, std::string>;

    // Largest band count a framework accepts; far above the layouts in use
    // (12 bands per octave give 133 bands at 44.1 kHz), and it keeps a
    // corrupt file from sizing records without bound.
    static constexpr int MaximumNumberOfBands = 4096;
    // Largest FFT frame order: bin indices up to Nyquist and half a band
    // beyond stay within 32 bits.
    static constexpr int MaximumFrameOrder = 30;
    static constexpr int ZwickerBands = CoZwickerLoudness::Bands;

    // No spectra, no bands, all numbers 0.
    QMaAnalysisFramework();
    QMaAnalysisFramework(int numberOfSpectrums, int defaultSpectrumIndex,
                         const char* initialisationString, double samplingFrequency,
                         int samplesPerFrameOrder, int samplesPerTimeStep, double baseFrequency,
                         int bandsPerOctave);
    // Rebuilt from the other framework's construction parameters.
    QMaAnalysisFramework(const QMaAnalysisFramework& other);
    QMaAnalysisFramework& operator=(const QMaAnalysisFramework&) = delete;
    ~QMaAnalysisFramework() override;

    // Rebuilds every map and table. False, leaving the spectrum maps built
    // but no bands and sampling frequency 0, when the sampling or base
    // frequency or the FFT bin width is not a normal positive number
    // (subnormals underflow), the bands per octave are below 1,
    // the frame order lies outside 0 .. MaximumFrameOrder, or the band count
    // from the base frequency to Nyquist lies outside 1 .. MaximumNumberOfBands
    // (a base frequency at or above Nyquist gives none).
    bool initialise(int numberOfSpectrums, int defaultSpectrumIndex,
                    const char* initialisationString, double samplingFrequency,
                    int samplesPerFrameOrder, int samplesPerTimeStep, double baseFrequency,
                    int bandsPerOctave);
    // Rebuilds the name and index maps from a layout string: entries
    // "name#kind[#first#second]" separated by ","; kind "c" channel, "m" mid
    // and "s" side of the two named components. Nothing happens for fewer
    // than 1 spectrum or a null string.
    void initialiseSpectrumNames(int numberOfSpectrums, int defaultSpectrumIndex,
                                 const char* initialisationString);
    // Parses one layout entry at the cursor and moves the cursor past the ","
    // that ends it (or onto the terminating zero); false at the end.
    bool extractChannelData(const char*& cursor, string_ext<char>& name, char& kind,
                            string_ext<char>& first, string_ext<char>& second) const;

    // Look-ups; unknown names, negative or absent keys give -1.
    // With fallback, a name that this layout lacks is mapped to the spectrum
    // a smaller layout uses for it (stereo and mono layouts only).
    int spectrumIndex(const char* name, bool fallback) const;
    // Empty when no spectrum has the index.
    void spectrumName(int index, string_ext<char>& name) const;
    int channelIndex(int spectrumIndex) const;
    int midIndex(int spectrumIndex) const;
    int sideIndex(int spectrumIndex) const;
    int spectrumIndexByChannelIndex(int channel) const;
    int spectrumIndexByMidIndex(int mid) const;
    int spectrumIndexBySideIndex(int side) const;
    // The mid spectrum paired with a side spectrum.
    int midAssociatedIndex(int sideSpectrumIndex) const;
    static int associatedIndex(const IndexMap& map, int key);

    // The frequency (Hz) that, multiplied by ratio, gives the equal-tempered
    // semitone (A = 440 Hz) at or below frequency * ratio.
    double bestBaseFrequency(double frequency, double ratio) const;
    // A geometric grid of pointsPerBand points per band over the layout:
    // firstFrequency (Hz) is band 0's lower edge, ratio the step between
    // points; answers the point count, 0 (outputs untouched) without bands.
    int interpolationPoints(int pointsPerBand, double& firstFrequency, double& ratio) const;
    // The same grid over the bands that cover lowFrequency .. highFrequency
    // (Hz); a range beyond the top of the layout gives the last band.
    int interpolationPoints(int pointsPerBand, double lowFrequency, double highFrequency,
                            double& firstFrequency, double& ratio) const;
    // First and last band whose centre lies in lowFrequency .. highFrequency
    // (Hz); first becomes 0 and last stays -1 when none does.
    void findBandIndexLimits(int& first, int& last, double lowFrequency,
                             double highFrequency) const;
    // Loudness level (dB) of band levels (dB, numberOfBands values) plus the
    // added levels (or none) plus offset. Normalised: the level the spectrum
    // has when raised to 83 dB in total; otherwise it follows the spectrum's
    // own level. Third-octave bands centred outside lowFrequency ..
    // highFrequency are left out unless the two are equal. 0.0 for null
    // levels or a framework without bands. Uses the framework's calculator:
    // not to be called from two threads at once.
    double zwickerLoudness(const double* levels, const double* addedLevels, double offset,
                           double lowFrequency, double highFrequency, bool normalised) const;
    // Sum over the bands of powers[i] * weights[i] (weights 1 when null).
    double unWeightedPower(const double* powers, const double* weights) const;

    bool write(OsiStructuredFile& file) const;
    // Refuses, with the framework unchanged, another record, a truncated one,
    // and stored fields that cannot describe an analysis: spectra outside
    // 1 .. the entries of the layout string, a default spectrum outside them,
    // a time step below 1 frame, and the band parameters initialise refuses.
    bool read(OsiStructuredFile& file);
    void dump(OsiFileStream& stream, int& indent, const char* name) const;

    // Fills the class-wide name mappings; true.
    static bool initialisedMappings();

    // Read accessors of the fields (lower-case initial).
    int numberOfSpectrums() const { return numberOfSpectrums_; }
    int defaultSpectrumIndex() const { return defaultSpectrumIndex_; }
    const string_ext<char>& initialisationString() const { return initialisationString_; }
    int numberOfChannelSpectra() const { return numberOfChannelSpectra_; }
    int numberOfMidSpectra() const { return numberOfMidSpectra_; }
    // One pair per mid spectrum in layout order; null without mid spectra.
    const QMaChannelPair* midChannelPairs() const { return midChannelPairs_.get(); }
    double baseFrequencyRatio() const { return baseFrequencyRatio_; }
    // Hz, derived from the ratio: SamplingFrequency / (2 * BaseFrequencyRatio).
    double baseFrequency() const;
    int bandsPerOctave() const { return bandsPerOctave_; }
    int numberOfBands() const { return numberOfBands_; }
    int samplesPerTimeStep() const { return samplesPerTimeStep_; }
    int samplesPerFrameOrder() const { return samplesPerFrameOrder_; }
    double samplingFrequency() const { return samplingFrequency_; }
    // numberOfBands values (Hz), null without bands.
    const double* bandCentres() const { return bandCentres_.get(); }
    // numberOfBands maps onto FFT bins, null without bands. They are not
    // clipped at Nyquist: with base frequencies or band counts other than
    // 10 Hz and 12 per octave the top band can reach up to half a band above
    // it, and its lastIndex then names bins beyond 2^SamplesPerFrameOrder
    // that the FFT does not deliver; users leave such bins out.
    const QMaAnalysisBandMap* bandMaps() const { return bandMaps_.get(); }
    // ZwickerBands maps onto analysis bands, null without bands.
    const QMaAnalysisBandMap* zwickerBandMaps() const { return zwickerBandMaps_.get(); }
    const NameMap& nameMap() const { return nameMap_; }

    // Class-wide mappings from a spectrum name of a larger layout to the one
    // a smaller layout uses in its place.
    static NameToName SurroundToStereo;
    static NameToName SurroundToMono;
    static NameToName StereoToMono;
    static bool MappingsInitialised;

private:
    // The band count from the base frequency to Nyquist, or -1 when the
    // parameters give no usable band layout.
    static int bandCount(double samplingFrequency, double baseFrequency, int bandsPerOctave,
                         int samplesPerFrameOrder);
    void releaseBands();
    void buildBands(double baseFrequency);
    void buildZwickerBands();

    // Scratch space of zwickerLoudness.
    mutable CoZwickerLoudness zwicker_;
    string_ext<char> initialisationString_;
    NameMap nameMap_;
    IndexMap channelMap_;
    IndexMap inverseChannelMap_;
    IndexMap midMap_;
    IndexMap sideMap_;
    IndexMap inverseMidMap_;
    IndexMap inverseSideMap_;
    IndexMap sideToMidMap_;
    std::unique_ptr<QMaChannelPair[]> midChannelPairs_;
    int numberOfMidSpectra_ = 0;
    int numberOfChannelSpectra_ = 0;
    int numberOfSpectrums_ = 0;
    int defaultSpectrumIndex_ = 0;
    double baseFrequencyRatio_ = 0.0;
    int bandsPerOctave_ = 0;
    int numberOfBands_ = 0;
    int samplesPerTimeStep_ = 0;
    int samplesPerFrameOrder_ = 0;
    double samplingFrequency_ = 0.0;
    std::unique_ptr<double[]> bandCentres_;
    std::unique_ptr<QMaAnalysisBandMap[]> bandMaps_;
    std::unique_ptr<QMaAnalysisBandMap[]> zwickerBandMaps_;
};
