#include "qmsprocessdesign.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "cofile.h"
#include "cofilelock.h"
#include "coheld.h"
#include "copath.h"
#include "coparallel.h"
#include "costructuredfile.h"
#include "cosync.h"
#include "qmaaverage.h"
#include "qmarealisation.h"
#include "qmsbiquad.h"
#include "qmscompression.h"
#include "qmscrosscoupledfilter.h"
#include "qmsdesignupdater.h"
#include "qmsimpulseresponses.h"

namespace {

// Offsets of the revision and the gain within an entry, in the stream's
// stored sizes.
int64_t revisionOffset(const OsiFileStream& stream) { return stream.storedSize(OsiFileStream::LongLong); }
int64_t gainOffset(const OsiFileStream& stream)
{
    return revisionOffset(stream) + stream.storedSize(OsiFileStream::Long);
}

// Reads segment index of the realisation; false with the reason (naming
// the realisation) in failure.
bool readSegmentOf(QMaFilterRealisationAccessor& accessor, int32_t index, string_ext<char>& failure)
{
    if (accessor.index(index, nullptr))
        return true;
    failure = accessor.readFailure();
    return false;
}

// A table entry takes the segment the accessor holds; its record position
// stays.
void takeSegment(QMsDesignReader::Entry& entry, const QMaFilterRealisationAccessor& accessor)
{
    entry.revision = accessor.revision();
    entry.gain = accessor.gain();
    entry.firstStep = accessor.beginTime();
    entry.endStep = accessor.endTime();
    entry.combinationId = accessor.combinationId();
}

bool writeFlag(OsiFileStream& stream, bool value)
{
    const uint8_t flag = value ? 1 : 0;
    return stream.write(&flag, OsiFileStream::Boolean);
}

bool readFlag(OsiFileStream& stream, bool& value)
{
    uint8_t flag = 0;
    if (!stream.read(&flag, OsiFileStream::Boolean))
        return false;
    value = flag != 0;
    return true;
}

// The curves and settings of one filter's four variant designs, shared
// read-only by the worker pool's jobs; each job writes its own set and
// result only.
struct DesignJob {
    QMsCrosscoupledImpulseResponses* sets[QMsProcessDesign::Variants] = {};
    bool succeeded[QMsProcessDesign::Variants] = {};
    const QMaSpectrumRecord* extra = nullptr;
    const QMaSpectrumRecord* left = nullptr;
    const QMaSpectrumRecord* right = nullptr;
    const QMaSpectrumRecord* mid = nullptr;
    const QMaSpectrumRecord* side = nullptr;
    const QMaSpectrumRecord* flat = nullptr;
    const QMaSpectrumRecord* flatMidSide = nullptr;
    int32_t length = 0;
    double gain = 0.0;   // dB
    double air = 0.0;
    bool minimumPhase = true;
};

} // namespace

// Everything `read` takes from a file, held until all of it was read.
struct QMsProcessDesign::Header {
    OsiHeld<QMaAnalysisFramework> framework{new QMaAnalysisFramework()};
    QMsProcessInfo plan;
    int32_t counts[3] = {};   // time steps, segments, combination ids
    bool minimumPhase = true;
    bool airPresent = false;
    int64_t airFlagPosition = -1;
    int64_t envelopesPosition = -1;
    int64_t segmentTablePosition = -1;
    std::vector<OsiHeld<QMsCompressionContext>> envelopes;
    // For a switch: the reader of the file, made where the header is read.
    QMsDesignReader reader;
};

// ---- QMsProcessDesign: construction and the header ----

QMsProcessDesign::QMsProcessDesign(const char* path) : path_(path ? path : "")
{
    OsiHeld<QMaAnalysisFramework> framework(new QMaAnalysisFramework());
    analysisFramework(framework.get());
    forgetCache();
    read(path);
}

QMsProcessDesign::QMsProcessDesign(const QMsProcessDesign&) : QMaCommonFramework()
{
    OsiHeld<QMaAnalysisFramework> framework(new QMaAnalysisFramework());
    analysisFramework(framework.get());
    forgetCache();
}

QMsProcessDesign::~QMsProcessDesign()
{
    closeRealTime();
    release();
}

bool QMsProcessDesign::read(const char* path)
{
    std::lock_guard<std::mutex> guard(source_.access());
    const string_ext<char> target(path ? path : path_.c_str());
    // A read takes a given path whatever it finds there: a design made for a
    // file still to be written is written there. The header values stay, but
    // they no longer describe a file at the path, so that synchronise writes
    // the new file whole.
    if (path && target != path_) {
        path_ = target;
        segmentTablePosition_ = envelopesPosition_ = airFlagPosition_ = -1;
        forgetCache();
    }
    Header header;
    lockFailure_.clear();
    if (loadHeader(target, true, header, &lockFailure_) != ReadResult::Read)
        return false;
    adopt(header);
    return true;
}

QMsProcessDesign::ReadResult QMsProcessDesign::trySwitch(const char* path)
{
    if (!path)
        return ReadResult::Failed;
    PreparedSwitch prepared;
    prepared.path = path;
    prepareSwitch(prepared);
    // A file being copied over is waited for here, as read waits for it.
    while (prepared.result == ReadResult::Unsettled) {
        msSleep(LockSleepMs);
        if (!OsiFileLockWaitTurn::takeTurn()) {
            prepared.lockFailure = OsiStructuredFile::readCheckText(OsiStructuredFile::ReadCheck::Changed, path);
            prepared.result = ReadResult::Failed;
            break;
        }
        prepareSwitch(prepared);
    }
    return takeSwitch(prepared);
}

QMsProcessDesign::PreparedSwitch::PreparedSwitch() = default;
QMsProcessDesign::PreparedSwitch::~PreparedSwitch() = default;

void QMsProcessDesign::PreparedSwitch::forget()
{
    header.reset();
    result = ReadResult::Failed;
}

void QMsProcessDesign::prepareSwitch(PreparedSwitch& prepared) const
{
    // The new file is read first, so that one that cannot serve is refused;
    // until it is taken the design keeps its path and its header, so that a
    // failed switch leaves the old design working.
    prepared.header = std::make_unique<Header>();
    prepared.lockFailure.clear();
    if (!prepared.unsettled)
        prepared.changing = OsiChangingFileWait(LockSleepMs);
    prepared.result = loadHeader(prepared.path, false, *prepared.header, &prepared.lockFailure, &prepared);
    if (prepared.result == ReadResult::Read) {
        Header& header = *prepared.header;
        header.reader = QMsDesignReader(prepared.path.c_str(), header.segmentTablePosition, header.counts[1],
                                        header.counts[0], header.plan.filterCount, responseLength_);
    }
}

QMsProcessDesign::ReadResult QMsProcessDesign::takeSwitch(PreparedSwitch& prepared)
{
    // The lock's own message says why a lock that cannot be had failed.
    lockFailure_.swap(prepared.lockFailure);
    if (prepared.result != ReadResult::Read || !prepared.header)
        return prepared.result;
    if (!fitsSwitch(*prepared.header))
        return ReadResult::Mismatch;
    // Taken unless the design is being read or written in this process or
    // the update thread is copying its reader.
    std::unique_lock<std::mutex> guard(source_.access(), std::try_to_lock);
    if (!guard.owns_lock())
        return ReadResult::Busy;
    path_.swap(prepared.path);
    adoptSwitch(*prepared.header);
    // Taken once.
    prepared.result = ReadResult::Failed;
    return ReadResult::Read;
}

bool QMsProcessDesign::fitsSwitch(const Header& header) const
{
    return sameLayout(analysisFramework(), header.framework.get()) && header.counts[0] == NumberOfTimeSteps
           && header.plan.filterCount == filterCount_ && header.plan.envelopeCount == envelopeCount_
           && header.envelopes.size() == envelopes_.size();
}

QMsProcessDesign::ReadResult QMsProcessDesign::loadHeader(const string_ext<char>& path, bool waitForLock,
                                                         Header& header, string_ext<char>* lockFailure,
                                                         PreparedSwitch* pending) const
{
    using Settle = OsiChangingFileWait::Settle;
    if (path.empty())
        return ReadResult::Failed;
    const int tries = waitForLock ? LockTries : 1;
    OsiChangingFileWait own(LockSleepMs);
    OsiChangingFileWait& changing = pending ? pending->changing : own;
    // A switch that found the file moving looks whether it stood still
    // since; one that did is read once more, and that read stands.
    bool stoodStill = false;
    if (pending && pending->unsettled) {
        const Settle settled = changing.look(path.c_str(), pending->unsettledStamp);
        if (settled == Settle::Unsettled)
            return ReadResult::Unsettled;
        pending->unsettled = false;
        if (settled == Settle::KeptChanging) {
            if (lockFailure)
                *lockFailure = OsiStructuredFile::readCheckText(OsiStructuredFile::ReadCheck::Changed, path.c_str());
            return ReadResult::Failed;
        }
        stoodStill = settled == Settle::Still;
    }
    for (;;) {
        OsiReadLock lock;
        if (!lock.lock(path.c_str(), waitForLock ? LockSleepMs : 0, tries)) {
            // Only a living holder is worth another try; a lock file that
            // cannot be made or tested never will be.
            if (!waitForLock && lock.contended())
                return ReadResult::Busy;
            if (lockFailure)
                *lockFailure = lock.failure();
            return ReadResult::Failed;
        }
        OsiFileStamp before;
        before.take(path.c_str());
        Header attempt;
        OsiStructuredFile file(ClassName, ClassVersion);
        const bool read = file.open(path.c_str(), false) && readHeader(file, attempt, realTime_.load());
        file.close();
        const OsiStructuredFile::ReadCheck check = QMsDesignReader::checkRead(lock, path.c_str());
        if (check == OsiStructuredFile::ReadCheck::Whole && read) {
            std::swap(header, attempt);
            return ReadResult::Read;
        }
        // A writer changed the file while it was read without the lock: it
        // is read again for a while.
        if (check == OsiStructuredFile::ReadCheck::Changed) {
            if (!waitForLock)
                return ReadResult::Busy;
            if (changing.again())
                continue;
            if (lockFailure)
                *lockFailure = OsiStructuredFile::readCheckText(check, path.c_str());
            return ReadResult::Failed;
        }
        // A file that reads incomplete or cut short may be a copy being
        // written over the design, which writes no lock: it is called so only
        // once it stood still long enough for a copy to be seen moving, and
        // read again while it moves.
        Settle settled = Settle::Still;
        if (waitForLock && !stoodStill) {
            settled = changing.settle(path.c_str(), before);
        } else if (pending && !stoodStill) {
            settled = changing.look(path.c_str(), before);
            if (settled == Settle::Unsettled) {
                pending->unsettled = true;
                pending->unsettledStamp = before;
                return ReadResult::Unsettled;
            }
        }
        if (settled == Settle::Moved)
            continue;
        if (lockFailure && settled == Settle::KeptChanging)
            *lockFailure = OsiStructuredFile::readCheckText(OsiStructuredFile::ReadCheck::Changed, path.c_str());
        else if (lockFailure && check == OsiStructuredFile::ReadCheck::Incomplete)
            *lockFailure = OsiStructuredFile::readCheckText(check, path.c_str());
        return ReadResult::Failed;
    }
}

bool QMsProcessDesign::readHeader(OsiStructuredFile& file, Header& header, bool runningThread) const
{
    OsiFileStream& in = file.stream();
    if (!header.framework->read(file))
        return false;
    header.plan.initialise(header.framework.get());
    bool ok = in.read(header.counts, OsiFileStream::Long, 3) && readFlag(in, header.minimumPhase);
    header.airFlagPosition = in.tell();
    ok = ok && readFlag(in, header.airPresent);
    const int32_t steps = header.counts[0];
    const int32_t segments = header.counts[1];
    // Counts from the file are believed only within what the file and a
    // design can hold.
    ok = ok && steps >= 0 && steps <= MaximumTimeSteps && segments >= 0 && header.counts[2] >= 0
         && header.plan.filterCount >= 1 && header.plan.envelopeCount >= 0;
    // The stages of a running player were made for the current filter count.
    ok = ok && !(runningThread && header.plan.filterCount != filterCount_);
    header.envelopesPosition = in.tell();
    for (int e = 0; ok && e < header.plan.envelopeCount; ++e) {
        header.envelopes.emplace_back(new QMsCompressionContext());
        ok = header.envelopes.back()->read(file);
    }
    header.segmentTablePosition = in.tell();
    const int64_t size = Entry::size(in);
    ok = ok && size > 0 && header.segmentTablePosition >= 0 && int64_t(segments) <= in.bytesLeft() / size
         && !in.error();
    return ok && recordsReadable(file, header);
}

bool QMsProcessDesign::recordsReadable(OsiStructuredFile& file, const Header& header) const
{
    // Every entry must name a containing record behind the table, and every
    // record must be there whole: a file cut short or a table pointing past
    // its end is refused here rather than played or rendered unfiltered.
    OsiFileStream& in = file.stream();
    const int64_t tableEnd = header.segmentTablePosition + Entry::size(in) * header.counts[1];
    std::set<int64_t> records;
    for (int32_t i = 0; i < header.counts[1]; ++i) {
        Entry entry;
        if (!entry.read(in) || entry.recordPosition < tableEnd)
            return false;
        records.insert(entry.recordPosition);
    }
    const int count = Variants * header.plan.filterCount;
    for (const int64_t position : records) {
        if (!file.jumpPosition(position))
            return false;
        for (int r = 0; r < count; ++r) {
            if (!QMsCrosscoupledImpulseResponses::skip(file, responseLength_))
                return false;
        }
    }
    return !in.error();
}

void QMsProcessDesign::adoptValues(const Header& header)
{
    NumberOfTimeSteps = header.counts[0];
    NumberOfSegments = header.counts[1];
    NumberOfCombinationIds = header.counts[2];
    minimumPhase_ = header.minimumPhase;
    airPresent_ = header.airPresent;
    airFlagPosition_ = header.airFlagPosition;
    envelopesPosition_ = header.envelopesPosition;
    segmentTablePosition_ = header.segmentTablePosition;
}

void QMsProcessDesign::adopt(Header& header)
{
    analysisFramework(header.framework.get());
    plan_ = header.plan;
    adoptValues(header);
    initialise();
    for (std::size_t e = 0; e < envelopes_.size() && e < header.envelopes.size(); ++e) {
        envelopes_[e]->removeReference();
        envelopes_[e] = header.envelopes[e].release();
    }
    forgetCache();
    source_.damage().clear();
}

void QMsProcessDesign::adoptSwitch(Header& header)
{
    // The same layout gives the same plan and counts: only the framework,
    // the counts, the flags, the positions and the envelopes change hands.
    OsiHeld<QMaAnalysisFramework> previous = OsiHoldShared(analysisFramework());
    analysisFramework(header.framework.get());
    header.framework = std::move(previous);
    adoptValues(header);
    for (std::size_t e = 0; e < envelopes_.size(); ++e) {
        QMsCompressionContext* old = envelopes_[e];
        envelopes_[e] = header.envelopes[e].release();
        header.envelopes[e].reset(old);
    }
    forgetCache(&header.reader);
    source_.damage().clear();
}

void QMsProcessDesign::initialise()
{
    QMaAnalysisFramework* framework = analysisFramework();
    if (plan_.filterCount >= 1
        && (plan_.filterCount != filterCount_ || plan_.envelopeCount != envelopeCount_)) {
        release();
        filterCount_ = plan_.filterCount;
        envelopeCount_ = plan_.envelopeCount;
        table_.resize(std::size_t(Variants) * std::size_t(filterCount_));
        for (auto& entry : table_)
            entry.reset(new QMsCrosscoupledImpulseResponses());
        envelopes_.resize(std::size_t(envelopeCount_));
        for (auto*& envelope : envelopes_)
            envelope = new QMsCompressionContext();
    }
    // The flat target must have the design's band layout, also when a new
    // framework keeps the counts.
    if (plan_.filterCount >= 1 && (!flatSpectrum_ || !sameLayout(flatSpectrum_->analysisFramework(), framework))) {
        if (flatSpectrum_)
            flatSpectrum_->removeReference();
        flatSpectrum_ = new QMaSpectrumRecord(framework, 0.0);
    }
}

void QMsProcessDesign::release()
{
    table_.clear();
    for (auto* envelope : envelopes_)
        envelope->removeReference();
    envelopes_.clear();
    if (flatSpectrum_)
        flatSpectrum_->removeReference();
    flatSpectrum_ = nullptr;
    filterCount_ = 0;
    envelopeCount_ = 0;
}

std::unique_ptr<OsiStructuredFile> QMsProcessDesign::createFileHandle() const
{
    return std::make_unique<OsiStructuredFile>(ClassName, ClassVersion);
}

bool QMsProcessDesign::isCompatible(const char* path) const
{
    if (!path || !analysisFramework())
        return false;
    OsiStructuredFile file(ClassName, ClassVersion);
    if (!file.open(path, false))
        return false;
    OsiHeld<QMaAnalysisFramework> framework(new QMaAnalysisFramework());
    int32_t steps = 0;
    return framework->read(file) && file.stream().read(&steps, OsiFileStream::Long)
           && sameLayout(analysisFramework(), framework.get()) && steps == NumberOfTimeSteps;
}

QMsCrosscoupledImpulseResponses* QMsProcessDesign::impulseResponses(int filter, int variant) const
{
    const int64_t index = int64_t(Variants) * filter + variant;
    return filter >= 0 && variant >= 0 && variant < Variants && index < int64_t(table_.size())
               ? table_[std::size_t(index)].get()
               : nullptr;
}

QMsCompressionContext* QMsProcessDesign::envelope(int index) const
{
    return index >= 0 && index < int(envelopes_.size()) ? envelopes_[std::size_t(index)] : nullptr;
}

void QMsProcessDesign::compressionContext(int filter, int step, QMsCompressionContext*& a,
                                          QMsCompressionContext*& b) const
{
    if (envelopes_.empty())
        return;
    const int indexA = QMsProcessInfo::find(plan_.envelopeA, filter);
    const int indexB = QMsProcessInfo::find(plan_.envelopeB, filter);
    const QMaAnalysisFramework* framework = analysisFramework();
    // The last frame of the block before `step`, so that the limiter's
    // frames 1 .. block length fall on the block's own sample positions.
    const double x = double(step) * (framework ? framework->samplesPerTimeStep() : 0) - 1.0;
    if (QMsCompressionContext* envelopeA = envelope(indexA)) {
        a = envelopeA;
        a->position(x);
    }
    if (indexB != indexA) {
        if (QMsCompressionContext* envelopeB = envelope(indexB)) {
            b = envelopeB;
            b->position(x);
        }
    }
}

// ---- Reading responses ----

bool QMsProcessDesign::readContainingRecord(int step, bool& force, bool waitForLock)
{
    return source_.reader().read(step, force, waitForLock ? LockTries : 1, cache_, table_, source_.damage())
           == QMsDesignReader::SegmentRead::Loaded;
}

bool QMsProcessDesign::readImpulseResponses(OsiStructuredFile* file)
{
    return reader().readResponses(file, table_);
}

QMsDesignReader QMsProcessDesign::reader() const
{
    return QMsDesignReader(path_.c_str(), segmentTablePosition_, NumberOfSegments, NumberOfTimeSteps, filterCount_,
                           responseLength_);
}

void QMsProcessDesign::forgetCache(QMsDesignReader* next)
{
    cache_ = Cache();
    // A table read from the file as it was is not taken; a playing stream's
    // stages keep their responses until the file's are in hand.
    QMsDesignReader made;
    if (!next) {
        made = reader();
        next = &made;
    }
    source_.change(*next);
    if (updater_)
        updater_->headerChanged();
}

// ---- Playing: the stages ----

void QMsProcessDesign::trackFilters(QMsCrosscoupledFilter** stages, int blockLength, int step, bool equaliser,
                                    bool air, bool roomEQ, bool& changed, bool wait)
{
    if (!stages)
        return;
    if (realTime_.load(std::memory_order_acquire)) {
        updater_->trackFilters(stages, blockLength, step, equaliser, air, roomEQ, changed, wait);
        return;
    }
    // No update thread (rendering): the record is read here, waiting for
    // the lock as a whole read does, so that no block is rendered with the
    // responses of another segment.
    std::lock_guard<std::mutex> guard(source_.access());
    if (source_.reader().read(step, changed, LockTries, cache_, table_, source_.damage())
        == QMsDesignReader::SegmentRead::Loaded)
        QMsDesignReader::loadResponses(table_, stages, blockLength, equaliser, air, roomEQ);
}

bool QMsProcessDesign::segmentHolds(int first, int last) const
{
    if (realTime_.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> guard(source_.access());
    // As the reader decides that a step needs no read.
    return cache_.entryPosition >= 0 && cache_.firstStep <= first && last < cache_.endStep;
}

void QMsProcessDesign::initialiseFilters(QMsCrosscoupledFilter** stages, int blockLength, bool equaliser, bool air,
                                         bool roomEQ) const
{
    QMsDesignReader::loadResponses(table_, stages, blockLength, equaliser, air, roomEQ);
}

bool QMsProcessDesign::openRealTime()
{
    if (realTime_.load())
        return true;
    auto updater = std::make_unique<QMsDesignUpdater>(source_);
    if (!updater->start())
        return false;
    updater_ = std::move(updater);
    realTime_.store(true, std::memory_order_release);
    return true;
}

void QMsProcessDesign::closeRealTime()
{
    if (!updater_)
        return;
    realTime_.store(false);
    // The thread has ended when this returns: it no longer touches a table.
    updater_->stop();
    updater_.reset();
    // Without the thread the next read starts afresh.
    forgetCache();
}

// ---- Writing: envelopes and responses ----

void QMsProcessDesign::updateGainEnvelope(double* values, int steps, const QMsProcessInfo& plan,
                                          const QMaFilterRealisationAccessor& accessor) const
{
    const QMaAverageSpectrum* filter = accessor.filter();
    if (!values || steps < 1 || !filter)
        return;
    for (int e = 0; e < plan.envelopeCount; ++e) {
        const QMaTimeSeries* series = filter->TimeSeriesBuffers[QMsProcessInfo::find(plan.envelopeSpectrum, e)];
        if (!series)
            continue;
        const QMaTimeSeriesEntry* entries = series->entries();
        for (int k = 0; k < series->numberOfTimeSteps(); ++k) {
            const int32_t t = entries[k].timeStep;
            if (t >= 0 && t < steps)
                values[int64_t(e) * steps + t] = entries[k].value;
        }
    }
}

bool QMsProcessDesign::writeGainEnvelopes(double* values, int envelopes, int steps, OsiStructuredFile& file) const
{
    const QMaAnalysisFramework* framework = analysisFramework();
    if (!values || steps < 1 || envelopes < 0 || !framework || framework->samplesPerTimeStep() < 1
        || !(framework->samplingFrequency() > 0.0))
        return false;
    const int step = framework->samplesPerTimeStep();
    QMsBiquad smoother(framework->samplingFrequency() / step, EnvelopeSmoothingFrequency, EnvelopeSmoothingQ);
    for (int e = 0; e < envelopes; ++e) {
        double* row = values + int64_t(e) * steps;
        smoother.smoothZeroPhase(row, steps);
        OsiHeld<QMsCompressionContext> envelope(new QMsCompressionContext());
        if (!envelope->initialise(steps, step, row, EnvelopeExtraNodes) || !envelope->write(file))
            return false;
    }
    return true;
}

void QMsProcessDesign::doInitialiseImpulseResponses(void* job, int variant, int, string_ext<char>&)
{
    auto* design = static_cast<DesignJob*>(job);
    if (!design || variant < 0 || variant >= Variants || !design->sets[variant])
        return;
    const bool equaliser = variant & 1;
    const bool air = variant & 2;
    // Each variant starts from its own copy of the seed.
    uint32_t seed = DesignSeed;
    design->succeeded[variant] = design->sets[variant]->initialise(
        design->length, design->extra, equaliser ? design->left : design->flat,
        equaliser ? design->right : design->flat, equaliser ? design->mid : design->flatMidSide,
        equaliser ? design->side : design->flatMidSide, seed, design->gain, air ? design->air : 0.0,
        design->minimumPhase);
}

bool QMsProcessDesign::writeImpulseResponses(OsiStructuredFile* file, const QMaSpectrumRecord* extraSpectrum,
                                             QMaFilterRealisationAccessor& accessor)
{
    const QMaAverageSpectrum* filter = accessor.filter();
    if (filterCount_ < 1 || !file || table_.size() != std::size_t(Variants) * std::size_t(filterCount_) || !filter)
        return false;
    addReference();
    OsiHeld<QMsProcessDesign> self(this);
    for (int i = 0; i < filterCount_; ++i) {
        // A service realising a long design keeps answering its client (the
        // heartbeat, a close) between the filters of its combinations, as it
        // does while it waits for a lock.
        OsiFileLockWaitTurn::takeTurn();
        DesignJob job;
        for (int v = 0; v < Variants; ++v) {
            job.sets[v] = impulseResponses(i, v);
            if (!job.sets[v])
                return false;
        }
        const QMaSpectrumRecordArray& spectra = filter->SpectrumBuffers;
        job.extra = extraSpectrum;
        job.left = spectra[QMsProcessInfo::find(plan_.leftSpectrum, i)];
        job.right = spectra[QMsProcessInfo::find(plan_.rightSpectrum, i)];
        job.mid = spectra[QMsProcessInfo::find(plan_.midSpectrum, i)];
        job.side = spectra[QMsProcessInfo::find(plan_.sideSpectrum, i)];
        job.flat = flatSpectrum_;
        job.flatMidSide = QMsProcessInfo::find(plan_.midSpectrum, i) >= 0 ? flatSpectrum_ : nullptr;
        job.length = responseLength_;
        job.gain = accessor.gain();
        job.air = accessor.air();
        job.minimumPhase = minimumPhase_;
        parallelFor(&job, &QMsProcessDesign::doInitialiseImpulseResponses, 0, Variants - 1, false);
        for (int v = 0; v < Variants; ++v) {
            if (!job.succeeded[v] || !job.sets[v]->write(*file))
                return false;
        }
    }
    return true;
}

// ---- synchronise ----

bool QMsProcessDesign::synchronise(const QMaFilterRealisationFile* file, const QMaSpectrumRecord* extraSpectrum,
                                   int, bool minimumPhase)
{
    std::lock_guard<std::mutex> guard(source_.access());
    writeFailure_.clear();
    leftIncomplete_ = false;
    if (!file || file->fileName().empty() || path_.empty()) {
        writeFailure_.sprintf("No filter realisation or no place was given for the process design \"%s\".",
                              path_.c_str());
        return false;
    }
    const char* source = file->fileName().c_str();
    // A realisation whose header could not be read says why.
    if (!file->readFailure().empty()) {
        writeFailure_ = file->readFailure();
        return false;
    }
    const QMsProcessInfo plan(file->analysisFramework());
    const int32_t steps = file->numberOfTimeSteps();
    // The envelope table is sized from the file: its counts are checked
    // first, and a file without time steps cannot make an envelope.
    if (steps < 1 || steps > MaximumTimeSteps || plan.filterCount < 1 || plan.envelopeCount < 1
        || file->numberOfSegments() < 0) {
        writeFailure_.sprintf("\"%s\" holds no filter that a process design can be made from.", source);
        return false;
    }
    // The design is written under its own lock while the realisation's is
    // held: one file for both would wait on itself, and the design would
    // replace the realisation it is made from.
    if (OsiSameFile(path_.c_str(), source)) {
        writeFailure_.sprintf("\"%s\" is the filter realisation the process design would be made from.",
                              path_.c_str());
        return false;
    }
    // The realisation is only read: on a medium where its lock file cannot
    // be made it is read without one, as every reader does.
    OsiReadLock realisationLock;
    if (!realisationLock.lock(source, LockSleepMs, LockTries)) {
        writeFailure_ = realisationLock.failure();
        return false;
    }
    QMaFilterRealisationAccessor accessor(file);
    if (!accessor.isOpen()) {
        writeFailure_ = accessor.readFailure();
        return false;
    }
    std::vector<double> values(std::size_t(steps) * std::size_t(plan.envelopeCount), 0.0);
    if (!bringInLine(file, extraSpectrum, accessor, values, plan, minimumPhase))
        return false;
    if (!realisationLock.unchanged()) {
        writeFailure_ = OsiStructuredFile::readCheckText(OsiStructuredFile::ReadCheck::Changed, source);
        return false;
    }
    return true;
}

bool QMsProcessDesign::bringInLine(const QMaFilterRealisationFile* file, const QMaSpectrumRecord* extraSpectrum,
                                   QMaFilterRealisationAccessor& accessor, std::vector<double>& values,
                                   const QMsProcessInfo& plan, bool minimumPhase)
{
    const bool fits = sameLayout(analysisFramework(), file->analysisFramework())
                      && NumberOfSegments == file->numberOfSegments()
                      && NumberOfCombinationIds == file->numberOfCombinationIds()
                      && NumberOfTimeSteps == file->numberOfTimeSteps() && minimumPhase_ == minimumPhase
                      && segmentTablePosition_ >= 0 && envelopesPosition_ >= 0 && airFlagPosition_ >= 0;
    if (fits) {
        std::vector<Entry> wanted;
        bool air = false;
        switch (compare(accessor, wanted, air)) {
        case Compare::Current:
            // The design on disk already is what the realisation asks for:
            // nothing is written (so a read-only medium serves as well).
            return true;
        case Compare::Failed:
            return false;
        case Compare::Patch: {
            const Patch patched = patch(extraSpectrum, accessor, values, plan, wanted, air);
            if (patched != Patch::Rewrite)
                return patched == Patch::Done;
            std::fill(values.begin(), values.end(), 0.0);
            break;
        }
        case Compare::Rewrite:
            break;
        }
    }
    if (rewrite(file, extraSpectrum, accessor, values, minimumPhase)) {
        // What a failed patch said is past: the design was written whole.
        writeFailure_.clear();
        leftIncomplete_ = false;
        return true;
    }
    if (leftIncomplete_) {
        string_ext<char> left;
        left.sprintf(" \"%s\" was left incomplete and does not play until it is written again.", path_.c_str());
        writeFailure_ += left;
    }
    return false;
}

QMsProcessDesign::Compare QMsProcessDesign::compare(QMaFilterRealisationAccessor& accessor,
                                                    std::vector<Entry>& wanted, bool& air)
{
    wanted.assign(std::size_t(NumberOfSegments), Entry());
    air = false;
    for (int32_t i = 0; i < NumberOfSegments; ++i) {
        if (!readSegmentOf(accessor, i, writeFailure_))
            return Compare::Failed;
        takeSegment(wanted[std::size_t(i)], accessor);
        air = air || accessor.air() > 0.0;
    }
    // The design's table and air flag as they are on disk, read as a reader
    // reads them; one that cannot be read so is written whole.
    OsiReadLock lock;
    if (!lock.lock(path_.c_str(), LockSleepMs, LockTries))
        return Compare::Rewrite;
    OsiStructuredFile design(ClassName, ClassVersion);
    std::vector<Entry> held(wanted.size());
    bool flag = false;
    bool ok = design.open(path_.c_str(), false) && design.jumpPosition(airFlagPosition_)
              && readFlag(design.stream(), flag) && design.jumpPosition(segmentTablePosition_);
    for (Entry& entry : held)
        ok = ok && entry.read(design.stream());
    design.close();
    if (!ok || QMsDesignReader::checkRead(lock, path_.c_str()) != OsiStructuredFile::ReadCheck::Whole)
        return Compare::Rewrite;
    bool same = flag == air;
    for (std::size_t i = 0; i < held.size(); ++i) {
        const Entry& a = held[i];
        const Entry& b = wanted[i];
        if (a.firstStep != b.firstStep || a.endStep != b.endStep || a.combinationId != b.combinationId)
            return Compare::Rewrite;
        same = same && a.revision == b.revision && a.gain == b.gain;
    }
    return same ? Compare::Current : Compare::Patch;
}

QMsProcessDesign::Patch QMsProcessDesign::patch(const QMaSpectrumRecord* extraSpectrum,
                                                QMaFilterRealisationAccessor& accessor,
                                                std::vector<double>& values, const QMsProcessInfo& plan,
                                                const std::vector<Entry>& wanted, bool air)
{
    // The lock is held over the whole pass, so that a reader never meets an
    // entry whose record is still being written.
    OsiFileLock lock;
    if (!lock.lock(path_.c_str(), LockSleepMs, LockTries)) {
        writeFailure_ = lock.failure();
        return Patch::Failed;
    }
    OsiStructuredFile design(ClassName, ClassVersion);
    if (!design.openForUpdate(path_.c_str())) {
        // A file that is not a whole design any more is written whole; one
        // the system will not open for writing (a read-only medium, no
        // right, a failed read) is not written at all.
        if (design.readError() == 0)
            return Patch::Rewrite;
        writeFailure_ = OsiWriteFailureText(design.readError(), path_.c_str());
        return Patch::Failed;
    }
    OsiFileStream& io = design.stream();
    const int64_t size = Entry::size(io);
    const int64_t fileSize = io.size();
    const int64_t tableEnd = segmentTablePosition_ + size * NumberOfSegments;
    if (fileSize < tableEnd || !design.jumpPosition(segmentTablePosition_))
        return Patch::Rewrite;
    std::vector<Entry> entries(static_cast<std::size_t>(NumberOfSegments));
    std::set<int64_t> recordStarts;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        if (!entry.read(io)) {
            if (io.readError() == 0)
                return Patch::Rewrite;
            writeFailure_ = OsiReadFailureText(io.readError(), path_.c_str());
            return Patch::Failed;
        }
        // Nothing is written unless every segment keeps its place and its
        // combination: a design to be written whole is never touched first.
        const Entry& want = wanted[i];
        if (entry.recordPosition < tableEnd || entry.recordPosition >= fileSize
            || entry.firstStep != want.firstStep || entry.endStep != want.endStep
            || entry.combinationId != want.combinationId)
            return Patch::Rewrite;
        recordStarts.insert(entry.recordPosition);
    }
    const Patch patched = patchInPlace(design, entries, recordStarts, extraSpectrum, accessor, values, plan, air);
    if (patched == Patch::Done) {
        // Readers (a player waiting for the new responses) take the design
        // as soon as it is whole; its complete mark is made durable after.
        lock.unlock();
        OsiSyncPath(path_.c_str());
    }
    return patched;
}

QMsProcessDesign::Patch QMsProcessDesign::patchInPlace(OsiStructuredFile& design, const std::vector<Entry>& entries,
                                                       const std::set<int64_t>& recordStarts,
                                                       const QMaSpectrumRecord* extraSpectrum,
                                                       QMaFilterRealisationAccessor& accessor,
                                                       std::vector<double>& values, const QMsProcessInfo& plan,
                                                       bool air)
{
    OsiFileStream& io = design.stream();
    const int64_t size = Entry::size(io);
    const int64_t fileSize = io.size();
    // Every containing record has one length: it ends where the next one
    // (or the file) begins.
    const auto recordEnd = [&recordStarts, fileSize](int64_t start) {
        const auto next = recordStarts.upper_bound(start);
        return next == recordStarts.end() ? fileSize : *next;
    };
    // The file is marked incomplete before its first change and complete
    // again only when every change was written, so that no reader takes a
    // half-patched design.
    // Each mark is made durable before the writes it guards, so that a
    // power loss never leaves changed records under a complete flag.
    const int64_t flagPosition = design.completionFlagPosition();
    bool touched = false;     // the flag reads incomplete
    bool marked = false;      // ... durably
    bool changed = false;     // content was written
    const auto markIncomplete = [&]() {
        if (!marked) {
            const int32_t incomplete = 0;
            touched = io.writeAt(flagPosition, &incomplete, OsiFileStream::Long) || touched;
            marked = touched && io.syncData();
        }
        return marked;
    };
    // A failed pass is written whole next. Where only the mark was made it
    // is taken back, so that the old design stays whole whatever follows;
    // where content changed the design stays incomplete until it is
    // written again.
    // What the design reads as decides whether it was left incomplete: a
    // mark taken back whose sync fails still reads complete (a power loss
    // may leave it incomplete, which is realised again, never wrong).
    const auto abandon = [&](const string_ext<char>& why) {
        writeFailure_ = why;
        bool restored = !touched;
        if (touched && !changed) {
            const int32_t complete = 1;
            restored = io.writeAt(flagPosition, &complete, OsiFileStream::Long);
            if (restored)
                io.syncData();
        }
        leftIncomplete_ = !restored;
        return Patch::Rewrite;
    };
    const auto writeFailed = [&]() { return abandon(OsiWriteFailureText(io.writeError(), path_.c_str())); };
    std::set<int32_t> rewritten;
    for (int32_t i = 0; i < NumberOfSegments; ++i) {
        const Entry& entry = entries[std::size_t(i)];
        string_ext<char> why;
        if (!readSegmentOf(accessor, i, why))
            return abandon(why);
        if (entry.revision != accessor.revision() || entry.gain != accessor.gain()) {
            if (!markIncomplete())
                return writeFailed();
            if (rewritten.insert(entry.combinationId).second) {
                const int64_t end = recordEnd(entry.recordPosition);
                if (!design.jumpPosition(entry.recordPosition))
                    return writeFailed();
                design.forWriting();
                changed = true;
                const bool written = writeImpulseResponses(&design, extraSpectrum, accessor) && io.tell() == end;
                design.forReading();
                if (!written || !design.ok())
                    return writeFailed();
            }
            changed = true;
            const int64_t position = segmentTablePosition_ + size * i;
            const int32_t revision = accessor.revision();
            const double gain = accessor.gain();
            if (!io.writeAt(position + revisionOffset(io), &revision, OsiFileStream::Long)
                || !io.writeAt(position + gainOffset(io), &gain, OsiFileStream::Double))
                return writeFailed();
        }
        updateGainEnvelope(values.data(), NumberOfTimeSteps, plan, accessor);
    }
    if (!markIncomplete() || !design.jumpPosition(envelopesPosition_))
        return writeFailed();
    design.forWriting();
    changed = true;
    bool ok = writeGainEnvelopes(values.data(), plan.envelopeCount, NumberOfTimeSteps, design)
              && io.tell() == segmentTablePosition_;
    design.forReading();
    const uint8_t flag = air ? 1 : 0;
    const int32_t complete = 1;
    ok = ok && design.ok() && io.writeAt(airFlagPosition_, &flag, OsiFileStream::Boolean) && io.syncData()
         && io.writeAt(flagPosition, &complete, OsiFileStream::Long);
    if (!ok)
        return writeFailed();
    // The design on disk is the new one from here on. Its changes are
    // durable already: a complete mark that a power loss took back leaves a
    // design that reads incomplete, which is realised again, never one
    // whose flag stands over changes that were lost; so the last sync,
    // which the caller makes once the lock is released, is no condition of
    // the realisation's success.
    design.close();
    airPresent_ = air;
    forgetCache();
    return Patch::Done;
}

bool QMsProcessDesign::rewrite(const QMaFilterRealisationFile* file, const QMaSpectrumRecord* extraSpectrum,
                               QMaFilterRealisationAccessor& accessor, std::vector<double>& values,
                               bool minimumPhase)
{
    OsiFileLock lock;
    if (!lock.lock(path_.c_str(), LockSleepMs, LockTries)) {
        writeFailure_ = lock.failure();
        return false;
    }
    // The design takes the realisation file's layout before it designs.
    OsiHeld<QMaAnalysisFramework> framework(new QMaAnalysisFramework(*file->analysisFramework()));
    analysisFramework(framework.get());
    plan_.initialise(framework.get());
    initialise();
    NumberOfTimeSteps = file->numberOfTimeSteps();
    NumberOfSegments = file->numberOfSegments();
    NumberOfCombinationIds = file->numberOfCombinationIds();
    minimumPhase_ = minimumPhase;
    airPresent_ = false;
    airFlagPosition_ = envelopesPosition_ = segmentTablePosition_ = -1;
    forgetCache();

    OsiStructuredFile out(ClassName, ClassVersion);
    OsiDocumentReplacement replacement;
    bool ok = replacement.open(out, path_.c_str());
    OsiFileStream& stream = out.stream();
    bool air = false;
    int64_t airPosition = -1, envelopesPosition = -1, tablePosition = -1;
    string_ext<char> readFailure;   // a segment of the realisation that could not be read
    int writeError = 0;             // the system's reason of a write that failed
    if (ok) {
        const int32_t counts[3] = {NumberOfTimeSteps, NumberOfSegments, NumberOfCombinationIds};
        ok = framework->write(out) && stream.write(counts, OsiFileStream::Long, 3) && writeFlag(stream, minimumPhase);
        airPosition = stream.tell();
        ok = ok && writeFlag(stream, false);
        envelopesPosition = stream.tell();
        for (int32_t i = 0; ok && i < NumberOfSegments; ++i) {
            ok = readSegmentOf(accessor, i, readFailure);
            air = air || accessor.air() > 0.0;
            updateGainEnvelope(values.data(), NumberOfTimeSteps, plan_, accessor);
        }
        ok = ok && writeGainEnvelopes(values.data(), envelopeCount_, NumberOfTimeSteps, out)
             && out.beginFixup(tablePosition);
        std::vector<Entry> entries(static_cast<std::size_t>(NumberOfSegments));
        for (const Entry& entry : entries)
            ok = ok && entry.write(stream);
        std::map<int32_t, int64_t> records;   // combination id -> containing record
        for (int32_t i = 0; ok && i < NumberOfSegments; ++i) {
            ok = readSegmentOf(accessor, i, readFailure);
            Entry& entry = entries[std::size_t(i)];
            const auto known = records.find(accessor.combinationId());
            if (known != records.end()) {
                entry.recordPosition = known->second;
            } else {
                entry.recordPosition = stream.tell();
                records[accessor.combinationId()] = entry.recordPosition;
                ok = ok && writeImpulseResponses(&out, extraSpectrum, accessor);
            }
            takeSegment(entry, accessor);
        }
        int64_t back = tablePosition;
        ok = ok && out.jumpFixup(back);
        for (const Entry& entry : entries)
            ok = ok && entry.write(stream);
        const uint8_t flag = air ? 1 : 0;
        ok = ok && out.endFixup(back) && stream.writeAt(airPosition, &flag, OsiFileStream::Boolean)
             && !stream.error();
        // A write that failed before the commit is the cause the commit
        // (which then only discards) does not know.
        writeError = stream.writeError();
        ok = replacement.commit(out, ok);
    }
    if (!ok) {
        if (!readFailure.empty())
            writeFailure_ = readFailure;
        else if (replacement.error() == 0 && writeError != 0)
            writeFailure_ = OsiWriteFailureText(writeError, path_.c_str());
        else
            writeFailure_ = replacement.failureText("design");
        // The design goes back to describing the file that stayed on disk.
        OsiStructuredFile old(ClassName, ClassVersion);
        Header header;
        if (old.open(path_.c_str(), false) && readHeader(old, header, realTime_.load()))
            adopt(header);
        return false;
    }
    airPresent_ = air;
    airFlagPosition_ = airPosition;
    envelopesPosition_ = envelopesPosition;
    segmentTablePosition_ = tablePosition;
    // Readers read the new file from here on.
    forgetCache();
    return true;
}

