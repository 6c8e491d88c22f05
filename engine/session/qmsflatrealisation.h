// The flat filter realisation of an audio file that comes without one of its
// own: the file is analysed (an analysis its working folder already keeps is
// reused), its flat ("null") filter is saved and realised into
// <audio>.qmc/<audio name>.null.qmfr. Opened with it, the file plays and
// renders through gain, air, dynamics and the limiter with the equaliser
// flat. Runs to its end inside make(), reporting progress as it goes.
#pragma once

#include "costring.h"

// The parameters of every analysis the engine makes or opens: frame order,
// time step (s), base frequency (Hz) and bands per octave.
constexpr int QMsAnalysisFrameOrder = 13;
constexpr double QMsAnalysisTimeStep = 0.05;
constexpr double QMsAnalysisBaseFrequency = 10.0;
constexpr int QMsAnalysisBandsPerOctave = 12;

// Called with 0, 5, ..., 100, each at most once and in rising order, while
// an analysis runs; nothing is reported when a kept analysis is used.
using QMsFlatRealisationProgress = void (*)(int percent, void* user);

class QMsFlatRealisation {
public:
    QMsFlatRealisation() = default;
    QMsFlatRealisation(const QMsFlatRealisation&) = delete;
    QMsFlatRealisation& operator=(const QMsFlatRealisation&) = delete;
    virtual ~QMsFlatRealisation() = default;

    // Where the flat realisation of an audio file lies; empty for a null or
    // empty path.
    static string_ext<char> pathFor(const char* audio);

    // Makes the flat realisation of the audio file, analysing it first when
    // its working folder holds no valid analysis. True with path() set;
    // otherwise false with reason() saying why (the file is not sound that
    // can be read, or its analysis or realisation could not be written),
    // and no analysis left half written.
    bool make(const char* audio, QMsFlatRealisationProgress progress, void* user);

    const string_ext<char>& path() const { return path_; }
    const string_ext<char>& reason() const { return reason_; }

private:
    string_ext<char> path_;
    string_ext<char> reason_;
};
