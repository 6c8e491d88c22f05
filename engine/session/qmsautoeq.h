// Automatic EQ designs: rewrite one named record of a filter curve (gain in dB
// per band) from analysed spectra (levels in dB per band). The smoothing
// design makes the filtered spectrum follow a smooth fit of itself between two
// limit frequencies, the matching design makes it follow a target spectrum
// there, and the null design pulls the filter inside a frequency range towards
// its level outside it. Widths and spacings are in octaves, limits in Hz (in
// either order; a negative limit asks for an automatic search of the range).
// The designs neither lock nor notify; the caller brackets the filter change.
#pragma once

#include <cstdint>
#include <memory>

class QMaAverageSpectrum;
class QMaSpectrumRecord;

// The band range of a design: found from two given frequencies, or from the
// shape of the filtered spectrum (the knees of its low and high end).
class QMsFindSpectrumLimits {
public:
    // The automatic search looks for the lower knee between the last band
    // below LowScanFrequency and the first band at or above KneeFrequency,
    // and for the upper knee above that band.
    static constexpr double LowScanFrequency = 20.0;    // Hz
    static constexpr double KneeFrequency = 950.0;      // Hz
    // The upper knee is moved away from a presence peak above these (Hz).
    static constexpr double PresenceFrequency = 1700.0;
    static constexpr double PresencePeakFrequency = 3000.0;

    QMsFindSpectrumLimits() = default;
    virtual ~QMsFindSpectrumLimits() = default;

    // Fills the four fields from the spectrum's record of that name; the
    // filtered levels add the filter's record of that name when the filter is
    // given and has one laid out like the spectrum's, else 1 dB. Given limits
    // (both at least 0) take the band at or below the smaller limit and the
    // band at or above the larger one (clamped to the bands). False when the
    // spectrum is null or lacks the record, and when the automatic search
    // finds no band at or above KneeFrequency; a knee the search cannot place
    // leaves its band at -1.
    bool findLimits(const QMaAverageSpectrum* spectrum, const QMaAverageSpectrum* filter, const char* name,
                    double limit1, double limit2);
    // Brings this set (found on spectrum) and other (found on otherSpectrum)
    // to their common frequency range, each expressed on its own bands. Sets
    // that do not overlap, or either set with an unset band, stay as they
    // are. False when either spectrum is null or lacks the record.
    bool intersection(const QMaAverageSpectrum* spectrum, const char* name, QMsFindSpectrumLimits& other,
                      const QMaAverageSpectrum* otherSpectrum);

    // Point source of the piecewise-linear fits of the automatic search:
    // context is a FitContext. With y null answers knot i's position, else
    // x = ln f and y = the filtered level of band start + i. Answers false
    // (delivered), true for a missing context.
    static bool fitterCallback(int i, double* x, double* y, void* context);

    int32_t UpperBand = -1;
    int32_t LowerBand = -1;
    double UpperFrequency = 0.0;  // Hz
    double LowerFrequency = 0.0;  // Hz

    // What fitterCallback reads: the knot positions (ln Hz) and their count,
    // the natural logarithms of the band centres (Hz), the spectrum's levels
    // and the filter's (null: +1 dB), and the first band of the points.
    struct FitContext {
        const double* knots = nullptr;
        int32_t knotCount = 3;
        const double* logCentres = nullptr;
        const double* levels = nullptr;
        const double* filter = nullptr;
        int32_t start = 0;
    };

    // The bands of one record as the searches and designs read them.
    struct Bands;

private:
    bool automaticLimits(const Bands& bands);
    void presencePeak(const Bands& bands);
    void lowerBandAt(const Bands& bands, double frequency);
    void upperBandAt(const Bands& bands, double frequency);
};

// Carries the three automatic designs. Each changes only the filter's record
// of the given name, and only when it answers true.
class OsiFindOptimumAverageFilter {
public:
    // The fitted spline's smoothing penalty.
    static constexpr double SmoothingWeight = 2.5;

    OsiFindOptimumAverageFilter() = default;
    virtual ~OsiFindOptimumAverageFilter() = default;

    // Fits a smooth spline to the filtered spectrum between the limits (one
    // knot per band outside them) and moves the filter by the fit's distance
    // to the filtered spectrum, smoothed by a Blackman window of
    // smoothingWidth (at least one band each side, at most the band count
    // less one). False, nothing changed, for a null argument, differing band counts, a
    // missing record, a width that is not finite, a knot spacing that is not
    // positive, a failed limit search or a failed fit.
    bool designSmoothingFilter(QMaAverageSpectrum* filter, const QMaAverageSpectrum* spectrum, const char* name,
                               double smoothingWidth, double knotSpacing, double limit1, double limit2);
    // Moves the filter so that the filtered spectrum follows the target (which
    // may have another band layout) plus a smooth, nearly level difference
    // inside the common range of both spectra's limits. Fails as the
    // smoothing design does, and when the target lacks the record or no
    // spline can be built through it.
    bool designMatchingFilter(QMaAverageSpectrum* filter, const QMaAverageSpectrum* spectrum,
                              const QMaAverageSpectrum* target, const char* name, double smoothingWidth,
                              double knotSpacing, double limit1, double limit2);
    // Pulls the filter inside [limit1, limit2] (Hz, either order) towards the
    // mean level of the bands outside, smoothed by a Blackman window of width
    // (octaves). The mean divides the outside bands' sum by the count of all
    // bands. False, nothing changed, for a null filter, a missing record, a
    // width that is not finite or a range that leaves no band outside.
    bool nullFilter(QMaAverageSpectrum* filter, const char* name, double limit1, double limit2, double width);

    // 2h+1 Blackman weights of half-width h (h >= 1) and their sum; null, sum
    // 0, for h below 1 (a window of no width has no defined weight) or beyond
    // MaximumHalfWidth.
    static constexpr int MaximumHalfWidth = 1 << 20;
    static std::unique_ptr<double[]> createBlackmanWindow(int h, double& sum);
    // Window smoother of the filtered spectrum (the filter's levels added, or
    // 1 dB without filter) over bands 0 .. n - 1: bands outside [first, last]
    // (-1: the first or the last band) get 0; inside, the window reaches
    // beyond an edge through the point reflection 2 v(edge) - v(2 edge - k),
    // the mirrored index held inside the range. Nothing for a null argument,
    // a window sum of 0 or a band count that the records do not hold.
    static void smoothSpectrum(const QMaSpectrumRecord* spectrum, const QMaSpectrumRecord* filter, int n,
                               double* out, const double* window, double windowSum, int h, int first,
                               int last);

    // Stored by the smoothing and matching designs from their arguments
    // (octaves); nothing reads them back.
    double SmoothingWidth = 0.0;
    double KnotSpacing = 0.0;

private:
    struct Design;
    // Stores width and spacing, then checks the arguments and binds the
    // records as both fitted designs do.
    bool begin(Design& design, QMaAverageSpectrum* filter, const QMaAverageSpectrum* spectrum, const char* name,
               double smoothingWidth, double knotSpacing, double limit1, double limit2);
    bool fitAndApply(Design& design, const QMsFindSpectrumLimits& limits, bool slopeOnly);
};
