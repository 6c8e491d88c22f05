/*
 * Reads, patches and rewrites a filter realisation file, and reads its segment records by index.
 * The file holds a framework record, three counts, the outer gain and a table of fixed-size
 * entries, followed by one record per segment. QMaFilterRealisationFile::read fills a temporary
 * Header under a read lock and adopts it only when the file proved whole. synchronise either
 * patches the gain and the changed records in place or writes the whole file through a
 * replacement. The accessor opens its own handle and copies tablePosition_ at open; index then
 * seeks to tablePosition + EntrySize × i, reads the entry, and reads the record it points to.
 */
#include "qmarealisation.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cofile.h"
#include "coheld.h"
#include "cofilelock.h"
#include "cosync.h"
#include "qmaaverage.h"
#include "qmafilterplan.h"

namespace {

// A negative indent yields an empty string rather than an invalid size.
std::string blanks(int indent) { return std::string(std::size_t(std::max(indent, 0)), ' '); }

// Other processes index the table by 24-byte entries without reading the
// size header, so only files whose longs are 4 bytes and whose long longs
// are 8 bytes can be used.
bool tableLayout(const OsiFileStream& stream)
{
    // Every path that reads or writes the table checks this first, so that 8 + 4 × 4 bytes per
    // entry equals EntrySize.
    return stream.storedSize(OsiFileStream::Long) == 4
           && stream.storedSize(OsiFileStream::LongLong) == 8;
}

bool writeEntry(OsiFileStream& out, const QMaFilterRealisationEntry& entry)
{
    // The field order on disk is the struct's order: RecordOffset, then Revision, BeginTime,
    // EndTime and CombinationId.
    const int32_t longs[4] = {entry.Revision, entry.BeginTime, entry.EndTime, entry.CombinationId};
    return out.write(&entry.RecordOffset, OsiFileStream::LongLong)
           && out.write(longs, OsiFileStream::Long, 4);
}

bool readEntry(OsiFileStream& in, QMaFilterRealisationEntry& entry)
{
    // The four longs go to a local array first. If the second read fails, RecordOffset may already
    // be overwritten while the other fields keep their old values.
    int32_t longs[4] = {};
    if (!in.read(&entry.RecordOffset, OsiFileStream::LongLong)
        || !in.read(longs, OsiFileStream::Long, 4))
        return false;
    entry.Revision = longs[0];
    entry.BeginTime = longs[1];
    entry.EndTime = longs[2];
    entry.CombinationId = longs[3];
    return true;
}

// A segment record: gain, air, filter curve.
bool writeRecord(OsiStructuredFile& file, const QMaFilterPlanSpectrumAccessor& record)
{
    // The && chain stops at the first failed write, so a failed gain write means neither air nor
    // filter is written.
    OsiFileStream& out = file.stream();
    const double gain = record.gain();
    const double air = record.air();
    return out.write(&gain, OsiFileStream::Double) && out.write(&air, OsiFileStream::Double)
           && record.filter()->write(file);
}

} // namespace

// ---- QMaFilterRealisationFile ----

QMaFilterRealisationFile::QMaFilterRealisationFile(const char* path) : fileName_(path)
{
    // The file gets a default framework before reading, so it has one even when read fails.
    // analysisFramework takes its own reference, and the result of read is left in readFailure_.
    const OsiHeld<QMaAnalysisFramework> framework(new QMaAnalysisFramework());
    analysisFramework(framework.get());
    read();
}

// The counts stay 0 and the positions stay -1. Until a read or a synchronise, synchroniseOuterGain
// therefore does nothing, and synchronise always takes the rewrite path.
QMaFilterRealisationFile::QMaFilterRealisationFile(const QMaFilterRealisationFile& other)
    : QMaCommonFramework(other), fileName_(other.fileName_)
{
}

QMaFilterRealisationFile::~QMaFilterRealisationFile() = default;

struct QMaFilterRealisationFile::Header {
    // A fresh framework for each attempt, so a failed or repeated read never alters the one the
    // file already holds.
    OsiHeld<QMaAnalysisFramework> framework{new QMaAnalysisFramework()};
    bool frameworkRead = false;
    int32_t counts[3] = {}; // time steps, combination ids, segments
    double gain = 0.0;
    // -1 means not yet read; both positions are set by readFile as it goes.
    int64_t gainPosition = -1;
    int64_t tablePosition = -1;
};

bool QMaFilterRealisationFile::read()
{
    readFailure_.clear();
    // A file without a name fails with an empty readFailure_.
    if (fileName_.empty())
        return false;
    // Where no lock file can be made the file is read without one, and read
    // again while a writer changed it meanwhile.
    OsiChangingFileWait changing(LockSleepMs);
    // Each pass takes the lock afresh and reads into a new Header, so nothing from a pass that saw
    // the file change survives into the next pass.
    for (;;) {
        OsiReadLock lock;
        if (!lock.lock(fileName_.c_str(), LockSleepMs, LockTries)) {
            readFailure_ = lock.failure();
            return false;
        }
        Header header;
        readFailure_.clear();
        const bool read = readFile(header);
        // checkRead runs after the read, so it can tell a whole file from one that was incomplete
        // or changed while it was read.
        const auto check = OsiStructuredFile::checkRead(lock, ClassName, ClassVersion, fileName_.c_str());
        if (check == OsiStructuredFile::ReadCheck::Whole) {
            if (read)
                adopt(header);
            else if (readFailure_.empty())
                readFailure_ = OsiStructuredFile(ClassName, ClassVersion).readFailureText(fileName_.c_str());
            return read;
        }
        // Any check result other than Whole or Incomplete loops again, until the changing-file
        // wait runs out.
        if (check == OsiStructuredFile::ReadCheck::Incomplete || !changing.again()) {
            readFailure_ = OsiStructuredFile::readCheckText(check, fileName_.c_str());
            return false;
        }
    }
}

bool QMaFilterRealisationFile::readFile(Header& header)
{
    OsiStructuredFile file(ClassName, ClassVersion);
    if (!file.open(fileName_.c_str(), false)) {
        readFailure_ = file.readFailureText(fileName_.c_str());
        return false;
    }
    OsiFileStream& in = file.stream();
    // A file whose long sizes differ fails here with readFailure_ empty; read() then supplies the
    // text.
    if (!tableLayout(in))
        return false;
    // A framework that cannot be read does not fail the header read; adopt then keeps the current
    // framework.
    header.frameworkRead = header.framework->read(file);
    int32_t* counts = header.counts;
    bool ok = in.read(counts, OsiFileStream::Long, 3);
    // The gain's offset is remembered so that synchronise and synchroniseOuterGain can overwrite
    // that one double in place.
    header.gainPosition = in.tell();
    ok = ok && in.read(&header.gain, OsiFileStream::Double);
    // The table starts right after the gain.
    header.tablePosition = in.tell();
    // The table must be in the file: a count beyond it is not believed.
    ok = ok && counts[0] >= 0 && counts[1] >= 0 && counts[2] >= 0 && header.tablePosition >= 0
         && counts[2] <= in.bytesLeft() / EntrySize && !in.error();
    // Only a stream read error gives a system reason; a failed range check leaves readFailure_ for
    // read() to fill.
    if (!ok && in.readError() != 0)
        readFailure_ = OsiReadFailureText(in.readError(), fileName_.c_str());
    file.close();
    return ok;
}

void QMaFilterRealisationFile::adopt(const Header& header)
{
    // The file's framework is replaced only when one was read; the counts and positions are always
    // taken.
    if (header.frameworkRead)
        analysisFramework(header.framework.get());
    numberOfTimeSteps_ = header.counts[0];
    numberOfCombinationIds_ = header.counts[1];
    numberOfSegments_ = header.counts[2];
    outerGain_ = header.gain;
    gainPosition_ = header.gainPosition;
    tablePosition_ = header.tablePosition;
}

void QMaFilterRealisationFile::synchronise(const QMaFilterPlanSpectrumFile* spectrumFile)
{
    if (!spectrumFile)
        return;
    OsiFileLock lock;
    // A lock that cannot be obtained leaves the file and the header untouched, with no report.
    if (fileName_.empty() || !lock.lock(fileName_.c_str(), LockSleepMs, LockTries))
        return;
    const double gain = spectrumFile->outerGain();
    // Patching in place needs the same framework layout, the same three counts and known gain and
    // table positions. Anything else goes straight to rewrite.
    const bool sameShape = isCompatible(spectrumFile)
                           && numberOfSegments_ == spectrumFile->numberOfIndices()
                           && numberOfCombinationIds_ == spectrumFile->numberOfCombinationIds()
                           && numberOfTimeSteps_ == spectrumFile->numberOfTimeSteps()
                           && gainPosition_ >= 0 && tablePosition_ >= 0;
    if (sameShape) {
        bool failed = false;
        // true means the patch succeeded. failed means the file could not be opened for update,
        // and then no rewrite is tried either. Any other false falls through to a full rewrite.
        if (patch(spectrumFile, gain, failed) || failed)
            return;
    }
    rewrite(spectrumFile, gain);
}

bool QMaFilterRealisationFile::patch(const QMaFilterPlanSpectrumFile* spectrumFile,
                                     double outerGain, bool& failed)
{
    OsiStructuredFile file(ClassName, ClassVersion);
    if (!file.openForUpdate(fileName_.c_str())) {
        // The file stays as it was.
        failed = true;
        return false;
    }
    OsiFileStream& io = file.stream();
    const int64_t fileSize = io.size();
    // The file must hold the whole table. For example, a table at 200 with 3 segments needs at
    // least 200 + 72 = 272 bytes. If it is shorter, the file is rewritten.
    if (!tableLayout(io) || fileSize < tablePosition_ + int64_t(EntrySize) * numberOfSegments_)
        return false;
    // The gain is written before any segment is checked. A later mismatch still leads to a
    // rewrite, which writes the same gain again.
    if (!io.writeAt(gainPosition_, &outerGain, OsiFileStream::Double))
        return false;
    outerGain_ = outerGain;

    QMaFilterPlanSpectrumAccessor record(spectrumFile);
    // The whole table is read first, so that each record's end can be taken from the next entry's
    // offset.
    std::vector<QMaFilterRealisationEntry> entries(static_cast<std::size_t>(numberOfSegments_));
    if (!file.jumpPosition(tablePosition_))
        return false;
    for (auto& entry : entries) {
        if (!readEntry(io, entry))
            return false;
    }
    // Record i of the spectrum file belongs to its i-th segment, whose times
    // and combination its header holds; only a changed revision makes the
    // whole record worth reading.
    auto segment = spectrumFile->segments().begin();
    // The spectrum file's segments are walked in their stored order, in step with i. A spectrum
    // file with fewer segments ends the patch.
    for (int32_t i = 0; i < numberOfSegments_; ++i, ++segment) {
        const QMaFilterRealisationEntry& entry = entries[std::size_t(i)];
        if (segment == spectrumFile->segments().end() || segment->second.BeginTime != entry.BeginTime
            || segment->second.EndTime != entry.EndTime
            || segment->second.CombinationId != entry.CombinationId)
            return false;
        // A record that cannot be read is never written: the whole file is
        // then rewritten, which gives up when it cannot read it either.
        if (!record.indexHead(i) || record.combinationId() != entry.CombinationId)
            return false;
        if (record.revision() == entry.Revision)
            continue;
        if (!record.index(i) || record.beginTime() != entry.BeginTime
            || record.endTime() != entry.EndTime)
            return false;
        // The record must end where the next one (or the file) begins; a
        // record of another size turns the patch into a rewrite.
        const int64_t recordEnd =
            i + 1 < numberOfSegments_ ? entries[std::size_t(i) + 1].RecordOffset : fileSize;
        // The offset must lie behind the table and before the next record's start; otherwise the
        // file is rewritten.
        if (entry.RecordOffset < tablePosition_ + int64_t(EntrySize) * numberOfSegments_
            || entry.RecordOffset >= recordEnd || !file.jumpPosition(entry.RecordOffset))
            return false;
        // The record goes first: the entry's new revision then never
        // announces a record that was not written.
        file.forWriting();
        // A record that ends anywhere but at recordEnd has a different size, and the patch gives
        // way to a rewrite.
        const bool written = writeRecord(file, record) && io.tell() == recordEnd;
        file.forReading();
        if (!written || !file.ok())
            return false;
        // Only the revision changes; the offset, times and combination are already known to match.
        QMaFilterRealisationEntry patched = entry;
        patched.Revision = record.revision();
        file.forWriting();
        // Entry i lies at tablePosition + 24 × i. For example, entry 2 lies 48 bytes into the
        // table.
        const bool entryWritten = file.jumpPosition(tablePosition_ + int64_t(EntrySize) * i)
                                  && writeEntry(io, patched);
        file.forReading();
        if (!entryWritten || !file.ok())
            return false;
    }
    // The patch counts as done only when the updated file also closes without error.
    return file.close(true);
}

bool QMaFilterRealisationFile::rewrite(const QMaFilterPlanSpectrumFile* spectrumFile,
                                       double outerGain)
{
    // The framework the file is written for: the own one while it equals
    // the spectrum file's, else a copy of that.
    QMaRewriteFramework layout(*this, spectrumFile);
    QMaAnalysisFramework* framework = layout.framework();
    // The new header takes all three counts from the spectrum file; numberOfIndices becomes the
    // segment count.
    const int32_t counts[3] = {spectrumFile->numberOfTimeSteps(),
                               spectrumFile->numberOfCombinationIds(),
                               spectrumFile->numberOfIndices()};
    // The lock stays on the file's own name; only the new content lies in
    // the private folder until it replaces the old file.
    OsiStructuredFile out(ClassName, ClassVersion);
    OsiDocumentReplacement replacement;
    bool ok = replacement.open(out, fileName_.c_str());
    int64_t gainPosition = -1;
    int64_t tablePosition = -1;
    if (ok) {
        OsiFileStream& stream = out.stream();
        // Without a framework, no framework record is written ahead of the counts.
        if (framework)
            framework->write(out);
        // These writes are not checked one by one; the stream's error state is tested at the end.
        stream.write(counts, OsiFileStream::Long, 3);
        gainPosition = stream.tell();
        stream.write(&outerGain, OsiFileStream::Double);
        // beginFixup fills tablePosition with the table's offset, to which the table is written
        // again later.
        ok = out.beginFixup(tablePosition);
        // Zeroed placeholder entries reserve counts[2] × 24 bytes, because record offsets are
        // known only once the records are written.
        std::vector<QMaFilterRealisationEntry> entries(static_cast<std::size_t>(counts[2]));
        for (const auto& entry : entries)
            ok = ok && writeEntry(stream, entry);
        QMaFilterPlanSpectrumAccessor record(spectrumFile);
        for (int32_t i = 0; ok && i < counts[2]; ++i) {
            ok = record.index(i);
            QMaFilterRealisationEntry& entry = entries[std::size_t(i)];
            // Each record's offset is the stream position just before its record is written.
            entry.RecordOffset = stream.tell();
            entry.Revision = record.revision();
            entry.BeginTime = record.beginTime();
            entry.EndTime = record.endTime();
            entry.CombinationId = record.combinationId();
            ok = ok && writeRecord(out, record);
        }
        int64_t back = tablePosition;
        // The stream returns to the table and overwrites the placeholders with the filled entries.
        ok = ok && out.jumpFixup(back);
        for (const auto& entry : entries)
            ok = ok && writeEntry(stream, entry);
        ok = ok && out.endFixup(back) && !stream.error();
        // The completion flag is set, and the old file replaced, only when
        // every write succeeded.
        ok = replacement.commit(out, ok);
    }
    if (!ok)
        return false;
    // The in-memory header changes only after the new file has replaced the old one, so a failure
    // leaves the previous file and header in step.
    layout.adopt(*this);
    numberOfTimeSteps_ = counts[0];
    numberOfCombinationIds_ = counts[1];
    numberOfSegments_ = counts[2];
    outerGain_ = outerGain;
    gainPosition_ = gainPosition;
    tablePosition_ = tablePosition;
    return true;
}

void QMaFilterRealisationFile::synchroniseOuterGain(const QMaFilterPlanSpectrumFile* spectrumFile)
{
    if (!spectrumFile || gainPosition_ < 0)
        return;
    OsiFileLock lock;
    if (fileName_.empty() || !lock.lock(fileName_.c_str(), LockSleepMs, LockTries))
        return;
    OsiStructuredFile file(ClassName, ClassVersion);
    // Any failure to open the file or a wrong long size skips the update without a report.
    if (!file.openForUpdate(fileName_.c_str()) || !tableLayout(file.stream()))
        return;
    const double gain = spectrumFile->outerGain();
    // Only the one double at gainPosition_ is overwritten; the counts and table stay as they are.
    if (file.stream().writeAt(gainPosition_, &gain, OsiFileStream::Double))
        outerGain_ = gain;
    file.close();
}

std::unique_ptr<OsiStructuredFile> QMaFilterRealisationFile::createReadHandle() const
{
    // The handle is positioned at the table found by the last read or synchronise.
    return OsiStructuredFile::openAt(ClassName, ClassVersion, fileName_.c_str(), tablePosition_);
}

void QMaFilterRealisationFile::dump(OsiFileStream& out, int& indent, const char* label) const
{
    const std::string p = blanks(indent);
    indent += 2;
    const std::string q = blanks(indent);
    // A null label prints as empty. indent is raised for the fields and restored before the
    // closing brace.
    out.printf("%sQMaFilterRealisationFile %s\n", p.c_str(), label ? label : "");
    out.printf("%s{\n", p.c_str());
    out.printf("%sFileName=%s\n", q.c_str(), fileName_.c_str());
    out.printf("%sOuterGain=%g\n", q.c_str(), outerGain_);
    out.printf("%sNumberOfTimeSteps=%d\n", q.c_str(), int(numberOfTimeSteps_));
    out.printf("%sNumberOfCombinationIds=%d\n", q.c_str(), int(numberOfCombinationIds_));
    out.printf("%sNumberOfSegments=%d\n", q.c_str(), int(numberOfSegments_));
    out.printf("\n");
    indent -= 2;
    out.printf("%s}\n", p.c_str());
}

// ---- QMaFilterRealisationAccessor ----

QMaFilterRealisationAccessor::QMaFilterRealisationAccessor() = default;

QMaFilterRealisationAccessor::QMaFilterRealisationAccessor(const QMaFilterRealisationFile* file)
{
    // Takes a reference on the file and opens its own handle right away.
    initialise(file);
}

QMaFilterRealisationAccessor::QMaFilterRealisationAccessor(
    const QMaFilterRealisationAccessor& other)
    : QMaSegmentRecordAccessor()
{
    // Only the file is shared; the copy opens a handle of its own and keeps no current record from
    // other.
    initialise(other.file_);
}

QMaFilterRealisationAccessor::~QMaFilterRealisationAccessor()
{
    // Drops the record and then the reference on the file.
    release();
}

void QMaFilterRealisationAccessor::initialise(const QMaFilterRealisationFile* file)
{
    // Releasing first means that re-initialising drops the reference on the previous file. A null
    // file leaves the accessor empty.
    release();
    if (!file)
        return;
    // The reference is taken before the pointer is stored, so the file outlives the accessor.
    file->addReference();
    file_ = file;
    open();
}

void QMaFilterRealisationAccessor::checkAnalysisFramework()
{
    if (!file_)
        return;
    // The filter is kept only while the accessor's own framework matches the file's layout.
    if (filter_ && isCompatible(file_))
        return;
    if (filter_) {
        filter_->removeReference();
        filter_ = nullptr;
    }
    // The accessor works on its own copy of the file's framework. A file without a framework
    // leaves filter_ null, and index then fails.
    if (QMaAnalysisFramework* source = file_->analysisFramework()) {
        const OsiHeld<QMaAnalysisFramework> copy(new QMaAnalysisFramework(*source));
        analysisFramework(copy.get());
        filter_ = new QMaAverageSpectrum(copy.get(), false, 0.0);
    }
}

void QMaFilterRealisationAccessor::open()
{
    close();
    checkAnalysisFramework();
    if (!file_)
        return;
    // The handle is opened here rather than by createReadHandle, so that
    // the reason of an open that failed is kept.
    auto handle = std::make_unique<OsiStructuredFile>(QMaFilterRealisationFile::ClassName,
                                                      QMaFilterRealisationFile::ClassVersion);
    // The error is cleared here so that readFailure reports only this open.
    openError_ = 0;
    if (file_->tablePosition() < 0 || !handle->open(file_->fileName().c_str(), false)
        || !handle->jumpPosition(file_->tablePosition()) || !tableLayout(handle->stream())) {
        // The system error of the failed step is kept; handle_ stays null.
        openError_ = handle->readError();
        return;
    }
    // The handle is taken over only when every step succeeded.
    handle_ = std::move(handle);
    // The position is copied at open. A later synchronise that moves the table takes effect for
    // this accessor only after the next open.
    tablePosition_ = file_->tablePosition();
}

bool QMaFilterRealisationAccessor::index(int i, const int* knownRevision,
                                         const QMaFilterPlanSegment* expected) const
{
    if (!handle_ || i < 0 || !filter_ || !file_ || i >= file_->numberOfSegments())
        return false;
    OsiFileStream& in = handle_->stream();
    QMaFilterRealisationEntry entry;
    if (!handle_->jumpPosition(tablePosition_ + int64_t(QMaFilterRealisationFile::EntrySize) * i)
        || !readEntry(in, entry))
        return false;
    // An unchanged revision returns false, so the caller keeps the record it already has.
    if (knownRevision && *knownRevision == entry.Revision)
        return false;
    if (expected
        && (entry.BeginTime != expected->BeginTime || entry.EndTime != expected->EndTime
            || entry.CombinationId != expected->CombinationId))
        return false;
    // A record lies behind the table and inside the file.
    const int64_t tableEnd = tablePosition_
                             + int64_t(QMaFilterRealisationFile::EntrySize) * file_->numberOfSegments();
    if (entry.RecordOffset < tableEnd || entry.RecordOffset >= in.size())
        return false;
    // The entry fields are set before the record is read, which is why a failed record read leaves
    // them changed.
    recordOffset_ = entry.RecordOffset;
    revision_ = entry.Revision;
    beginTime_ = entry.BeginTime;
    endTime_ = entry.EndTime;
    combinationId_ = entry.CombinationId;
    if (!handle_->jumpPosition(recordOffset_))
        return false;
    double values[2] = {};
    // Gain and air are read as a pair and taken only when both arrive.
    bool ok = in.read(values, OsiFileStream::Double, 2);
    if (ok) {
        gain_ = values[0];
        air_ = values[1];
    }
    ok = ok && filter_->read(*handle_) && !in.error();
    // currentIndex_ changes only when the whole record was read.
    if (ok)
        currentIndex_ = i;
    return ok;
}

string_ext<char> QMaFilterRealisationAccessor::readFailure() const
{
    if (!file_)
        return string_ext<char>();
    const char* path = file_->fileName().c_str();
    // Precedence: an error on the open handle first, then the open's own error, then the file's
    // header read failure, then a generic text.
    if (handle_ && handle_->readError() != 0)
        return OsiReadFailureText(handle_->readError(), path);
    if (!handle_ && openError_ != 0)
        return OsiReadFailureText(openError_, path);
    if (!handle_ && !file_->readFailure().empty())
        return file_->readFailure();
    return OsiStructuredFile(QMaFilterRealisationFile::ClassName, QMaFilterRealisationFile::ClassVersion)
        .readFailureText(path);
}

void QMaFilterRealisationAccessor::release()
{
    // The current record goes before the file reference, which the record may depend on.
    releaseRecord();
    if (file_) {
        file_->removeReference();
        file_ = nullptr;
    }
}
