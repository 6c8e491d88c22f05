// Two small pieces of the analysis vocabulary: the name of the musical note
// nearest to a frequency, for labels on frequency axes, and the magnitude
// responses of single equaliser sections (peaking and shelving). Frequencies
// are in Hz; magnitudes and gains are linear factors (1 is flat).
#pragma once

#include "costring.h"

// Appends prefix, the note name ("A" .. "G#") and its octave digit (0 .. 7,
// counted from A: 440 Hz is A4, 523.25 Hz is C4) and suffix to out. Each
// note owns the band from 50 cents below to 50 cents above it. Nothing is
// appended unless the frequency lies strictly between 26.717128 Hz and
// 6839.584768 Hz. Prefix and suffix may be null.
void QMaFrequencyToNote(string_ext<char>& out, double frequency, const char* prefix,
                        const char* suffix);

// A single equaliser section, seen through its magnitude response.
class QMaGenericFilterSection {
public:
    QMaGenericFilterSection() = default;
    QMaGenericFilterSection(const QMaGenericFilterSection&) = default;
    QMaGenericFilterSection& operator=(const QMaGenericFilterSection&) = default;
    virtual ~QMaGenericFilterSection() = default;

    // The section's magnitude at frequency (Hz); with invert, that of the
    // section that undoes it.
    virtual double magnitude(double frequency, bool invert) const = 0;
};

// A peaking section: gain g at f0, tending to 1 far from it; a peak for
// g > 1 and a dip of the same shape for 1/g.
class QMaParametricFilterSection : public QMaGenericFilterSection {
public:
    QMaParametricFilterSection(double q, double f0, double g) : q(q), f0(f0), g(g) {}

    // The response of the section (f0, q, g) at frequency; q 0 gives g at
    // every frequency.
    static double magnitude(double frequency, double f0, double q, double g);
    // With invert the gain is 1/g.
    double magnitude(double frequency, bool invert) const override;

    double q;    // quality factor; 0 means the whole band
    double f0;   // centre frequency, Hz
    double g;    // gain at f0, linear
};

// A shelving section: (f / f0)^s on one side of the corner f0, 1 on the
// other.
class QMaShelvingFilterSection : public QMaGenericFilterSection {
public:
    QMaShelvingFilterSection(double f0, double s, bool side) : f0(f0), s(s), side(side) {}

    // The response at frequency of a section with corner f0 and slope s on
    // this section's side.
    double magnitude(double frequency, double f0, double s) const;
    // With invert the slope is -s.
    double magnitude(double frequency, bool invert) const override;

    double f0;   // corner frequency, Hz
    double s;    // slope, an exponent of f / f0
    bool side;   // false: acts below the corner; true: acts above it
};
