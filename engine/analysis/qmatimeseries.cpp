/*
 * Implements the overlap test and two-long stored form of time segments, and the group of
 * per-spectrum time series, which is built from a framework, resized as a whole and stored as one
 * class record. Reading fills a fresh set of series and takes it only when every series was read
 * and the record ended exactly at its block's end, so a failed read leaves the group unchanged.
 */
#include "qmatimeseries.h"

#include <algorithm>
#include <string>

#include "cofile.h"
#include "costructuredfile.h"

namespace {

constexpr const char* GroupRecordName = "QMaTimeSeriesGroup";
constexpr int GroupRecordVersion = 1;

} // namespace

// ---- QMaTimeSegment ----

bool QMaTimeSegment::intersect(const QMaTimeSegment& other)
{
    // Example: this [10, 20) with other [15, 30) becomes [15, 20); other [5, 12) fails this test,
    // and the next one makes [10, 12).
    if (other.BeginTime >= BeginTime && other.BeginTime < EndTime) {
        BeginTime = other.BeginTime;
        if (other.EndTime <= EndTime)
            EndTime = other.EndTime;
        return true;
    }
    // Reached only when other begins outside this segment, so only its end can fall inside.
    if (other.EndTime > BeginTime && other.EndTime <= EndTime) {
        EndTime = other.EndTime;
        return true;
    }
    // The other segment covers this one: the overlap is this segment itself.
    return !empty() && other.BeginTime < BeginTime && other.EndTime > EndTime;
}

bool QMaTimeSegment::write(OsiFileStream& stream) const
{
    const bool begin = stream.write(&BeginTime, OsiFileStream::Long);
    // The end is written even when writing the begin failed; true only when both writes succeeded.
    return stream.write(&EndTime, OsiFileStream::Long) && begin;
}

bool QMaTimeSegment::read(OsiFileStream& stream)
{
    int32_t values[2] = {0, 0};
    // Both values are read into a local array first, so a failed read leaves the segment
    // unchanged.
    if (!stream.read(values, OsiFileStream::Long, 2))
        return false;
    BeginTime = values[0];
    EndTime = values[1];
    return true;
}

// ---- QMaTimeSeriesGroup ----

QMaTimeSeriesGroup::QMaTimeSeriesGroup(QMaAnalysisFramework* framework)
    : QMaCommonFramework(framework)
{
    createBuffers(series_, nullptr);
}

QMaTimeSeriesGroup::QMaTimeSeriesGroup(QMaAnalysisFramework* framework, int numberOfTimeSteps)
    : QMaTimeSeriesGroup(framework)
{
    this->numberOfTimeSteps(numberOfTimeSteps);
}

QMaTimeSeriesGroup::QMaTimeSeriesGroup(const QMaTimeSeriesGroup& other)
    : QMaCommonFramework(other)
{
    createBuffers(series_, &other.series_);
}

QMaTimeSeriesGroup::~QMaTimeSeriesGroup() = default;

void QMaTimeSeriesGroup::initialise(QMaAnalysisFramework* framework, int numberOfTimeSteps)
{
    analysisFramework(framework);
    // The old series are released before new ones are made for the new framework.
    destroyBuffers(series_);
    createBuffers(series_, nullptr);
    this->numberOfTimeSteps(numberOfTimeSteps);
}

void QMaTimeSeriesGroup::numberOfTimeSteps(int count)
{
    // Without a framework the series keep their length.
    if (!analysisFramework())
        return;
    for (int i = 0; i < series_.count(); ++i)
        series_[i]->numberOfTimeSteps(count);
}

bool QMaTimeSeriesGroup::write(OsiStructuredFile& file) const
{
    int64_t position = 0;
    if (!file.beginClass(GroupRecordName, GroupRecordVersion, position))
        return false;
    // A series without entries writes its count 0 and answers false; that
    // is its stored form, not a failure.
    for (int i = 0; i < series_.count(); ++i)
        series_[i]->write(file);
    return file.endBlock(position) && file.ok();
}

bool QMaTimeSeriesGroup::read(OsiStructuredFile& file)
{
    int64_t end = 0;
    if (!file.beginClass(GroupRecordName, GroupRecordVersion, end)) {
        file.endBlock(end);
        return false;
    }
    // Read into fresh series, taken only when the whole record fits this
    // framework: one series per spectrum, all inside the record.
    QMaTimeSeriesArray fresh;
    createBuffers(fresh, nullptr);
    OsiFileStream& stream = file.stream();
    bool ok = true;
    for (int i = 0; ok && i < fresh.count(); ++i)
        ok = fresh[i]->read(file) && stream.tell() <= end;
    // Holds only when the series read end exactly at the record's end.
    ok = ok && stream.tell() == end;
    ok = file.endBlock(end) && ok && file.ok();
    if (!ok)
        return false;
    series_ = std::move(fresh);
    return true;
}

void QMaTimeSeriesGroup::dump(OsiFileStream& stream, int& indent, const char* name) const
{
    // A negative indent prints no spaces.
    const std::string outer(std::size_t(std::max(indent, 0)), ' ');
    stream.printf("%sQMaTimeSeriesGroup %s\n", outer.c_str(), name ? name : "");
    stream.printf("%s{\n", outer.c_str());
    indent += 2;
    string_ext<char> seriesName;
    for (int i = 0; i < series_.count(); ++i) {
        seriesName.sprintf("TimeSeriesBuffers[%d]", i);
        series_[i]->dump(stream, indent, seriesName.c_str());
    }
    // The caller gets its indent back as it came in.
    indent -= 2;
    stream.printf("%s}\n", outer.c_str());
}
