// Synthetic analyses for the filter-plan tests: an analysis file (".qma")
// written directly, with a small band layout and first- and second-pass
// blocks whose levels a function gives (dB per time step, spectrum and value),
// then opened by the analysis document as the graphical program opens it.
// No audio and no module are needed, and the levels are known exactly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "costructuredfile.h"
#include "qmadocument.h"
#include "qmafixtures.h"
#include "qmaframework.h"
#include "qmapass2.h"
#include "qmasubanalysis.h"
#include "qmtestfiles.h"

namespace qmaplan {

using qmafixture::Ref;

struct AnalysisFixture {
    int32_t timeSteps = 100;
    int32_t channels = 2;            // 1: "mid" only; 2: left, right, mid and side
    double rate = 8000.0;            // Hz
    int32_t frameOrder = 8;
    int32_t stepFrames = 256;        // frames per time step
    double baseFrequency = 100.0;    // Hz
    int32_t bandsPerOctave = 1;
    // Level (dB) of value v (the bands, then peak and RMS level) of spectrum
    // s at time step t.
    std::function<double(int t, int s, int v)> level = [](int t, int, int v) {
        return -30.0 + 0.5 * v + (t % 7);
    };
};

inline Ref<QMaAnalysisFramework> frameworkFor(const AnalysisFixture& fixture)
{
    const qmafixture::Layout* layout = qmafixture::layoutFor(fixture.channels);
    if (!layout)
        return nullptr;
    return Ref<QMaAnalysisFramework>(new QMaAnalysisFramework(
        layout->spectra, layout->defaultIndex, layout->text, fixture.rate, fixture.frameOrder,
        fixture.stepFrames, fixture.baseFrequency, fixture.bandsPerOctave));
}

// The document's record "QMaAnalysisFile": the source's name and time, the
// framework, and both pass blocks as the passes store them.
inline bool writeAnalysis(const std::string& path, const std::string& source,
                          const AnalysisFixture& fixture)
{
    Ref<QMaAnalysisFramework> framework = frameworkFor(fixture);
    if (!framework || framework->numberOfBands() < 1)
        return false;
    const int spectra = framework->numberOfSpectrums();
    const int values = framework->numberOfBands() + 2;
    OsiStructuredFile out(QMaAnalysisFile::ClassName, QMaAnalysisFile::ClassVersion);
    int64_t record = 0;
    if (!out.open(path.c_str(), true)
        || !out.beginClass(QMaAnalysisFile::ClassName, QMaAnalysisFile::ClassVersion, record))
        return false;
    OsiFileStream& stream = out.stream();
    stream.write(string_ext<char>(source.c_str()), true);
    const int32_t time = 0;
    stream.write(&time, OsiFileStream::TimeValue);
    framework->write(out);

    double maximum = -200.0;
    for (int t = 0; t < fixture.timeSteps; ++t)
        for (int s = 0; s < spectra; ++s)
            maximum = std::max(maximum, fixture.level(t, s, values - 1));
    int64_t block = 0;
    out.beginClass(QMaSpectrumByTimeStep::ClassName, QMaSpectrumByTimeStep::ClassVersion, block);
    stream.write(&fixture.timeSteps, OsiFileStream::Long);
    stream.write(&maximum, OsiFileStream::Double);
    std::vector<double> levels(std::size_t(values + 1));
    for (int t = 0; t < fixture.timeSteps; ++t) {
        for (int s = 0; s < spectra; ++s) {
            levels[0] = fixture.level(t, s, values - 1);   // loudness: the RMS level
            for (int v = 0; v < values; ++v)
                levels[std::size_t(v) + 1] = fixture.level(t, s, v);
            stream.write(levels.data(), OsiFileStream::Double, int(levels.size()));
        }
    }
    out.endBlock(block);

    out.beginClass(QMaTimeStepBySpectrum::ClassName, QMaTimeStepBySpectrum::ClassVersion, block);
    stream.write(&fixture.timeSteps, OsiFileStream::Long);
    for (int s = 0; s < spectra; ++s) {
        // Per value, the time steps from the loudest down (the later first
        // among equals), written rank by rank.
        std::vector<std::vector<QMaValueAndTime>> sorted(static_cast<std::size_t>(values));
        for (int v = 0; v < values; ++v) {
            auto& column = sorted[std::size_t(v)];
            for (int t = 0; t < fixture.timeSteps; ++t)
                column.push_back({fixture.level(t, s, v), t, 0});
            std::stable_sort(column.begin(), column.end(),
                             [](const QMaValueAndTime& a, const QMaValueAndTime& b) {
                                 return a.value > b.value
                                        || (a.value == b.value && a.timeStep > b.timeStep);
                             });
        }
        std::vector<QMaValueAndTime> rank(static_cast<std::size_t>(values));
        for (int r = 0; r < fixture.timeSteps; ++r) {
            for (int v = 0; v < values; ++v)
                rank[std::size_t(v)] = sorted[std::size_t(v)][std::size_t(r)];
            stream.write(rank.data(), OsiFileStream::RawBlock, values, sizeof(QMaValueAndTime));
        }
    }
    out.endBlock(block);
    out.endBlock(record);
    return out.close(true);
}

// A folder with the synthetic analysis of folder/song.wav (the audio itself
// does not exist) opened as a document: its own filter, a flat one, is
// written and realised beside it.
class SyntheticAnalysis {
public:
    explicit SyntheticAnalysis(const AnalysisFixture& fixture = AnalysisFixture()) : spec_(fixture) {}

    bool open()
    {
        if (!folder_.ok())
            return false;
        source_ = folder_.path("song.wav");
        analysis_ = folder_.path("song.qma");
        if (!writeAnalysis(analysis_, source_, spec_))
            return false;
        document_.reset(new QMaAnalysisFile());
        return document_->open(analysis_.c_str(), spec_.frameOrder, 0.05, spec_.baseFrequency,
                               spec_.bandsPerOctave, "")
               && document_->tree() && document_->isPlayable();
    }

    QMaAnalysisFile* document() const { return document_.get(); }
    QMaSubAnalysis* root() const { return document_ ? document_->tree() : nullptr; }
    const AnalysisFixture& fixture() const { return spec_; }
    std::string path(const std::string& name) const { return folder_.path(name); }
    const std::string& dir() const { return folder_.dir(); }

private:
    AnalysisFixture spec_;
    qmtest::TempFolder folder_{"qmaplan"};
    std::string source_;
    std::string analysis_;
    Ref<QMaAnalysisFile> document_;
};

} // namespace qmaplan
