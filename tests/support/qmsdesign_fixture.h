// Filter realisation files (".qmfr") written directly for the process design
// tests and benchmarks: the real band layout of a mono or stereo analysis at
// 44.1 kHz, and segments whose time steps, combination, revision, gain, air,
// filter curve (a flat level in dB on every spectrum) and gain series (dB
// per time step) the test chooses. No analysis is needed, and every value
// the design reads is known exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "costructuredfile.h"
#include "qmaaverage.h"
#include "qmafixtures.h"
#include "qmarealisation.h"

namespace qmsdesign {

using qmafixture::Ref;

struct Segment {
    int32_t begin = 0;   // first time step
    int32_t end = 0;     // exclusive
    int32_t combination = 0;
    int32_t revision = 1;
    double gain = 0.0;       // dB
    double air = 0.0;
    double curve = 0.0;      // dB, every band of every spectrum
    // Gain series of every spectrum over the segment's steps (dB); none when
    // hasSeries is false.
    double series = 0.0;
    bool hasSeries = false;
};

struct Realisation {
    int32_t channels = 2;
    double rate = 44100.0;
    int32_t step = 2048;          // frames per time step
    int32_t timeSteps = 40;
    std::vector<Segment> segments{{0, 20, 0, 1, -3.0, 0.0, 6.0}, {20, 40, 1, 1, 2.0, 0.5, -6.0}};
    int32_t combinations() const
    {
        int32_t highest = -1;
        for (const Segment& segment : segments)
            highest = std::max(highest, segment.combination);
        return highest + 1;
    }
};

inline Ref<QMaAnalysisFramework> frameworkFor(const Realisation& realisation)
{
    return qmafixture::frameworkFor(realisation.channels, realisation.rate, realisation.step);
}

// Writes the realisation file as the analysis framework lays it out: the
// framework, the counts, the outer gain, the 24-byte entry table, then per
// segment its gain, air and filter record.
inline bool writeRealisation(const std::string& path, const Realisation& realisation)
{
    Ref<QMaAnalysisFramework> framework = frameworkFor(realisation);
    if (!framework)
        return false;
    OsiStructuredFile out(QMaFilterRealisationFile::ClassName, QMaFilterRealisationFile::ClassVersion);
    if (!out.open(path.c_str(), true))
        return false;
    OsiFileStream& stream = out.stream();
    framework->write(out);
    const int32_t counts[3] = {realisation.timeSteps, realisation.combinations(),
                               int32_t(realisation.segments.size())};
    const double outerGain = 0.0;
    stream.write(counts, OsiFileStream::Long, 3);
    stream.write(&outerGain, OsiFileStream::Double);
    const int64_t table = stream.tell();
    std::vector<int64_t> records;
    const auto writeTable = [&]() {
        for (std::size_t i = 0; i < realisation.segments.size(); ++i) {
            const Segment& s = realisation.segments[i];
            const int64_t offset = i < records.size() ? records[i] : 0;
            const int32_t longs[4] = {s.revision, s.begin, s.end, s.combination};
            stream.write(&offset, OsiFileStream::LongLong);
            stream.write(longs, OsiFileStream::Long, 4);
        }
    };
    writeTable();
    for (const Segment& s : realisation.segments) {
        records.push_back(stream.tell());
        stream.write(&s.gain, OsiFileStream::Double);
        stream.write(&s.air, OsiFileStream::Double);
        Ref<QMaAverageSpectrum> filter(new QMaAverageSpectrum(framework.get(), false, s.curve));
        for (int spectrum = 0; spectrum < filter->SpectrumBuffers.count(); ++spectrum) {
            QMaSpectrumRecord* record = filter->SpectrumBuffers[spectrum];
            for (int band = 0; band < record->numberOfBands(); ++band)
                record->bandMagnitude_dB(band, s.curve);
            QMaTimeSeries* series = filter->TimeSeriesBuffers[spectrum];
            if (!s.hasSeries || !series)
                continue;
            series->numberOfTimeSteps(s.end - s.begin);
            for (int32_t t = s.begin; t < s.end; ++t)
                series->timeSeries(s.series, t, t - s.begin);
        }
        if (!filter->write(out))
            return false;
    }
    stream.seek(table);
    writeTable();
    stream.seekEnd();
    return !stream.error() && out.close(true);
}

} // namespace qmsdesign
