/*
 * Keeps a per-segment store of spectra and filters on disk and gives single-record access to it.
 * QMaFilterPlanSpectrumFile holds only the header in memory: gain, counts, segments, framework and
 * table position. Its update rewrites the whole file through a replacement, copying old records
 * byte for byte where they still fit and computing the others from the first pass, while read
 * refreshes the header. QMaRewriteFramework decides during update whether old records still fit
 * the framework. QMaFilterPlanSpectrumAccessor references a file, opens a handle of its own, reads
 * one record at a time and writes an edited filter back in place with filterUpdateEnd; it copies
 * the table position when it opens, so one opened before an update keeps the old position until it
 * is opened again.
 */
#include "qmaplanfile.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cofile.h"
#include "coheld.h"
#include "copath.h"
#include "cofilelock.h"
#include "qmaaverage.h"
#include "qmadocument.h"
#include "qmafilenames.h"
#include "qmapass1.h"
#include "qmasubanalysis.h"

namespace {

// Third constructor argument of the average and peak spectra built here; the accessor's filter
// spectrum gets 0.0 in its place.
constexpr double FloorLevel = -200.0;

// A negative indent is clamped to zero and gives an empty string.
std::string blanks(int indent) { return std::string(std::size_t(std::max(indent, 0)), ' '); }

// Copies source to target through a temporary name beside the target, so
// that the target is replaced only by a whole copy.
bool replaceByCopy(const char* source, const char* target)
{
    // On any failure the temporary is removed and the target is left as it was, so a half copy
    // never sits under the target name.
    const std::string temporary = OsiFittedPath((std::string(target) + ".tmp").c_str()).c_str();
    OsiFileCopy copy(source, temporary.c_str());
    if (copy.succeeded() && std::rename(temporary.c_str(), target) == 0)
        return true;
    std::remove(temporary.c_str());
    return false;
}

// Positions file at the record whose offset is entry `index` of a table of
// `count` 8-byte offsets at `table`. False when the entry cannot be read or
// points into the table or outside the file.
bool seekThroughTable(OsiStructuredFile& file, int64_t table, int count, int index,
                      int64_t& offset)
{
    OsiFileStream& in = file.stream();
    // Worked case: table at 1000 with 3 entries gives tableEnd 1024; entry 2 is read at 1016, and
    // its offset must lie in [1024, file size) before the file jumps there.
    const int64_t tableEnd = table + int64_t(8) * count;
    return file.jumpPosition(table + int64_t(8) * index)
           && in.read(&offset, OsiFileStream::LongLong) && offset >= tableEnd
           && offset < in.size() && file.jumpPosition(offset);
}

} // namespace

// ---- QMaRewriteFramework ----

QMaRewriteFramework::QMaRewriteFramework(const QMaCommonFramework& file,
                                         const QMaCommonFramework* source)
    : framework_(file.analysisFramework())
{
    // A copy is made only when the source has a framework and the file's framework does not match
    // it; otherwise the file's own framework is used and nothing is owned here.
    if (source && source->analysisFramework() && !file.isCompatible(source)) {
        copy_ = new QMaAnalysisFramework(*source->analysisFramework());
        framework_ = copy_;
    }
}

QMaRewriteFramework::~QMaRewriteFramework()
{
    // A copy that was never adopted is released here, so a failed rewrite leaves the file's
    // framework untouched.
    if (copy_)
        copy_->removeReference();
}

void QMaRewriteFramework::adopt(QMaCommonFramework& file)
{
    if (!copy_)
        return;
    // copy_ is cleared after its reference is dropped, so the destructor does not drop it a second
    // time.
    file.analysisFramework(copy_);
    copy_->removeReference();
    copy_ = nullptr;
}

// ---- QMaFilterPlanSpectrumFile ----

QMaFilterPlanSpectrumFile::QMaFilterPlanSpectrumFile(QMaSubAnalysis* root)
{
    const QMaAnalysisFile* document = root ? root->document() : nullptr;
    QMaAnalysisFramework* source = root ? root->analysisFramework() : nullptr;
    // Without both a document and its framework, a default framework is used instead of a copy.
    const OsiHeld<QMaAnalysisFramework> framework(
        document && source ? new QMaAnalysisFramework(*source) : new QMaAnalysisFramework());
    analysisFramework(framework.get());
    if (document) {
        const string_ext<char>& folder = document->workingFolder();
        fileName_ = QMaConstructFileName(document->sourceFileName().c_str(),
                                         FilterPlanSpectrumFile, SourceFile,
                                         folder.empty() ? nullptr : folder.c_str())
                        .c_str();
    }
    // Without a document fileName_ stays empty and read returns false at once, so the header keeps
    // its defaults.
    read(fileName_.c_str());
}

QMaFilterPlanSpectrumFile::QMaFilterPlanSpectrumFile(const QMaFilterPlanSpectrumFile& other)
    : QMaCommonFramework(), fileName_(other.fileName_), outerGain_(other.outerGain_),
      numberOfTimeSteps_(other.numberOfTimeSteps_), segments_(other.segments_)
{
    // The copy gets a framework of its own, never the other's object.
    const OsiHeld<QMaAnalysisFramework> framework(
        other.analysisFramework() ? new QMaAnalysisFramework(*other.analysisFramework())
                                  : new QMaAnalysisFramework());
    analysisFramework(framework.get());
    // numberOfCombinationIds_ and tablePosition_ are not copied: they keep their defaults unless
    // this read succeeds, which also refreshes the other copied fields.
    read(fileName_.c_str());
}

QMaFilterPlanSpectrumFile::~QMaFilterPlanSpectrumFile() = default;

bool QMaFilterPlanSpectrumFile::read(const char* path)
{
    if (!path || !*path)
        return false;
    OsiStructuredFile file(ClassName, ClassVersion);
    if (!file.open(path, false))
        return false;
    OsiFileStream& in = file.stream();
    double gain = 0.0;
    int32_t counts[3] = {};
    // Everything is parsed into locals; members change only at the end when every check passed, so
    // a failed read leaves the held header as it was.
    bool ok = in.read(&gain, OsiFileStream::Double) && in.read(counts, OsiFileStream::Long, 2)
              && in.read(&counts[2], OsiFileStream::Long);
    // Every segment record begins with its block length, and every segment
    // has an 8-byte table entry.
    const int32_t n = counts[2];
    // Worked bound: with a long long stored in 8 bytes, each segment needs at least 16 bytes, so
    // 160 bytes left allow at most 10 segments; larger counts are rejected before the loop.
    ok = ok && counts[0] >= 0 && counts[1] >= 0 && n >= 0
         && n <= in.bytesLeft() / (in.storedSize(OsiFileStream::LongLong) + 8);
    Segments segments;
    for (int32_t i = 0; ok && i < n; ++i) {
        QMaFilterPlanSegment segment;
        ok = segment.read(file) && segment.EndTime >= segment.BeginTime;
        // The map is keyed by BeginTime, so records arrive ordered and a later record with the
        // same BeginTime replaces the earlier one.
        segments[segment.BeginTime] = segment;
    }
    const OsiHeld<QMaAnalysisFramework> framework(new QMaAnalysisFramework());
    ok = ok && framework->read(file);
    // The offset table starts right after the framework record; its position is what accessors and
    // copyRecord later seek through.
    const int64_t table = in.tell();
    ok = ok && table >= 0 && !in.error()
         && int64_t(segments.size()) <= in.bytesLeft() / 8;
    file.close();
    if (ok) {
        analysisFramework(framework.get());
        outerGain_ = gain;
        numberOfTimeSteps_ = counts[0];
        numberOfCombinationIds_ = counts[1];
        segments_ = std::move(segments);
        tablePosition_ = table;
    }
    return ok;
}

bool QMaFilterPlanSpectrumFile::update(const QMaSpectrumByTimeStep* spectra,
                                       const Segments& segments, int numberOfCombinationIds)
{
    if (!spectra || !spectra->analysisFramework())
        return false;
    QMaRewriteFramework layout(*this, spectra);
    QMaAnalysisFramework* framework = layout.framework();
    // The map is ordered by BeginTime, so the last segment's EndTime gives the step count;
    // segments 0..40 and 40..100 give 100, and no segments give 0.
    const int32_t timeSteps = segments.empty() ? 0 : segments.rbegin()->second.EndTime;
    OsiStructuredFile out(ClassName, ClassVersion);
    OsiDocumentReplacement replacement;
    bool ok = !fileName_.empty() && OsiCountFitsLong(segments.size())
              && replacement.open(out, fileName_.c_str());
    int64_t table = -1;
    if (ok) {
        // The old file under the old name, table and segments.
        std::unique_ptr<OsiStructuredFile> old = createReadHandle();
        const OsiHeld<QMaAverageSpectrum> work(new QMaAverageSpectrum(framework, false, FloorLevel));
        OsiFileStream& stream = out.stream();
        const int32_t counts[2] = {timeSteps, numberOfCombinationIds};
        const uint32_t n = uint32_t(segments.size());
        stream.write(&outerGain_, OsiFileStream::Double);
        stream.write(counts, OsiFileStream::Long, 2);
        stream.write(&n, OsiFileStream::UnsignedLong);
        for (const auto& entry : segments)
            ok = entry.second.write(out) && ok;
        ok = framework->write(out) && ok;
        ok = out.beginFixup(table) && ok;
        std::vector<int64_t> offsets(segments.size(), 0);
        // The table is first written as zeros to reserve its place; the real offsets are patched
        // in after the records through the fixup.
        ok = stream.write(offsets.data(), OsiFileStream::LongLong, int(offsets.size())) && ok;
        const bool reuse =
            old && !layout.changed() && numberOfCombinationIds_ == numberOfCombinationIds;
        std::size_t k = 0;
        for (auto at = segments.begin(); ok && at != segments.end(); ++at, ++k) {
            const QMaFilterPlanSegment& s = at->second;
            offsets[k] = stream.tell();
            const auto held = segments_.find(s.BeginTime);
            bool failed = false;
            // A segment is reused only when one with the same BeginTime, EndTime and combination
            // id is held; copyRecord then writes nothing if the old record fails its checks, and
            // the record is computed instead.
            if (reuse && held != segments_.end() && held->second.EndTime == s.EndTime
                && held->second.CombinationId == s.CombinationId
                && copyRecord(*old, held->second.Index, s, out, failed))
                continue;
            // failed means copyRecord stopped after it began writing, so the new file is
            // inconsistent and the whole update is abandoned.
            if (failed) {
                ok = false;
                break;
            }
            // Computed: changes and revision 0, gain and air 0, a flat filter
            // with one value per time step, then the segment's average and
            // peak from the first pass.
            const int32_t head[3] = {0, 0, s.CombinationId};
            const double values[2] = {0.0, 0.0};
            stream.write(head, OsiFileStream::Long, 3);
            stream.write(values, OsiFileStream::Double, 2);
            const QMaTimeSegment range = s.timeSegment();
            work->IsPeak = false;
            work->Count = 0;
            work->clearTimeSeries();
            // The scratch spectrum is reset to a zero filter one value per time step of the
            // segment, with no time series left from the previous segment.
            work->reset(0.0, 0.0, nullptr, int(range.length()));
            for (int32_t i = 0; i < work->SpectrumBuffers.count(); ++i)
                work->SpectrumBuffers[i]->ZwickerLoudness = 0.0;
            ok = work->write(out);
            // Initialised with false for the average, then with true for the peak, matching the
            // record order filter, average, peak.
            work->initialise(framework, spectra, range, false);
            ok = work->write(out) && ok;
            work->initialise(framework, spectra, range, true);
            ok = work->write(out) && ok;
            const int32_t times[2] = {s.BeginTime, s.EndTime};
            ok = stream.write(times, OsiFileStream::Long, 2) && ok;
        }
        // The old file's handle is closed before commit puts the new file in its place.
        old.reset();
        int64_t back = table;
        // The fixup returns to the reserved table and overwrites the zeros with the offsets
        // collected in segment order.
        ok = ok && out.jumpFixup(back)
             && stream.write(offsets.data(), OsiFileStream::LongLong, int(offsets.size()))
             && out.endFixup(back) && !stream.error();
        // Completed, and in place of the old file, only when every write
        // succeeded.
        ok = replacement.commit(out, ok);
    }
    if (!ok)
        return false;
    // The header changes only after the new file replaced the old, so a failure keeps a header
    // that still describes the file on disk.
    layout.adopt(*this);
    numberOfTimeSteps_ = timeSteps;
    numberOfCombinationIds_ = numberOfCombinationIds;
    // Guards the case where the caller passed the held segments themselves.
    if (&segments != &segments_)
        segments_ = segments;
    tablePosition_ = table;
    return true;
}

bool QMaFilterPlanSpectrumFile::copyRecord(OsiStructuredFile& from, int index,
                                           const QMaFilterPlanSegment& segment,
                                           OsiStructuredFile& out, bool& failed) const
{
    // The record is checked whole before anything is written: its entry
    // inside the file, its three curve blocks, and its times those of the
    // segment. Blocks move byte for byte, so both files must store values
    // alike.
    OsiFileStream& in = from.stream();
    int64_t offset = 0;
    // All checks before any write: a valid index, the same value format in both streams, and a
    // table entry inside the old file.
    if (index < 0 || index >= numberOfIndices() || !out.stream().sameFormat(in)
        || !seekThroughTable(from, tablePosition_, numberOfIndices(), index, offset))
        return false;
    int32_t head[3] = {};
    double values[2] = {};
    if (!in.read(head, OsiFileStream::Long, 3) || !in.read(values, OsiFileStream::Double, 2))
        return false;
    const int64_t curves = in.tell();
    // Each block is skipped by its length to prove all three curves are present before copying.
    for (int block = 0; block < 3; ++block) {
        int64_t end = 0;
        if (!from.beginBlock(end) || !from.endBlock(end))
            return false;
    }
    int32_t times[2] = {};
    // The trailing times must match the segment, then the read returns to the first curve for the
    // copy.
    if (!in.read(times, OsiFileStream::Long, 2) || times[0] != segment.BeginTime
        || times[1] != segment.EndTime || !from.jumpPosition(curves))
        return false;

    OsiFileStream& stream = out.stream();
    // The head keeps the old changes and revision; only the combination id is taken from the
    // segment.
    head[2] = segment.CombinationId;
    bool ok = stream.write(head, OsiFileStream::Long, 3)
              && stream.write(values, OsiFileStream::Double, 2);
    for (int block = 0; ok && block < 3; ++block) {
        int64_t end = 0;
        ok = out.copyBlock(from) && from.beginBlock(end) && from.endBlock(end);
    }
    ok = stream.write(times, OsiFileStream::Long, 2) && ok;
    // Reaching here means writing began, so any failure now marks the new file as broken.
    failed = !ok;
    return ok;
}

bool QMaFilterPlanSpectrumFile::updateOuterGain(double gain)
{
    OsiStructuredFile file(ClassName, ClassVersion);
    if (fileName_.empty() || !file.openForUpdate(fileName_.c_str()))
        return false;
    // The outer gain is the first value of the content.
    OsiFileStream& io = file.stream();
    // Only the gain's bytes are overwritten; counts, segments, table and records keep their
    // positions.
    const bool ok = io.writeAt(io.tell(), &gain, OsiFileStream::Double);
    file.close();
    if (ok)
        outerGain_ = gain;
    return ok;
}

bool QMaFilterPlanSpectrumFile::isCompatible(const Segments& segments) const
{
    if (segments.size() != segments_.size())
        return false;
    // Both maps are ordered by BeginTime, so comparing pairwise in order is enough; combination
    // ids are not compared.
    return std::equal(segments.begin(), segments.end(), segments_.begin(),
                      [](const auto& a, const auto& b) {
                          return a.second.BeginTime == b.second.BeginTime
                                 && a.second.EndTime == b.second.EndTime;
                      });
}

std::unique_ptr<OsiStructuredFile> QMaFilterPlanSpectrumFile::createReadHandle() const
{
    // The accessors patch their records through this handle; a file that
    // may only be read is still read.
    auto handle = OsiStructuredFile::openAt(ClassName, ClassVersion, fileName_.c_str(), tablePosition_, true);
    return handle ? std::move(handle)
                  : OsiStructuredFile::openAt(ClassName, ClassVersion, fileName_.c_str(), tablePosition_);
}

string_ext<char> QMaFilterPlanSpectrumFile::targetName(const OsiStructuredFile& file,
                                                       const char* folder) const
{
    return QMaConstructFileName(file.path().c_str(), FilterPlanSpectrumFile, FilterFile, folder)
        .c_str();
}

bool QMaFilterPlanSpectrumFile::write(OsiStructuredFile& file, bool keepName,
                                      const char* folder) const
{
    const string_ext<char> target = targetName(file, folder);
    // No target or the same name means there is nothing to copy; the result is true even when a
    // copy fails.
    if (target.empty() || target == fileName_)
        return true;
    // The name follows the copy only when the copy is whole, so that the
    // held header always describes the file under the name.
    if (replaceByCopy(fileName_.c_str(), target.c_str()) && !keepName)
        fileName_ = target;
    return true;
}

bool QMaFilterPlanSpectrumFile::read(OsiStructuredFile& file, bool keepName, const char* folder)
{
    const string_ext<char> target = targetName(file, folder);
    const bool ok = read(target.c_str());
    if (!keepName) {
        // A failed read of the same name keeps the held header; only a new name clears it.
        if (!ok && target != fileName_) {
            // The held header described the old file: forget it, so that the
            // plan finds the new name unfit and recomputes it.
            segments_.clear();
            numberOfTimeSteps_ = 0;
            numberOfCombinationIds_ = 0;
            tablePosition_ = -1;
        }
        fileName_ = target;
    }
    return ok;
}

void QMaFilterPlanSpectrumFile::dump(OsiFileStream& out, int& indent, const char* label) const
{
    const std::string p = blanks(indent);
    // The indent is raised for nested dumps and restored before the closing brace.
    indent += 2;
    const std::string q = blanks(indent);
    out.printf("%sQMaFilterPlanSpectrumFile %s\n", p.c_str(), label ? label : "");
    out.printf("%s{\n", p.c_str());
    out.printf("\n%sOuterGain=%g\n", q.c_str(), outerGain_);
    out.printf("\n%sNumberOfTimeSteps=%d\n", q.c_str(), int(numberOfTimeSteps_));
    out.printf("\n%sNumberOfCombinationIds=%d\n", q.c_str(), int(numberOfCombinationIds_));
    out.printf("\n%sNumberOfIndices=%d\n", q.c_str(), numberOfIndices());
    for (const auto& entry : segments_)
        entry.second.dump(out, indent, "rSegment");
    if (const QMaAnalysisFramework* framework = analysisFramework())
        framework->dump(out, indent, "analysisFramework()");
    indent -= 2;
    out.printf("%s}\n", p.c_str());
}

// ---- QMaSegmentRecordAccessor ----

QMaSegmentRecordAccessor::~QMaSegmentRecordAccessor() = default;

void QMaSegmentRecordAccessor::close()
{
    handle_.reset();
    // A recordOffset_ of 0 marks that no record has been read since the handle was opened;
    // filterUpdateEnd then reads record 0 itself.
    tablePosition_ = 0;
    recordOffset_ = 0;
    currentIndex_ = 0;
}

void QMaSegmentRecordAccessor::releaseRecord()
{
    // Only the filter is dropped here; the derived accessor drops its average and peak itself.
    if (filter_)
        filter_->removeReference();
    filter_ = nullptr;
    close();
    analysisFramework(nullptr);
    beginTime_ = endTime_ = 0;
    gain_ = air_ = 0.0;
    revision_ = combinationId_ = 0;
}

// ---- QMaFilterPlanSpectrumAccessor ----

QMaFilterPlanSpectrumAccessor::QMaFilterPlanSpectrumAccessor() = default;

QMaFilterPlanSpectrumAccessor::QMaFilterPlanSpectrumAccessor(const QMaFilterPlanSpectrumFile* file)
{
    initialise(file);
}

QMaFilterPlanSpectrumAccessor::QMaFilterPlanSpectrumAccessor(
    const QMaFilterPlanSpectrumAccessor& other)
    : QMaSegmentRecordAccessor()
{
    // Only the file is shared: the new accessor builds its own spectra and handle and starts with
    // no record read.
    initialise(other.file_);
}

QMaFilterPlanSpectrumAccessor::~QMaFilterPlanSpectrumAccessor()
{
    release();
}

void QMaFilterPlanSpectrumAccessor::initialise(const QMaFilterPlanSpectrumFile* file)
{
    // Re-initialising first drops every reference taken by an earlier initialise.
    release();
    if (!file)
        return;
    file->addReference();
    file_ = file;
    QMaAnalysisFramework* framework = file->analysisFramework();
    analysisFramework(framework);
    peak_ = new QMaAverageSpectrum(framework, true, FloorLevel);
    average_ = new QMaAverageSpectrum(framework, false, FloorLevel);
    // The filter gets 0.0 where the average and peak get FloorLevel.
    filter_ = new QMaAverageSpectrum(framework, false, 0.0);
    open();
}

void QMaFilterPlanSpectrumAccessor::open()
{
    close();
    if (!file_)
        return;
    handle_ = file_->createReadHandle();
    if (handle_)
        tablePosition_ = file_->tablePosition();
}

bool QMaFilterPlanSpectrumAccessor::seekRecord(int i, int64_t& offset)
{
    // Until a full read succeeds no record may be written back.
    recordOffset_ = -1;
    return handle_ && file_ && filter_ && average_ && peak_ && i >= 0
           && i < file_->numberOfIndices()
           && seekThroughTable(*handle_, tablePosition_, file_->numberOfIndices(), i, offset);
}

bool QMaFilterPlanSpectrumAccessor::index(int i)
{
    int64_t offset = 0;
    if (!seekRecord(i, offset))
        return false;
    OsiFileStream& in = handle_->stream();
    int32_t head[3] = {};
    double values[2] = {};
    int32_t times[2] = {};
    // The curves are read into the accessor's spectra as they arrive, while head, values and times
    // are stored only once the whole record read succeeds.
    bool ok = in.read(head, OsiFileStream::Long, 3) && in.read(values, OsiFileStream::Double, 2)
              && filter_->read(*handle_) && average_->read(*handle_) && peak_->read(*handle_)
              && in.read(times, OsiFileStream::Long, 2) && !in.error();
    if (!ok)
        return false;
    changes_ = head[0];
    revision_ = head[1];
    combinationId_ = head[2];
    gain_ = values[0];
    air_ = values[1];
    beginTime_ = times[0];
    endTime_ = times[1];
    filterLengths_.clear();
    // The lengths read here are what filterUpdateEnd compares against before writing in place.
    for (int32_t s = 0; s < filter_->TimeSeriesBuffers.count(); ++s)
        filterLengths_.push_back(filter_->TimeSeriesBuffers[s]->numberOfTimeSteps());
    recordOffset_ = offset;
    currentIndex_ = i;
    return true;
}

bool QMaFilterPlanSpectrumAccessor::indexHead(int i)
{
    int64_t offset = 0;
    int32_t head[3] = {};
    // seekRecord has already set recordOffset_ to -1, and nothing here resets it, so no write-back
    // follows a head-only read.
    if (!seekRecord(i, offset) || !handle_->stream().read(head, OsiFileStream::Long, 3))
        return false;
    changes_ = head[0];
    revision_ = head[1];
    combinationId_ = head[2];
    currentIndex_ = i;
    return true;
}

void QMaFilterPlanSpectrumAccessor::filterUpdateEnd(double gain, double air,
                                                    QMaFilterPlanChanged changes)
{
    if (!handle_ || !filter_)
        return;
    // With no record read since opening, record 0 is read first; a failed read leaves
    // recordOffset_ at -1 and the next check stops.
    if (recordOffset_ == 0 && !index(0))
        return;
    if (recordOffset_ <= 0)
        return;
    // The filter is rewritten in place: it must keep the size it was read
    // with, or it would overwrite the average behind it.
    bool sameSize = int(filterLengths_.size()) == filter_->TimeSeriesBuffers.count()
                    && filter_->analysisFramework() == analysisFramework();
    for (std::size_t s = 0; sameSize && s < filterLengths_.size(); ++s)
        sameSize = filter_->TimeSeriesBuffers[int(s)]->numberOfTimeSteps() == filterLengths_[s];
    if (!sameSize)
        return;
    gain_ = gain;
    air_ = air;
    changes_ = changes;
    // The revision is raised in memory before the write-back so the new head carries it.
    ++revision_;
    OsiFileStream& io = handle_->stream();
    handle_->forWriting();
    if (handle_->jumpPosition(recordOffset_)) {
        const int32_t head[3] = {changes_, revision_, combinationId_};
        const double values[2] = {gain_, air_};
        io.write(head, OsiFileStream::Long, 3);
        io.write(values, OsiFileStream::Double, 2);
        // Only head, values and filter are rewritten; the average, peak and times behind them stay
        // as stored.
        filter_->write(*handle_);
    }
    handle_->forReading();
}

void QMaFilterPlanSpectrumAccessor::release()
{
    // Average and peak belong to this class; the filter and handle go in releaseRecord.
    for (QMaAverageSpectrum** spectrum : {&peak_, &average_}) {
        if (*spectrum)
            (*spectrum)->removeReference();
        *spectrum = nullptr;
    }
    releaseRecord();
    // The file reference is dropped last, after everything read through it is released.
    if (file_)
        file_->removeReference();
    file_ = nullptr;
    changes_ = 0;
    filterLengths_.clear();
}
