// Time segments (half-open ranges of analysis time steps) and time-series
// groups (one time series per spectrum of a framework, all of one length).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qmarecords.h"

class OsiFileStream;
class OsiStructuredFile;

// Time steps BeginTime .. EndTime - 1; empty when EndTime <= BeginTime.
// Stored as two longs, BeginTime first.
struct QMaTimeSegment {
    int32_t BeginTime = 0;
    int32_t EndTime = 0;

    // Narrows this segment to its overlap with the other one; false, this
    // segment unchanged, when they do not overlap (touching is no overlap).
    // A segment that the other one covers stays as it is (true).
    bool intersect(const QMaTimeSegment& other);

    // Number of time steps (0 when empty).
    int64_t length() const { return EndTime > BeginTime ? int64_t(EndTime) - BeginTime : 0; }
    bool empty() const { return EndTime <= BeginTime; }

    // The stored form: BeginTime, EndTime as longs.
    bool write(OsiFileStream& stream) const;
    bool read(OsiFileStream& stream);
};
static_assert(sizeof(QMaTimeSegment) == 8);
static_assert(offsetof(QMaTimeSegment, BeginTime) == 0);
static_assert(offsetof(QMaTimeSegment, EndTime) == 4);

// One time series per spectrum of the held framework (index = spectrum
// index), carrying a value per time step and spectrum. Stored as the class
// record "QMaTimeSeriesGroup" version 1: one series body per spectrum.
class QMaTimeSeriesGroup : public QMaCommonFramework {
public:
    // One empty series per spectrum of the framework (none without one).
    explicit QMaTimeSeriesGroup(QMaAnalysisFramework* framework);
    QMaTimeSeriesGroup(QMaAnalysisFramework* framework, int numberOfTimeSteps);
    QMaTimeSeriesGroup(const QMaTimeSeriesGroup& other);
    QMaTimeSeriesGroup& operator=(const QMaTimeSeriesGroup&) = delete;
    ~QMaTimeSeriesGroup() override;

    // Re-targets the group: takes the new framework, releases the old series
    // and makes one series of `numberOfTimeSteps` entries per spectrum.
    void initialise(QMaAnalysisFramework* framework, int numberOfTimeSteps);
    // Every series := count entries (value 0, time step = position); series
    // that already have that length keep their values.
    void numberOfTimeSteps(int count);

    bool write(OsiStructuredFile& file) const;
    // Replaces every series by the one stored for its spectrum. Refuses, with
    // the group unchanged, another record, a series the file cannot hold, and
    // a record that holds more or fewer series than the framework has spectra.
    bool read(OsiStructuredFile& file);
    void dump(OsiFileStream& stream, int& indent, const char* name) const;

    // The series of a spectrum; null outside the spectra.
    QMaTimeSeries* series(int spectrumIndex) const { return series_[spectrumIndex]; }
    const QMaTimeSeriesArray& timeSeriesBuffers() const { return series_; }

private:
    QMaTimeSeriesArray series_;
};
