#include "qmanotes.h"

#include <algorithm>
#include <cmath>

namespace {

const char* const NoteNames[12] = {"A", "A#", "B", "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#"};

// A quarter tone below A0 (27.5 Hz), so that each note's band is centred on
// it; the range ends eight octaves higher.
constexpr double LowestFrequency = 26.717128;
constexpr double HighestFrequency = 6839.584768;

} // namespace

void QMaFrequencyToNote(string_ext<char>& out, double frequency, const char* prefix,
                        const char* suffix)
{
    if (!(frequency > LowestFrequency && frequency < HighestFrequency))
        return;
    const double x = std::log2(frequency / LowestFrequency);
    // Rounding can carry a frequency just below a boundary onto it; the
    // clamps keep the octave and the note inside their ranges.
    const int octave = std::clamp(int(std::floor(x)), 0, 7);
    const int note = std::clamp(int(std::floor((x - octave) * 12.0)), 0, 11);
    if (prefix)
        out += prefix;
    out += NoteNames[note];
    out += char('0' + octave);
    if (suffix)
        out += suffix;
}

double QMaParametricFilterSection::magnitude(double frequency, double f0, double q, double g)
{
    if (q == 0.0)
        return g;
    const double w = frequency / f0;
    const double b = w * w - 1.0;
    // Scaling the width of the pole pair (dip) or of the zero pair (peak) by
    // the gain makes g and 1/g mirror images of each other.
    const double q1 = g <= 1.0 ? g * q : q;
    const double q2 = g <= 1.0 ? q : q / g;
    const double zeros = w / q2;
    const double poles = w / q1;
    return std::sqrt((b * b + zeros * zeros) / (b * b + poles * poles));
}

double QMaParametricFilterSection::magnitude(double frequency, bool invert) const
{
    return magnitude(frequency, f0, q, invert ? 1.0 / g : g);
}

double QMaShelvingFilterSection::magnitude(double frequency, double f0, double s) const
{
    const bool flat = side ? frequency <= f0 : frequency >= f0;
    return flat ? 1.0 : std::pow(frequency / f0, s);
}

double QMaShelvingFilterSection::magnitude(double frequency, bool invert) const
{
    return magnitude(frequency, f0, invert ? -s : s);
}
