/*
 * Builds and serves the layout that spectral analysis records share: named spectra of kind
 * channel, mid or side parsed from a layout string, and a logarithmic band grid from a base
 * frequency up to Nyquist. initialise is the single builder. It parses the names into index maps,
 * checks the band parameters through bandCount, and fills the FFT bin maps with buildBands. Only
 * then does buildZwickerBands fill the third-octave maps from them, so that order is required.
 * Look-ups, grids and zwickerLoudness only read these tables, though zwickerLoudness writes the
 * shared calculator scratch. write stores just the construction parameters, and read checks them
 * before handing them back to initialise.
 */
#include "qmaframework.h"

#include <algorithm>
#include <cmath>

#include "cofile.h"
#include "costructuredfile.h"

namespace {

// Class record name and version, passed to beginClass by both write and read, so the two must
// agree.
constexpr const char* RecordName = "QMaAnalysisFramework";
constexpr int RecordVersion = 1;

// Power of a level in dB, and back; powers at or below 1e-15 read as -200 dB.
double power(double level) { return std::pow(10.0, level / 10.0); }
// Example: levelOf(power(-30)) gives -30, since 10^-3 lies far above the floor; a sum of silent
// bands lands on -200.
double levelOf(double power) { return power <= 1e-15 ? -200.0 : 10.0 * std::log10(power); }

} // namespace

// These definitions come before MappingsInitialised in this file, and objects of one file are
// initialised in definition order, so the maps exist before initialisedMappings fills them.
QMaAnalysisFramework::NameToName QMaAnalysisFramework::SurroundToStereo;
QMaAnalysisFramework::NameToName QMaAnalysisFramework::SurroundToMono;
QMaAnalysisFramework::NameToName QMaAnalysisFramework::StereoToMono;
// Filled at program start, before any framework exists; only read afterwards.
bool QMaAnalysisFramework::MappingsInitialised = QMaAnalysisFramework::initialisedMappings();

bool QMaAnalysisFramework::initialisedMappings()
{
    // Surround names a stereo layout lacks go to their stereo counterpart, or to "mid" where there
    // is none, as for "centre" and "sub".
    SurroundToStereo = {{"rear left", "left"}, {"rear right", "right"}, {"rear mid", "mid"},
                        {"rear side", "side"}, {"centre", "mid"},       {"sub", "mid"}};
    // Cleared first so a repeated call rebuilds the same map; every listed name, stereo or
    // surround, folds to "mid".
    SurroundToMono.clear();
    for (const char* name : {"left", "right", "side", "rear left", "rear right", "rear mid",
                             "rear side", "centre", "sub"})
        SurroundToMono[name] = "mid";
    StereoToMono = {{"left", "mid"}, {"right", "mid"}, {"side", "mid"}};
    return true;
}

// ---- Construction ----

QMaAnalysisFramework::QMaAnalysisFramework() = default;

QMaAnalysisFramework::QMaAnalysisFramework(int numberOfSpectrums, int defaultSpectrumIndex,
                                           const char* initialisationString,
                                           double samplingFrequency, int samplesPerFrameOrder,
                                           int samplesPerTimeStep, double baseFrequency,
                                           int bandsPerOctave)
{
    // The result of initialise is dropped; a refused construction shows only as numberOfBands()
    // and samplingFrequency() being 0.
    initialise(numberOfSpectrums, defaultSpectrumIndex, initialisationString, samplingFrequency,
               samplesPerFrameOrder, samplesPerTimeStep, baseFrequency, bandsPerOctave);
}

QMaAnalysisFramework::QMaAnalysisFramework(const QMaAnalysisFramework& other)
    : OsiReferenceCount()
{
    // Goes through initialise rather than copying members, so the copy builds its own tables and
    // calculator scratch and does not copy other's reference count; the base frequency is
    // re-derived from other's stored ratio.
    initialise(other.numberOfSpectrums_, other.defaultSpectrumIndex_,
               other.initialisationString_.c_str(), other.samplingFrequency_,
               other.samplesPerFrameOrder_, other.samplesPerTimeStep_, other.baseFrequency(),
               other.bandsPerOctave_);
}

QMaAnalysisFramework::~QMaAnalysisFramework() = default;

double QMaAnalysisFramework::baseFrequency() const
{
    // Inverse of the ratio stored by initialise: 44100 Hz with ratio 2205 gives 10 Hz. After a
    // refused initialise it gives 0, because samplingFrequency_ is then 0.
    return samplingFrequency_ / (2.0 * baseFrequencyRatio_);
}

int QMaAnalysisFramework::bandCount(double samplingFrequency, double baseFrequency,
                                    int bandsPerOctave, int samplesPerFrameOrder)
{
    // Normal (not subnormal) positive numbers only: a subnormal rate passes a
    // plain "positive" test, but its bin width underflows to 0 and every band
    // edge in bins becomes infinite or NaN.
    const auto usable = [](double x) { return std::isnormal(x) && x > 0.0; };
    if (!usable(samplingFrequency) || !usable(baseFrequency) || bandsPerOctave < 1
        || samplesPerFrameOrder < 0 || samplesPerFrameOrder > MaximumFrameOrder)
        return -1;
    // The FFT bin width, fs / 2^(order + 1), must itself be normal, since buildBands divides band
    // edges by it.
    if (!usable(std::ldexp(samplingFrequency, -(samplesPerFrameOrder + 1))))
        return -1;
    // The band count that rounds the octaves from the base frequency to Nyquist.
    const double n =
        bandsPerOctave * std::log(samplingFrequency / 2.0 / baseFrequency) / std::log(2.0) + 0.5;
    // Written negated so that a NaN n fails too. With 44100 Hz, base 10 Hz and 12 per octave, n =
    // 12 * log2(2205) + 0.5 ≈ 133.79, giving 133 bands. A base frequency at or above Nyquist gives
    // n below 1.
    if (!(n >= 1.0 && n < MaximumNumberOfBands + 1.0))
        return -1;
    return int(n);
}

void QMaAnalysisFramework::releaseBands()
{
    // Leaves no band tables and numberOfBands_ 0, the state every band query tests for.
    bandCentres_.reset();
    bandMaps_.reset();
    zwickerBandMaps_.reset();
    numberOfBands_ = 0;
}

bool QMaAnalysisFramework::initialise(int numberOfSpectrums, int defaultSpectrumIndex,
                                      const char* initialisationString, double samplingFrequency,
                                      int samplesPerFrameOrder, int samplesPerTimeStep,
                                      double baseFrequency, int bandsPerOctave)
{
    // Stored before any check, so a refused call still leaves the requested ratio; only
    // samplingFrequency_ and the band tables mark the failure.
    baseFrequencyRatio_ = samplingFrequency / (2.0 * baseFrequency);
    // Old tables go first so that a refused call cannot leave tables sized for earlier parameters.
    releaseBands();
    // The spectrum names are rebuilt even when the band parameters then prove unusable.
    initialiseSpectrumNames(numberOfSpectrums, defaultSpectrumIndex, initialisationString);
    bandsPerOctave_ = bandsPerOctave;
    samplesPerTimeStep_ = samplesPerTimeStep;
    samplesPerFrameOrder_ = samplesPerFrameOrder;

    const int n = bandCount(samplingFrequency, baseFrequency, bandsPerOctave, samplesPerFrameOrder);
    if (n < 0) {
        samplingFrequency_ = 0.0;
        return false;
    }
    samplingFrequency_ = samplingFrequency;
    numberOfBands_ = n;
    bandCentres_.reset(new double[n]);
    bandMaps_.reset(new QMaAnalysisBandMap[n]);
    // Every element gets written: buildBands fills all n bin maps, and buildZwickerBands, which
    // reads them, fills all ZwickerBands maps.
    zwickerBandMaps_.reset(new QMaAnalysisBandMap[ZwickerBands]);
    buildBands(baseFrequency);
    buildZwickerBands();
    return true;
}

void QMaAnalysisFramework::buildBands(double baseFrequency)
{
    const double halfBand = std::pow(2.0, 1.0 / (2.0 * bandsPerOctave_));
    // Nyquist falls on bin 2^order with this width; 44100 Hz at order 10 gives about 21.53 Hz per
    // bin.
    const double binWidth = std::ldexp(samplingFrequency_, -(samplesPerFrameOrder_ + 1));
    // Band 0 is placed so that its centre is an equal-tempered semitone.
    double lower = bestBaseFrequency(baseFrequency, halfBand);
    for (int i = 0; i < numberOfBands_; ++i) {
        // Each band spans halfBand squared, split evenly around its centre, and its upper edge
        // becomes the next lower edge, so bands tile without gaps. With base 10 Hz and 12 per
        // octave, band 0 runs from about 9.446 Hz and is centred near 9.723 Hz.
        const double centre = halfBand * lower;
        const double upper = halfBand * centre;
        bandCentres_[i] = centre;
        QMaAnalysisBandMap& map = bandMaps_[i];
        // Bin k covers (k - 0.5) .. (k + 0.5) bin widths.
        const double a = lower / binWidth + 0.5;
        const double b = upper / binWidth - 0.5;
        map.firstIndex = int32_t(std::floor(a));
        map.lastIndex = int32_t(std::ceil(b));
        // A band inside one bin takes its width in bins as weight: at 21.53 Hz per bin, 100 .. 110
        // Hz gives a = 5.14 and b = 4.61, both indices 5, and weight 0.464.
        if (map.firstIndex == map.lastIndex) {
            map.firstWeight = map.lastWeight = (upper - lower) / binWidth;
        } else {
            // Otherwise the weights are the parts of the end bins inside the band. 1000 .. 1100 Hz
            // gives a = 46.94 and b = 50.59, so bins 46 .. 51 with weights 0.06 and 0.59, and bins
            // 47 .. 50 count whole.
            map.firstWeight = (map.firstIndex + 1) - a;
            map.lastWeight = b + 1 - map.lastIndex;
        }
        map.lowerFrequency = lower;
        map.upperFrequency = upper;
        // Log of the geometric mean of the edges, which for these bands equals the log of the
        // centre.
        map.logCentreFrequency = 0.5 * std::log(lower * upper);
        lower = upper;
    }
}

void QMaAnalysisFramework::buildZwickerBands()
{
    const int n = numberOfBands_;
    // Edges are geometric means of neighbouring entries of F, closed by 20 Hz and 20 kHz at the
    // two ends.
    const double* F = CoZwickerLoudness::FR;
    for (int j = 0; j < ZwickerBands; ++j) {
        const double lo = j == 0 ? 20.0 : std::sqrt(F[j - 1] * F[j]);
        const double hi = j == ZwickerBands - 1 ? 20000.0 : std::sqrt(F[j] * F[j + 1]);
        QMaAnalysisBandMap& map = zwickerBandMaps_[j];

        int i = 0;
        // Stops at the first analysis band that starts above lo, so the band before it is the one
        // containing lo.
        while (i < n && bandMaps_[i].lowerFrequency <= lo)
            ++i;
        // Every analysis band starts above lo, so the map begins with band 0 taken whole.
        if (i == 0) {
            map.firstIndex = 0;
            map.firstWeight = 1.0;
        } else {
            // With i == n the band starts inside or above the highest analysis
            // band: it takes the part of that band above its lower edge, which
            // is nothing when it starts above the layout.
            const QMaAnalysisBandMap& band = bandMaps_[i - 1];
            map.firstIndex = i - 1;
            map.firstWeight = std::clamp(
                (band.upperFrequency - lo) / (band.upperFrequency - band.lowerFrequency), 0.0, 1.0);
        }

        int k = map.firstIndex;
        // Stops at the first band reaching hi; the part of that band below hi becomes lastWeight.
        while (k < n && bandMaps_[k].upperFrequency < hi)
            ++k;
        if (k < n) {
            const QMaAnalysisBandMap& band = bandMaps_[k];
            map.lastIndex = k;
            map.lastWeight =
                (hi - band.lowerFrequency) / (band.upperFrequency - band.lowerFrequency);
        } else {
            // hi lies above the layout, so the map runs to the last band, taken whole.
            map.lastIndex = n - 1;
            map.lastWeight = 1.0;
        }
        if (i == n) {
            // Overrides the search above so such a band covers only band n - 1, with the clamped
            // fraction as both weights.
            map.lastIndex = map.firstIndex;
            map.lastWeight = map.firstWeight;
        }
        map.lowerFrequency = lo;
        map.upperFrequency = hi;
        map.logCentreFrequency = 0.5 * std::log(lo * hi);
    }
}

// ---- Spectrum names ----

bool QMaAnalysisFramework::extractChannelData(const char*& cursor, string_ext<char>& name,
                                              char& kind, string_ext<char>& first,
                                              string_ext<char>& second) const
{
    // Outputs are cleared first, so a call that finds nothing leaves empty strings and kind 0
    // rather than the previous entry.
    name.clear();
    first.clear();
    second.clear();
    kind = 0;
    if (!cursor || *cursor == 0)
        return false;
    // States: 0 name, 1 kind, 2 after the kind, 3 first component, 4 second
    // component, 5 further components (ignored).
    int state = 0;
    while (*cursor != 0) {
        const char c = *cursor++;
        // The character right after the first "#" is the kind, whatever it is; "mid#m#left#right"
        // yields name mid, kind m, first left and second right.
        if (state == 1) {
            kind = c;
            state = 2;
            continue;
        }
        // A "," ends the entry in every state but the kind, and the cursor has already passed it,
        // so the next call starts on the next entry.
        if (c == ',')
            break;
        if (c == '#') {
            state = std::min(state + 1, 5);
            continue;
        }
        if (state == 0)
            name.push_back(c);
        else if (state == 3)
            first.push_back(c);
        else if (state == 4)
            second.push_back(c);
    }
    // True even for an empty entry such as the middle of ",,"; only a cursor already at the end
    // gives false.
    return true;
}

void QMaAnalysisFramework::initialiseSpectrumNames(int numberOfSpectrums,
                                                   int defaultSpectrumIndex,
                                                   const char* initialisationString)
{
    // Returns before clearing anything, so these inputs keep the previous names and counts.
    if (numberOfSpectrums < 1 || !initialisationString)
        return;
    nameMap_.clear();
    channelMap_.clear();
    inverseChannelMap_.clear();
    midMap_.clear();
    sideMap_.clear();
    inverseMidMap_.clear();
    inverseSideMap_.clear();
    sideToMidMap_.clear();
    midChannelPairs_.reset();
    numberOfSpectrums_ = numberOfSpectrums;
    defaultSpectrumIndex_ = defaultSpectrumIndex;
    // The cursors below walk this stored copy, so the caller's string need not outlive the call.
    initialisationString_ = initialisationString;

    string_ext<char> name, first, second;
    char kind = 0;
    int channels = 0, mids = 0, sides = 0;
    const char* cursor = initialisationString_.c_str();
    for (int i = 0; i < numberOfSpectrums_; ++i) {
        // With fewer entries than numberOfSpectrums_, the extra spectra get an empty name and kind
        // 0 and join no kind map.
        extractChannelData(cursor, name, kind, first, second);
        // emplace keeps the first index for a repeated name, so a later spectrum with the same
        // name is not found by name.
        nameMap_.emplace(name, i);
        if (kind == 'c') {
            // Ordinals count up per kind in layout order: "l#c,r#c,m#m#l#r" gives channels 0 and 1
            // to spectra 0 and 1, and mid 0 to spectrum 2.
            channelMap_[i] = channels;
            inverseChannelMap_[channels++] = i;
        } else if (kind == 'm') {
            midMap_[i] = mids;
            inverseMidMap_[mids++] = i;
        } else if (kind == 's') {
            sideMap_[i] = sides;
            inverseSideMap_[sides++] = i;
        }
    }
    numberOfMidSpectra_ = mids;
    numberOfChannelSpectra_ = channels;

    if (mids > 0) {
        midChannelPairs_.reset(new QMaChannelPair[mids]());
        // A second pass reads each mid entry's components now that every channel is known, so a
        // mid may name channels listed after it.
        cursor = initialisationString_.c_str();
        int m = 0;
        while (m < mids && extractChannelData(cursor, name, kind, first, second)) {
            // extractChannelData has already moved the cursor, so skipping just goes on to the
            // next entry.
            if (kind != 'm')
                continue;
            // Components are resolved without fallback, then turned into channel ordinals; a name
            // that is missing or not a channel gives -1.
            midChannelPairs_[m].first =
                associatedIndex(channelMap_, spectrumIndex(first.c_str(), false));
            midChannelPairs_[m].second =
                associatedIndex(channelMap_, spectrumIndex(second.c_str(), false));
            ++m;
        }
    }

    auto mid = midMap_.begin();
    auto side = sideMap_.begin();
    // Both maps iterate in spectrum index order, with ordinals counting up from 0, so this pairs
    // the k-th side with the k-th mid; surplus spectra of either kind stay unpaired.
    for (; mid != midMap_.end() && side != sideMap_.end(); ++mid, ++side) {
        if (mid->second == side->second)
            sideToMidMap_[side->first] = mid->first;
    }
}

// ---- Look-ups ----

int QMaAnalysisFramework::associatedIndex(const IndexMap& map, int key)
{
    // Negative keys are refused before the search, so a -1 from one look-up can go straight into
    // another.
    if (key < 0)
        return -1;
    const auto found = map.find(key);
    return found == map.end() ? -1 : found->second;
}

int QMaAnalysisFramework::spectrumIndex(const char* name, bool fallback) const
{
    if (!name)
        return -1;
    const auto found = nameMap_.find(name);
    if (found != nameMap_.end())
        return found->second;
    if (!fallback)
        return -1;
    const NameToName* maps[2] = {nullptr, nullptr};
    // Fallback applies only to layouts with two channels or one. With two, "centre" becomes "mid";
    // with one, "rear left" reaches "mid" through the surround map once the stereo map has no
    // entry.
    if (numberOfChannelSpectra_ == 2) {
        maps[0] = &SurroundToStereo;
    } else if (numberOfChannelSpectra_ == 1) {
        maps[0] = &StereoToMono;
        maps[1] = &SurroundToMono;
    }
    for (const NameToName* map : maps) {
        if (!map)
            continue;
        const auto mapped = map->find(name);
        if (mapped != map->end())
            return spectrumIndex(mapped->second.c_str(), false);
    }
    return -1;
}

void QMaAnalysisFramework::spectrumName(int index, string_ext<char>& name) const
{
    name.clear();
    // A linear search; each index was stored under at most one name.
    for (const auto& [key, value] : nameMap_) {
        if (value == index) {
            name = key;
            return;
        }
    }
}

int QMaAnalysisFramework::channelIndex(int index) const
{
    return associatedIndex(channelMap_, index);
}

int QMaAnalysisFramework::midIndex(int index) const { return associatedIndex(midMap_, index); }

int QMaAnalysisFramework::sideIndex(int index) const { return associatedIndex(sideMap_, index); }

int QMaAnalysisFramework::spectrumIndexByChannelIndex(int channel) const
{
    return associatedIndex(inverseChannelMap_, channel);
}

int QMaAnalysisFramework::spectrumIndexByMidIndex(int mid) const
{
    return associatedIndex(inverseMidMap_, mid);
}

int QMaAnalysisFramework::spectrumIndexBySideIndex(int side) const
{
    return associatedIndex(inverseSideMap_, side);
}

int QMaAnalysisFramework::midAssociatedIndex(int sideSpectrumIndex) const
{
    return associatedIndex(sideToMidMap_, sideSpectrumIndex);
}

// ---- Band queries ----

double QMaAnalysisFramework::bestBaseFrequency(double frequency, double ratio) const
{
    // Rounds frequency * ratio down to a semitone of 440 Hz. For 10 Hz and ratio 2^(1/24), 10.293
    // Hz lies 65.01 semitones below 440 Hz and floors to 66 below, 9.723 Hz; dividing by the ratio
    // returns 9.446 Hz.
    return 440.0 * std::pow(2.0, std::floor(12.0 * std::log2(frequency * ratio / 440.0)) / 12.0)
           / ratio;
}

int QMaAnalysisFramework::interpolationPoints(int pointsPerBand, double& firstFrequency,
                                              double& ratio) const
{
    if (numberOfBands_ < 1)
        return 0;
    firstFrequency = bandMaps_[0].lowerFrequency;
    // For 133 bands at 12 per octave with 4 points each, this gives 529 points spaced by 2^(1/48),
    // the last on band 132's lower edge.
    ratio = std::pow(2.0, 1.0 / (double(bandsPerOctave_) * pointsPerBand));
    return (numberOfBands_ - 1) * pointsPerBand + 1;
}

int QMaAnalysisFramework::interpolationPoints(int pointsPerBand, double lowFrequency,
                                              double highFrequency, double& firstFrequency,
                                              double& ratio) const
{
    if (numberOfBands_ < 1)
        return 0;
    const int n = numberOfBands_;
    int start = 0;
    while (start < n && bandMaps_[start].lowerFrequency <= lowFrequency)
        ++start;
    // The band just below the first one that starts above lowFrequency; the
    // last band when none does.
    start = std::max(start - 1, 0);
    int end = start;
    // end stops on the first band reaching highFrequency and is clamped to the last band. The grid
    // spans bands start .. end, from start's lower edge to end's upper edge.
    while (end < n && bandMaps_[end].upperFrequency < highFrequency)
        ++end;
    end = std::min(end, n - 1);
    firstFrequency = bandMaps_[start].lowerFrequency;
    ratio = std::pow(2.0, 1.0 / (double(bandsPerOctave_) * pointsPerBand));
    return (end - start + 1) * pointsPerBand + 1;
}

void QMaAnalysisFramework::findBandIndexLimits(int& first, int& last, double lowFrequency,
                                               double highFrequency) const
{
    first = -1;
    last = -1;
    for (int i = 0; i < numberOfBands_; ++i) {
        const double centre = bandCentres_[i];
        if (first < 0 && centre >= lowFrequency)
            first = i;
        // The loop ends at the first centre above highFrequency; last is then the band before it,
        // whatever lowFrequency is.
        if (centre > highFrequency)
            break;
        last = i;
    }
    if (first < 0)
        first = 0;
}

double QMaAnalysisFramework::zwickerLoudness(const double* levels, const double* addedLevels,
                                             double offset, double lowFrequency,
                                             double highFrequency, bool normalised) const
{
    // Needs the Zwicker maps, which exist only after a successful initialise.
    if (!levels || !zwickerBandMaps_ || numberOfBands_ < 1)
        return 0.0;
    auto bandPower = [&](int i) {
        return power(levels[i] + (addedLevels ? addedLevels[i] : 0.0) + offset);
    };
    // The gain below shifts every band so their summed power reads 83 dB: bands totalling 60 dB
    // are raised by 23 dB.
    double sum = 0.0;
    for (int i = 0; i < numberOfBands_; ++i)
        sum += bandPower(i);
    // Loudness is taken at a total level of 83 dB.
    const double gain = 83.0 - levelOf(sum);

    const bool limited = lowFrequency != highFrequency;
    for (int j = 0; j < ZwickerBands; ++j) {
        const QMaAnalysisBandMap& map = zwickerBandMaps_[j];
        // A third-octave band's power is its first band weighted, inner bands whole and last band
        // weighted; a map whose ends coincide uses the first weight alone.
        double p = map.firstWeight * bandPower(map.firstIndex);
        if (map.lastIndex != map.firstIndex) {
            for (int k = map.firstIndex + 1; k < map.lastIndex; ++k)
                p += bandPower(k);
            p += map.lastWeight * bandPower(map.lastIndex);
        }
        double level = levelOf(p) + gain;
        const double centre = std::sqrt(map.lowerFrequency * map.upperFrequency);
        // Levels below 0 dB after the gain, and bands centred outside a limited range, enter the
        // calculator as 0 dB.
        if (level < 0.0 || (limited && (centre < lowFrequency || centre > highFrequency)))
            level = 0.0;
        zwicker_.bandLevels[j] = level;
    }
    zwicker_.calculate(CoZwickerDiffuseField);
    double loudness = 11.45088 * std::log2(zwicker_.totalLoudness) + 16.2315;
    // Without normalisation the gain is taken back out, so the result follows the spectrum's own
    // level.
    if (!normalised)
        loudness -= gain;
    return loudness;
}

double QMaAnalysisFramework::unWeightedPower(const double* powers, const double* weights) const
{
    if (!powers || numberOfBands_ < 1)
        return 0.0;
    double sum = 0.0;
    for (int i = 0; i < numberOfBands_; ++i)
        sum += powers[i] * (weights ? weights[i] : 1.0);
    return sum;
}

// ---- Persistence ----

bool QMaAnalysisFramework::write(OsiStructuredFile& file) const
{
    int64_t position = 0;
    // Fields go out in the fixed order read consumes them. The base frequency is stored as its
    // ratio to Nyquist, and no band tables are stored, since initialise rebuilds them.
    if (!file.beginClass(RecordName, RecordVersion, position))
        return false;
    OsiFileStream& stream = file.stream();
    // Narrowed to fixed 32-bit integers so the stored size does not depend on the platform's int.
    const int32_t spectra = numberOfSpectrums_;
    const int32_t defaultIndex = defaultSpectrumIndex_;
    const int32_t bandsPerOctave = bandsPerOctave_;
    const int32_t order = samplesPerFrameOrder_;
    const int32_t step = samplesPerTimeStep_;
    stream.write(&spectra, OsiFileStream::Long);
    stream.write(&defaultIndex, OsiFileStream::Long);
    stream.write(initialisationString_, true);
    stream.write(&baseFrequencyRatio_, OsiFileStream::Double);
    stream.write(&bandsPerOctave, OsiFileStream::Long);
    stream.write(&order, OsiFileStream::Long);
    stream.write(&step, OsiFileStream::Long);
    stream.write(&samplingFrequency_, OsiFileStream::Double);
    return file.endBlock(position) && file.ok();
}

bool QMaAnalysisFramework::read(OsiStructuredFile& file)
{
    int64_t position = 0;
    if (!file.beginClass(RecordName, RecordVersion, position)) {
        // The block is ended even on refusal, as it is after a failed field read below.
        file.endBlock(position);
        return false;
    }
    OsiFileStream& stream = file.stream();
    int32_t spectra = 0, defaultIndex = 0, bandsPerOctave = 0, order = 0, step = 0;
    double ratio = 0.0, samplingFrequency = 0.0;
    string_ext<char> layout;
    // The && chain stops at the first failed read, leaving the later fields at 0.
    bool ok = stream.read(&spectra, OsiFileStream::Long)
              && stream.read(&defaultIndex, OsiFileStream::Long) && stream.read(layout)
              && stream.read(&ratio, OsiFileStream::Double)
              && stream.read(&bandsPerOctave, OsiFileStream::Long)
              && stream.read(&order, OsiFileStream::Long)
              && stream.read(&step, OsiFileStream::Long)
              && stream.read(&samplingFrequency, OsiFileStream::Double);
    ok = file.endBlock(position) && ok;
    if (!ok)
        return false;

    // Everything is checked before anything is rebuilt, so a refused record
    // leaves the framework as it was.
    int entries = 0;
    {
        string_ext<char> name, first, second;
        char kind = 0;
        const char* cursor = layout.c_str();
        // Counts layout entries, stopping once it passes spectra, which is enough to tell whether
        // the string names every spectrum.
        while (entries <= spectra && extractChannelData(cursor, name, kind, first, second))
            ++entries;
    }
    // A zero ratio gives an infinite or NaN base here, which bandCount refuses.
    const double baseFrequency = samplingFrequency / (2.0 * ratio);
    // These checks include the only one on which initialise returns false, with the same
    // arguments, so the call below rebuilds without refusing.
    if (spectra < 1 || spectra > entries || defaultIndex < 0 || defaultIndex >= spectra
        || step < 1 || bandCount(samplingFrequency, baseFrequency, bandsPerOctave, order) < 0)
        return false;

    nameMap_.clear();
    return initialise(spectra, defaultIndex, layout.c_str(), samplingFrequency, order, step,
                      baseFrequency, bandsPerOctave);
}

void QMaAnalysisFramework::dump(OsiFileStream& stream, int& indent, const char* name) const
{
    // A negative indent counts as none; indent rises by 2 for the fields and is restored before
    // returning, so nested dumps line up.
    const std::string outer(std::size_t(std::max(indent, 0)), ' ');
    stream.printf("%sQMaAnalysisFramework %s\n", outer.c_str(), name ? name : "");
    stream.printf("%s{\n", outer.c_str());
    indent += 2;
    const std::string inner(std::size_t(std::max(indent, 0)), ' ');
    const char* q = inner.c_str();
    stream.printf("%sNumberOfSpectrums=%d\n", q, numberOfSpectrums_);
    stream.printf("%sDefaultSpectrumIndex=%d\n", q, defaultSpectrumIndex_);
    stream.printf("%sInitialisationString=%s\n", q, initialisationString_.c_str());
    stream.printf("%sBaseFrequencyRatio=%g\n", q, baseFrequencyRatio_);
    stream.printf("%sBandsPerOctave=%d\n", q, bandsPerOctave_);
    stream.printf("%sSamplesPerFrameOrder=%d\n", q, samplesPerFrameOrder_);
    stream.printf("%sSamplesPerTimeStep=%d\n", q, samplesPerTimeStep_);
    stream.printf("%sSamplingFrequency=%g\n", q, samplingFrequency_);
    indent -= 2;
    stream.printf("%s}\n", outer.c_str());
}
