// Audio fixtures of the analysis tests: test signals (silence, sines at a
// known level in dBFS, in phase or in antiphase between channels, rising in
// level, after a silent lead-in) of any rate, channel count and length in
// frames, written as sound files through the staged module's sound stream
// into a temporary folder; and the two analysis passes run over such a file
// into an analysis file, as the analysis document runs them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <string>

#include "../dsp/dsptesthost.h"
#include "mdldsp.h"
#include "mdlsnd.h"
#include "qmapass1.h"
#include "qmapass2.h"
#include "qmsmodule.h"
#include "qmtestfiles.h"
#include "qmtestref.h"

namespace qmafixture {

// Loads the staged module into the process-wide handle, once.
inline bool loadModule()
{
    static const bool loaded = Module->isValid() || Module->load(dsptest::stagedModulePath().c_str());
    return loaded;
}

template <class T>
dsptest::Held<T> create(const char* classIdentifier, int32_t version)
{
    return dsptest::create<T>(*Module, classIdentifier, version);
}

using qmtest::Ref;

enum class Signal {
    Silence,
    // The same sine in every channel (L = R).
    Sine,
    // The sine in even channels, its negation in odd ones (L = -R).
    AntiPhase,
    // A sine whose level rises linearly in dB from level - 60 dB at the
    // first frame to level at the last, the same in every channel.
    Rising,
};

struct AudioFixture {
    Signal signal = Signal::Sine;
    int32_t channels = 2;
    int32_t rate = 44100;
    int64_t frames = 3 * 44100;
    double frequency = 1000.0;  // Hz
    double level = -6.0;        // peak level of the sine, dBFS
    int64_t silentFrames = 0;   // silence before the signal, within frames
    int32_t format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
};

inline double sampleOf(const AudioFixture& fixture, int64_t frame, int32_t channel)
{
    if (fixture.signal == Signal::Silence || frame < fixture.silentFrames)
        return 0.0;
    const double phase = 2.0 * std::numbers::pi * fixture.frequency * double(frame) / fixture.rate;
    double level = fixture.level;
    if (fixture.signal == Signal::Rising && fixture.frames > 1)
        level += 60.0 * (double(frame) / double(fixture.frames - 1) - 1.0);
    double value = std::pow(10.0, level / 20.0) * std::sin(phase);
    if (fixture.signal == Signal::AntiPhase && channel % 2 == 1)
        value = -value;
    return value;
}

// Writes the signal through the module's sound stream in blocks of 4096
// frames; false when the module or libsndfile refuses.
inline bool writeAudio(const std::string& path, const AudioFixture& fixture)
{
    constexpr int32_t block = 4096;
    if (!loadModule())
        return false;
    auto stream = create<MdlSndStream>(MdlSndStreamClassId, 2);
    auto buffer = create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
    SF_INFO info{};
    info.format = fixture.format;
    info.channels = fixture.channels;
    info.samplerate = fixture.rate;
    if (!stream || !buffer || !buffer->initialise(fixture.channels, block)
        || !stream->openForWriting(path.c_str(), info))
        return false;
    for (int64_t written = 0; written < fixture.frames;) {
        const int32_t n = int32_t(std::min<int64_t>(block, fixture.frames - written));
        for (int32_t f = 0; f < n; ++f)
            for (int32_t c = 0; c < fixture.channels; ++c)
                buffer->writeBuffer(c)[int64_t(f) * buffer->alignment()] = sampleOf(fixture, written + f, c);
        int32_t frame = 0;
        if (stream->write(buffer.get(), frame, n) != n)
            return false;
        written += n;
    }
    return stream->close();
}

// Spectrum layout of an analysis by channel count, as the analysis document
// chooses it; null for a count it cannot analyse.
struct Layout {
    int spectra;
    int defaultIndex;
    const char* text;
};
inline const Layout* layoutFor(int channels)
{
    static const Layout mono{1, 0, "mid#c"};
    static const Layout stereo{4, 2, "left#c,right#c,mid#m#left#right,side#s#left#right"};
    static const Layout surround{10, 2,
                                 "left#c,right#c,mid#m#left#right,side#s#left#right,rear left#c,"
                                 "rear right#c,rear mid#m#rear left#rear right,"
                                 "rear side#s#rear left#rear right,centre#c,sub#c"};
    return channels == 1 ? &mono : channels == 2 ? &stereo : channels == 6 ? &surround : nullptr;
}

// The smallest power of two above half a time step of 0.05 s: 2048 frames at
// 44.1 kHz, 1024 at 22.05 kHz, 4096 at 96 kHz.
inline int samplesPerTimeStep(double rate, double timeStep = 0.05)
{
    int n = int(timeStep * rate * 0.5);
    int h = 1;
    for (; n > 0; n /= 2)
        h *= 2;
    return h;
}

// The framework the analysis document makes for a file: frame order 13, base
// frequency 10 Hz, 12 bands per octave. Null for an unsupported channel count.
inline Ref<QMaAnalysisFramework> frameworkFor(int channels, double rate, int step = 0)
{
    const Layout* layout = layoutFor(channels);
    if (!layout)
        return nullptr;
    return Ref<QMaAnalysisFramework>(new QMaAnalysisFramework(
        layout->spectra, layout->defaultIndex, layout->text, rate, 13,
        step > 0 ? step : samplesPerTimeStep(rate), 10.0, 12));
}

inline dsptest::Held<MdlSndStream> openAudio(const std::string& path)
{
    if (!loadModule())
        return nullptr;
    auto stream = create<MdlSndStream>(MdlSndStreamClassId, 2);
    if (!stream || !stream->openForReading(path.c_str()))
        return nullptr;
    return stream;
}

// One analysed file: the framework, and both passes as a reader of the
// finished analysis file has them (block headers read, read handles ready).
struct Analysis {
    Ref<QMaAnalysisFramework> framework;
    Ref<QMaSpectrumByTimeStep> first;
    Ref<QMaTimeStepBySpectrum> second;
    std::string file;
    // moreAnalysis calls of each pass that answered true.
    int64_t firstCalls = 0;
    int64_t secondCalls = 0;
    QMaAnalysisFileStatus lastStatus;
};

// Runs both passes over the audio file into the analysis file at qma (the
// document's record "QMaAnalysisFile" holding the framework and both blocks),
// then reads it back. False when any stage fails.
inline bool analyse(const std::string& audio, const std::string& qma, Analysis& result, int step = 0)
{
    auto stream = openAudio(audio);
    if (!stream)
        return false;
    result.framework = frameworkFor(stream->channels(), stream->samplingRate(), step);
    if (!result.framework)
        return false;
    QMaAnalysisFramework* framework = result.framework.get();
    {
        OsiStructuredFile out(QMaSpectrumByTimeStep::AnalysisFileClassName,
                              QMaSpectrumByTimeStep::AnalysisFileVersion);
        int64_t header = 0;
        if (!out.open(qma.c_str(), true) || !out.beginClass("QMaAnalysisFile", 2, header)
            || !framework->write(out))
            return false;
        Ref<QMaSpectrumByTimeStep> first(new QMaSpectrumByTimeStep(framework, nullptr));
        QMaAnalysisFileStatus& status = result.lastStatus;
        if (!first->beginAnalysis(out, stream.get(), status))
            return false;
        while (first->moreAnalysis(out, stream.get(), status))
            ++result.firstCalls;
        OsiStructuredFile passFile(QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName,
                                   QMaSpectrumByTimeStep::SpectrumByTimeStepTmpVersion);
        first->endAnalysis(out, passFile, stream.get());
        Ref<QMaTimeStepBySpectrum> second(new QMaTimeStepBySpectrum(framework, nullptr));
        if (!second->beginAnalysis(out, passFile))
            return false;
        while (second->moreAnalysis(out, passFile, status))
            ++result.secondCalls;
        second->endAnalysis(out, passFile);
        const std::string passPath = passFile.path();
        passFile.close();
        std::remove(passPath.c_str());
        if (!out.endBlock(header) || !out.close(true))
            return false;
    }
    OsiStructuredFile in(QMaSpectrumByTimeStep::AnalysisFileClassName,
                         QMaSpectrumByTimeStep::AnalysisFileVersion);
    int64_t end = 0;
    Ref<QMaAnalysisFramework> stored(new QMaAnalysisFramework());
    result.first.reset(new QMaSpectrumByTimeStep(framework, nullptr));
    result.second.reset(new QMaTimeStepBySpectrum(framework, nullptr));
    result.file = qma;
    const bool ok = in.open(qma.c_str(), false) && in.beginClass("QMaAnalysisFile", 2, end)
                    && stored->read(in) && result.first->read(in) && result.second->read(in);
    in.endBlock(end);
    return ok;
}

// Fills the level array (numberOfBands + 2 values: bands, peak, RMS; dB) of
// one spectrum at one time step.
using LevelFiller = std::function<void(int step, int spectrum, double* levels, int bands)>;

// Writes a file of document class docClass holding one first-pass block of
// hand-made time steps (loudness 0), as pass one lays it out; the block
// begins right after the file's preamble.
inline bool writeFirstPassBlock(const std::string& path, const char* docClass, int docVersion,
                                QMaAnalysisFramework* framework, int32_t steps,
                                double maximumLevel, const LevelFiller& fill)
{
    OsiStructuredFile out(docClass, docVersion);
    int64_t block = 0;
    if (!out.open(path.c_str(), true)
        || !out.beginClass(QMaSpectrumByTimeStep::ClassName, QMaSpectrumByTimeStep::ClassVersion, block))
        return false;
    out.stream().write(&steps, OsiFileStream::Long);
    out.stream().write(&maximumLevel, OsiFileStream::Double);
    QMaSpectrumRecord record(framework, -200.0);
    for (int t = 0; t < steps; ++t) {
        for (int s = 0; s < framework->numberOfSpectrums(); ++s) {
            fill(t, s, record.levels(), record.numberOfBands());
            record.write(out);
        }
    }
    return out.endBlock(block) && out.close(true);
}

// Audio files written on first request into one temporary folder and kept
// for the tests that follow.
class AudioFolder {
public:
    AudioFolder() : temp_("qmaudio") {}

    bool ok() const { return temp_.ok(); }
    std::string path(const std::string& name) const { return temp_.path(name); }

    // The file `name` holding the signal; empty when it cannot be written.
    const std::string& file(const std::string& name, const AudioFixture& fixture)
    {
        auto found = files_.find(name);
        if (found != files_.end())
            return found->second;
        const std::string target = path(name);
        return files_[name] = writeAudio(target, fixture) ? target : std::string();
    }

private:
    qmtest::TempFolder temp_;
    std::map<std::string, std::string> files_;
};

} // namespace qmafixture
