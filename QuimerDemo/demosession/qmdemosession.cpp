#include "qmdemosession.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <system_error>
#include <vector>

#include "mdldsp.h"
#include "mdlsnd.h"
#include "qmaaverage.h"
#include "qmadocument.h"
#include "qmafilterplan.h"
#include "qmarealisation.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"
#include "qmsmoduleobject.h"

namespace {

namespace fs = std::filesystem;

// The analysis every program of the system uses: frames of 2^13 samples,
// 0.05 s time steps, bands from 10 Hz at 12 per octave.
constexpr int FrameOrder = 13;
constexpr double TimeStep = 0.05;
constexpr double BaseFrequency = 10.0;
constexpr int BandsPerOctave = 12;

// Gain (dB) and air of each segment; the root's gain is the outer gain.
constexpr double SegmentGain[3] = {0.0, -1.0, 0.0};
constexpr double SegmentAir[3] = {0.0, 0.0, 0.3};
constexpr double OuterGain = -1.5;

// A smooth step from 0 below `from` Hz to 1 above `to` Hz, over log frequency.
double shelf(double frequency, double from, double to)
{
    const double x = (std::log2(frequency) - std::log2(from)) / (std::log2(to) - std::log2(from));
    const double t = std::clamp(x, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// A bell of width `octaves` around centre Hz.
double bell(double frequency, double centre, double octaves)
{
    const double x = std::log2(frequency / centre) / octaves;
    return std::exp(-x * x * 2.0);
}

// The piece: a chord progression of bright, decaying tones over a bass line
// and a noise hi-hat, 120 beats a minute, the chord notes spread left to
// right. Samples in frame order, left and right interleaved.
std::vector<double> composePiece()
{
    const int frames = int(QMDemoSession::Seconds * QMDemoSession::Rate);
    std::vector<double> samples(std::size_t(frames) * 2, 0.0);
    const double rate = QMDemoSession::Rate;
    const double beat = 0.5;
    // C, A minor, F and G major as MIDI notes, two bars of four beats each.
    const int chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    const double pan[3] = {0.2, 0.5, 0.8};
    auto hz = [](int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); };
    auto add = [&](int frame, double value, double right) {
        if (frame < 0 || frame >= frames)
            return;
        samples[std::size_t(frame) * 2] += value * std::sqrt(1.0 - right);
        samples[std::size_t(frame) * 2 + 1] += value * std::sqrt(right);
    };
    // A saw-like tone: harmonics at 1/k up to 12 kHz, a 10 ms attack and
    // an exponential decay.
    auto tone = [&](double start, double length, double frequency, double level, double right, double decay) {
        const int first = int(start * rate);
        const int count = int(length * rate);
        for (int i = 0; i < count; ++i) {
            const double t = i / rate;
            const double envelope = std::min(1.0, t / 0.01) * std::exp(-t / decay);
            double value = 0.0;
            for (int k = 1; k * frequency < 12000.0 && k <= 24; ++k)
                value += std::sin(2.0 * std::numbers::pi * k * frequency * t) / k;
            add(first + i, level * envelope * value, right);
        }
    };
    const int beats = int(QMDemoSession::Seconds / beat);
    for (int b = 0; b < beats; ++b) {
        const double start = b * beat;
        const int* chord = chords[(b / 4) % 4];
        if (b % 4 == 0)
            for (int n = 0; n < 3; ++n)
                tone(start, 4 * beat, hz(chord[n]), 0.08, pan[n], 1.2);
        tone(start, beat, hz(chord[0] - 24), 0.25, 0.5, 0.35);
    }
    // The hi-hat: noise from a fixed generator, differenced to make it
    // bright, on every eighth note.
    uint32_t state = 12345;
    auto noise = [&state] {
        state = state * 1664525u + 1013904223u;
        return double(state >> 8) / double(1u << 24) * 2.0 - 1.0;
    };
    for (int e = 0; e < beats * 2; ++e) {
        const int first = int(e * beat / 2.0 * rate);
        double previous = 0.0;
        for (int i = 0; i < int(0.08 * rate); ++i) {
            const double value = noise();
            add(first + i, 0.12 * std::exp(-i / rate / 0.02) * (value - previous), 0.7);
            previous = value;
        }
    }
    // Peak at -3 dBFS.
    double peak = 0.0;
    for (double s : samples)
        peak = std::max(peak, std::fabs(s));
    const double scale = peak > 0.0 ? std::pow(10.0, -3.0 / 20.0) / peak : 1.0;
    for (double& s : samples)
        s *= scale;
    return samples;
}

} // namespace

QMDemoSession::QMDemoSession(const std::string& folder)
    : folder_(folder), audio_(folder + "/demo.wav"), filter_(folder + "/demo.qmf"),
      // The realisation is kept in the piece's working folder, beside its
      // analysis, where the analysis document puts it.
      realisation_(folder + "/demo.wav.qmc/demo.qmfr")
{
}

double QMDemoSession::curve(int segment, double frequency)
{
    switch (segment) {
    case 0: // warm: more bass, less top
        return 6.0 * (1.0 - shelf(frequency, 100.0, 300.0)) - 6.0 * shelf(frequency, 3000.0, 8000.0);
    case 1: // bright: less bass, a presence lift
        return -4.0 * (1.0 - shelf(frequency, 150.0, 400.0)) + 8.0 * bell(frequency, 5000.0, 1.2);
    default: // scooped mids
        return -8.0 * bell(frequency, 600.0, 1.0) + 3.0 * shelf(frequency, 6000.0, 12000.0);
    }
}

bool QMDemoSession::complete() const
{
    std::error_code error;
    if (!fs::is_regular_file(audio_, error) || !fs::is_regular_file(realisation_, error))
        return false;
    OsiHeld<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(realisation_.c_str()));
    return file->read() && file->numberOfSegments() == 3;
}

void QMDemoSession::removeLeftovers() const
{
    std::error_code error;
    for (const std::string& path : {audio_, filter_})
        fs::remove(path, error);
    fs::remove_all(audio_ + ".qmc", error);
}

bool QMDemoSession::make(std::string& reason) const
{
    std::error_code error;
    fs::create_directories(folder_, error);
    if (!fs::is_directory(folder_, error)) {
        reason = "The folder " + folder_ + " cannot be made.";
        return false;
    }
    removeLeftovers();
    if (writePiece(reason) && analyse(reason) && design(reason))
        return true;
    removeLeftovers();
    return false;
}

bool QMDemoSession::writePiece(std::string& reason) const
{
    constexpr int32_t Block = 4096;
    auto stream = QMsCreateModuleObject<MdlSndStream>(MdlSndStreamClassId, 2);
    auto buffer = QMsCreateModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
    SF_INFO info{};
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    info.channels = 2;
    info.samplerate = Rate;
    if (!stream || !buffer || !buffer->initialise(2, Block) || !stream->openForWriting(audio_.c_str(), info)) {
        reason = "The piece " + audio_ + " cannot be written (is the DSP module beside the program?).";
        return false;
    }
    const std::vector<double> samples = composePiece();
    const int64_t frames = int64_t(samples.size() / 2);
    for (int64_t done = 0; done < frames;) {
        const int32_t n = int32_t(std::min<int64_t>(Block, frames - done));
        for (int32_t f = 0; f < n; ++f)
            for (int32_t c = 0; c < 2; ++c)
                buffer->writeBuffer(c)[int64_t(f) * buffer->alignment()] = samples[std::size_t((done + f) * 2 + c)];
        int32_t frame = 0;
        if (stream->write(buffer.get(), frame, n) != n) {
            reason = "The piece " + audio_ + " could not be written whole.";
            return false;
        }
        done += n;
    }
    if (!stream->close()) {
        reason = "The piece " + audio_ + " could not be completed.";
        return false;
    }
    return true;
}

bool QMDemoSession::analyse(std::string& reason) const
{
    OsiHeld<QMaAnalysisFile> document(new QMaAnalysisFile());
    bool found = false;
    if (!document->beginAnalysis(audio_.c_str(), FrameOrder, TimeStep, BaseFrequency, BandsPerOctave, found,
                                 true)) {
        reason = "The analysis of " + audio_ + " could not begin.";
        return false;
    }
    QMaAnalysisFileStatus status;
    while (document->moreAnalysis(status)) {
    }
    document->endAnalysis(status, true);
    document->close();
    return true;
}

bool QMDemoSession::design(std::string& reason) const
{
    OsiHeld<QMaAnalysisFile> document(new QMaAnalysisFile());
    if (!document->open(audio_.c_str(), FrameOrder, TimeStep, BaseFrequency, BandsPerOctave, "")
        || !document->isPlayable()) {
        reason = "The analysis of " + audio_ + " could not be opened.";
        return false;
    }
    for (int step : SegmentStarts)
        if (!document->splitAtTime(step, nullptr, nullptr)) {
            reason = "The piece could not be split into its segments.";
            return false;
        }
    QMaSubAnalysis* root = document->tree();
    const std::vector<QMaSubAnalysis*>& segments = root->subAnalyses();
    if (segments.size() != 3) {
        reason = "The piece does not have three segments.";
        return false;
    }
    for (int s = 0; s < 3; ++s) {
        QMaSubAnalysis* node = segments[std::size_t(s)];
        // The curve on the mid and side spectra makes it the curve of both
        // channels; left and right stay flat.
        QMaAverageSpectrum* filter = node->beginFilterChange();
        if (!filter || filter->SpectrumBuffers.count() != 4) {
            reason = "The piece's filter has no stereo spectra.";
            return false;
        }
        for (int spectrum : {2, 3}) {
            QMaSpectrumRecord* record = filter->SpectrumBuffers[spectrum];
            for (int band = 0; band < record->numberOfBands(); ++band) {
                double centre = 0.0, level = 0.0;
                record->band_dB(band, centre, level);
                record->bandMagnitude_dB(band, curve(s, centre));
            }
        }
        node->endFilterChange(FilterChanged);
        node->timeSelection()->gain(SegmentGain[s]);
        node->timeSelection()->air(SegmentAir[s]);
    }
    root->timeSelection()->gain(OuterGain);
    if (!document->saveFilter(filter_.c_str())) {
        reason = "The filter " + filter_ + " could not be saved.";
        return false;
    }
    document->createFilterRealisationFile();
    const QMaFilterRealisationFile* file = document->realisationFile();
    if (!file || std::string(file->fileName().c_str()) != realisation_ || !complete()) {
        reason = "The filter realisation " + realisation_ + " could not be written.";
        return false;
    }
    return true;
}
