// End-to-end session fixture: a generated stereo file of tone bursts,
// analysed by the analysis document as the analyser service does it
// (beginAnalysis, moreAnalysis until false, endAnalysis) into its ".qma" in
// the ".qmc" working folder, then opened as the graphical program opens it,
// its root split, gains and air changed, the filter saved as a ".qmf" and
// realised into its ".qmfr". Tests of the processing engine, the services
// and the player start from such a session.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qmadocument.h"
#include "qmafixtures.h"
#include "qmarealisation.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"
#include "qmtestfiles.h"

namespace qmasession {

using qmafixture::Ref;

// The analysis parameters every program uses: frame order 13, time step
// 0.05 s, base frequency 10 Hz, 12 bands per octave.
constexpr int FrameOrder = 13;
constexpr double TimeStep = 0.05;
constexpr double BaseFrequency = 10.0;
constexpr int BandsPerOctave = 12;

using qmtest::FileSizeLimit;

// Writes frames x channels samples given by sample(frame, channel) (full
// scale 1.0) as a float WAV file through the module's sound stream; false
// when the module or libsndfile refuses.
inline bool writeSignal(const std::string& path, int32_t channels, int32_t rate, int64_t frames,
                        const std::function<double(int64_t, int32_t)>& sample)
{
    constexpr int32_t block = 4096;
    if (!qmafixture::loadModule())
        return false;
    auto stream = qmafixture::create<MdlSndStream>(MdlSndStreamClassId, 2);
    auto buffer = qmafixture::create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
    SF_INFO info{};
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    info.channels = channels;
    info.samplerate = rate;
    if (!stream || !buffer || !buffer->initialise(channels, block)
        || !stream->openForWriting(path.c_str(), info))
        return false;
    for (int64_t done = 0; done < frames;) {
        const int32_t n = int32_t(std::min<int64_t>(block, frames - done));
        for (int32_t f = 0; f < n; ++f)
            for (int32_t c = 0; c < channels; ++c)
                buffer->writeBuffer(c)[int64_t(f) * buffer->alignment()] = sample(done + f, c);
        int32_t frame = 0;
        if (stream->write(buffer.get(), frame, n) != n)
            return false;
        done += n;
    }
    return stream->close();
}

// Tone bursts: a sine of `frequency` Hz at `level` dBFS peak, on for
// burstSeconds and off for gapSeconds in turn, starting with a burst; the
// right channel carries it at rightLevel dB relative to the left.
struct BurstSignal {
    int32_t rate = 44100;
    int64_t frames = 3 * 44100;
    double frequency = 1000.0;   // Hz
    double level = -12.0;        // dBFS
    double rightLevel = -6.0;    // dB
    double burstSeconds = 0.25;
    double gapSeconds = 0.25;
};

inline bool writeBursts(const std::string& path, const BurstSignal& bursts)
{
    const double period = bursts.burstSeconds + bursts.gapSeconds;
    const auto sample = [&bursts, period](int64_t frame, int32_t channel) {
        const double t = double(frame) / bursts.rate;
        if (period > 0.0 && std::fmod(t, period) >= bursts.burstSeconds)
            return 0.0;
        const double level = bursts.level + (channel == 1 ? bursts.rightLevel : 0.0);
        return std::pow(10.0, level / 20.0) * std::sin(2.0 * M_PI * bursts.frequency * t);
    };
    return writeSignal(path, 2, bursts.rate, bursts.frames, sample);
}

// Analyses the audio file into its ".qma" the way the analyser service
// does; calls counts the moreAnalysis calls that answered true. False when
// the analysis could not begin (done reports an analysis found valid).
inline bool analyse(const std::string& audio, int64_t* calls = nullptr, bool* done = nullptr)
{
    Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
    bool found = false;
    const bool begun = document->beginAnalysis(audio.c_str(), FrameOrder, TimeStep, BaseFrequency,
                                               BandsPerOctave, found, true);
    if (done)
        *done = found;
    QMaAnalysisFileStatus status;
    int64_t count = 0;
    while (document->moreAnalysis(status))
        ++count;
    document->endAnalysis(status, true);
    document->close();
    if (calls)
        *calls = count;
    return begun;
}

inline Ref<QMaAnalysisFile> openDocument(const std::string& path, const char* filter = "")
{
    Ref<QMaAnalysisFile> document(new QMaAnalysisFile());
    if (!document->open(path.c_str(), FrameOrder, TimeStep, BaseFrequency, BandsPerOctave, filter))
        return nullptr;
    return document;
}

struct SessionSettings {
    BurstSignal audio;
    // Time steps at which the root's range is split, in order.
    std::vector<int> splits{20};
    // Gain (dB) and air in force on each child of the root, by list order;
    // the root's own gain is the outer gain.
    std::vector<double> childGains{-3.0, 2.0};
    std::vector<double> childAir{0.0, 0.5};
    double outerGain = -1.5;   // dB
};

// A session: the files of one analysed audio file and the open document
// with its filter saved and realised.
struct Session {
    std::string audio;
    std::string workingFolder;    // ".qmc"
    std::string analysisFile;     // ".qma"
    std::string filterFile;       // ".qmf", saved in the temporary folder
    std::string realisationFile;  // the ".qmfr" of the saved filter
    Ref<QMaAnalysisFile> document;
    int64_t analysisCalls = 0;    // moreAnalysis calls that answered true
    int32_t timeSteps = 0;
};

// Builds a session in folder (a temporary folder of the test): writes
// session.wav, analyses it, opens it, splits the root, sets gains, air and
// the outer gain, saves session.qmf and realises it. False at the first step
// that fails.
inline bool createSession(const std::string& folder, Session& session,
                          const SessionSettings& settings = SessionSettings())
{
    session.audio = folder + "/session.wav";
    session.workingFolder = session.audio + ".qmc";
    session.analysisFile = session.workingFolder + "/session.wav.qma";
    session.filterFile = folder + "/session.qmf";
    if (!writeBursts(session.audio, settings.audio)
        || !analyse(session.audio, &session.analysisCalls))
        return false;
    session.document = openDocument(session.audio);
    QMaAnalysisFile* document = session.document.get();
    if (!document || !document->isPlayable())
        return false;
    session.timeSteps = document->firstPass()->numberOfTimeSteps();
    for (int step : settings.splits) {
        if (!document->splitAtTime(step, nullptr, nullptr))
            return false;
    }
    QMaSubAnalysis* root = document->tree();
    const std::vector<QMaSubAnalysis*>& children = root->subAnalyses();
    for (std::size_t i = 0; i < children.size(); ++i) {
        QMaTimeSelection* selection = children[i]->timeSelection();
        if (!selection)
            return false;
        if (i < settings.childGains.size())
            selection->gain(settings.childGains[i]);
        if (i < settings.childAir.size())
            selection->air(settings.childAir[i]);
    }
    // The root's gain is the outer gain of the whole filter.
    root->timeSelection()->gain(settings.outerGain);
    if (!document->saveFilter(session.filterFile.c_str()))
        return false;
    document->createFilterRealisationFile();
    const QMaFilterRealisationFile* realisation = document->realisationFile();
    if (!realisation || realisation->numberOfSegments() < 1)
        return false;
    session.realisationFile = realisation->fileName();
    return true;
}

} // namespace qmasession
