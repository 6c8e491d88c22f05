// Spectra for the automatic EQ designs: a stereo analysis framework of any
// bands per octave and sampling rate, and average spectra whose every record
// holds a level (dB) given as a function of the band centre (Hz), optionally
// with a deterministic ripple that the designs should smooth away.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "qmaaverage.h"
#include "qmaframework.h"
#include "qmarecords.h"
#include "qmtestref.h"

namespace qmsautoeq {

inline constexpr const char* StereoLayout = "left#c,right#c,mid#m#left#right,side#s#left#right";

using qmtest::Ref;

inline Ref<QMaAnalysisFramework> framework(int bandsPerOctave, double rate = 44100.0)
{
    return Ref<QMaAnalysisFramework>(
        new QMaAnalysisFramework(4, 2, StereoLayout, rate, 13, 2048, 10.0, bandsPerOctave));
}

using LevelOf = std::function<double(double frequency)>;

// Every record of the average: level(centre) at each band.
inline Ref<QMaAverageSpectrum> spectrum(QMaAnalysisFramework* layout, const LevelOf& level)
{
    Ref<QMaAverageSpectrum> average(new QMaAverageSpectrum(layout, false, 0.0));
    for (int s = 0; s < average->SpectrumBuffers.count(); ++s) {
        QMaSpectrumRecord* record = average->SpectrumBuffers[s];
        for (int i = 0; i < record->numberOfBands(); ++i)
            record->bandMagnitude_dB(i, level(layout->bandCentres()[i]));
    }
    return average;
}

// A fixed pseudo-random ripple of about +-amplitude dB, the same for the same
// frequency in every run.
inline double ripple(double frequency, double amplitude)
{
    const double x = std::log(frequency);
    return amplitude * (0.6 * std::sin(37.0 * x) + 0.4 * std::sin(91.0 * x + 1.3));
}

// A music-like spectrum: rising below 60 Hz, a gentle tilt in the middle,
// falling above 10 kHz, with the ripple on top.
inline double musicLevel(double frequency)
{
    const double octave = std::log2(frequency / 1000.0);
    double level = -3.0 * octave;
    if (frequency < 60.0)
        level -= 18.0 * std::log2(60.0 / frequency);
    if (frequency > 10000.0)
        level -= 24.0 * std::log2(frequency / 10000.0);
    return level + ripple(frequency, 3.0);
}

// The named record's band levels.
inline std::vector<double> levels(const QMaAverageSpectrum* average, const char* name)
{
    const QMaSpectrumRecord* record = average->spectrumRecord(average->SpectrumBuffers, name, false);
    return std::vector<double>(record->levels(), record->levels() + record->numberOfBands());
}

}  // namespace qmsautoeq
