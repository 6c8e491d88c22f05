#include "qmsdesignreader.h"

#include <utility>

#include "cofile.h"
#include "cofilelock.h"
#include "qmscrosscoupledfilter.h"
#include "qmsimpulseresponses.h"

// A table entry in native sizes: long long, long, double and three longs.
// Entries are read and written field by field, so their length is the sum
// of the stored sizes (32 bytes natively), never the padded size of a struct.
static_assert(sizeof(int64_t) + 4 * sizeof(int32_t) + sizeof(double) == 8 + 4 + 8 + 4 + 4 + 4);

// ---- QMsDesignReader::Entry ----

bool QMsDesignReader::Entry::read(OsiFileStream& in)
{
    int32_t steps[3] = {};
    if (!in.read(&recordPosition, OsiFileStream::LongLong) || !in.read(&revision, OsiFileStream::Long)
        || !in.read(&gain, OsiFileStream::Double) || !in.read(steps, OsiFileStream::Long, 3))
        return false;
    firstStep = steps[0];
    endStep = steps[1];
    combinationId = steps[2];
    return true;
}

bool QMsDesignReader::Entry::write(OsiFileStream& out) const
{
    const int32_t steps[3] = {firstStep, endStep, combinationId};
    return out.write(&recordPosition, OsiFileStream::LongLong) && out.write(&revision, OsiFileStream::Long)
           && out.write(&gain, OsiFileStream::Double) && out.write(steps, OsiFileStream::Long, 3);
}

int64_t QMsDesignReader::Entry::size(const OsiFileStream& stream)
{
    return stream.storedSize(OsiFileStream::LongLong) + 4 * stream.storedSize(OsiFileStream::Long)
           + stream.storedSize(OsiFileStream::Double);
}

// ---- QMsDesignReader ----

QMsDesignReader::QMsDesignReader(const char* path, int64_t tablePosition, int32_t segments, int32_t timeSteps,
                                 int filterCount, int32_t responseLength)
    : path_(path ? path : ""), tablePosition_(tablePosition), segments_(segments), timeSteps_(timeSteps),
      filterCount_(filterCount), responseLength_(responseLength)
{
}

OsiStructuredFile::ReadCheck QMsDesignReader::checkRead(const OsiReadLock& lock, const char* path)
{
    return OsiStructuredFile::checkRead(lock, ClassName, ClassVersion, path);
}

QMsDesignReader::SegmentRead QMsDesignReader::read(int step, bool& force, int lockTries, Segment& cache,
                                                   Table& table, QMsDesignDamage& damage, OsiFileStamp* stamp) const
{
    if (!force && cache.entryPosition >= 0 && cache.firstStep <= step && step < cache.endStep)
        return SegmentRead::Unchanged;
    if (path_.empty())
        return SegmentRead::Failed;
    const char* path = path_.c_str();
    OsiChangingFileWait changing(LockSleepMs);
    for (;;) {
        OsiReadLock lock;
        // Only a living holder is worth another try.
        if (!lock.lock(path, lockTries > 1 ? LockSleepMs : 0, lockTries)) {
            if (lock.contended())
                return SegmentRead::Locked;
            // No try can help (the lock file cannot be made or tested), and
            // the record is not read: the read fails with the lock's cause.
            damage.lockFailed(lock.failure());
            return SegmentRead::Failed;
        }
        // Under the lock, or checked unchanged after the read, the stamp
        // describes the file as it is read.
        OsiFileStamp taken;
        taken.take(path);
        const Segment before = cache;
        OsiStructuredFile file(ClassName, ClassVersion);
        SegmentRead result = SegmentRead::Failed;
        // A file whose header was read has gone or was spoilt since.
        bool spoilt = tablePosition_ >= 0;
        if (tablePosition_ >= 0 && file.open(path, false)) {
            spoilt = false;
            result = scanTable(file, step, cache, table, spoilt);
        }
        const int readError = file.readError();
        file.close();
        const OsiStructuredFile::ReadCheck check = checkRead(lock, path);
        if (check == OsiStructuredFile::ReadCheck::Whole && !spoilt) {
            force = false;
            if (stamp)
                *stamp = taken;
            return result;
        }
        // Nothing of a read that does not stand counts.
        cache = before;
        OsiChangingFileWait::Settle settled = OsiChangingFileWait::Settle::Moved;
        if (check == OsiStructuredFile::ReadCheck::Changed) {
            // A writer changed the file while it was read without the lock:
            // the record is read again for a while.
            if (lockTries <= 1)
                return SegmentRead::Locked;
            if (!changing.again())
                settled = OsiChangingFileWait::Settle::KeptChanging;
        } else if (readError != 0) {
            // A read the device failed is no copy under way: waiting for
            // the file to stand still would only put the failure off.
            settled = OsiChangingFileWait::Settle::Still;
        } else {
            // Incomplete or spoilt: a copy written over the file in pieces
            // looks so between its pieces, and is read again until it stood
            // still.
            settled = changing.settle(path, taken);
        }
        if (settled == OsiChangingFileWait::Settle::Moved)
            continue;
        // A wait that the thread ended decides nothing about the file.
        if (changing.abandoned())
            return SegmentRead::Locked;
        if (settled == OsiChangingFileWait::Settle::KeptChanging)
            damage.keptChanging.store(true);
        damage.damaged.store(true);
        return SegmentRead::Failed;
    }
}

QMsDesignReader::SegmentRead QMsDesignReader::scanTable(OsiStructuredFile& file, int step, Segment& cache,
                                                        Table& table, bool& spoilt) const
{
    OsiFileStream& in = file.stream();
    const int64_t size = Entry::size(in);
    const int64_t tableEnd = tablePosition_ + size * segments_;
    int index = 0;
    int direction = 1;
    if (cache.entryPosition >= 0) {
        index = cache.index;
        direction = step < cache.endStep ? -1 : 1;
    }
    for (; index >= 0 && index < segments_; index += direction) {
        const int64_t position = tablePosition_ + size * index;
        Entry entry;
        if (!file.jumpPosition(position) || !entry.read(in)) {
            spoilt = true;
            return SegmentRead::Failed;
        }
        if (step < entry.firstStep || step >= entry.endStep)
            continue;
        if (entry.recordPosition < tableEnd || !file.jumpPosition(entry.recordPosition)
            || !readResponses(&file, table)) {
            spoilt = true;
            return SegmentRead::Failed;
        }
        cache = Segment{entry.firstStep, entry.endStep, entry.combinationId, entry.revision,
                        position,        entry.recordPosition, index};
        return SegmentRead::Loaded;
    }
    return SegmentRead::Failed;
}

bool QMsDesignReader::readResponses(OsiStructuredFile* file, Table& table) const
{
    if (!file || filterCount_ < 1 || table.size() != std::size_t(Variants) * std::size_t(filterCount_))
        return false;
    for (const auto& entry : table) {
        if (!entry || !entry->read(*file, responseLength_))
            return false;
    }
    return true;
}

QMsDesignReader::Table QMsDesignReader::createTable() const
{
    Table table(std::size_t(Variants) * std::size_t(filterCount_ > 0 ? filterCount_ : 0));
    for (auto& entry : table)
        entry.reset(new QMsCrosscoupledImpulseResponses());
    return table;
}

void QMsDesignReader::loadResponses(const Table& table, QMsCrosscoupledFilter** stages, int blockLength,
                                    bool equaliser, bool air, bool roomEQ)
{
    if (!stages)
        return;
    const int v = variant(equaliser, air);
    const std::size_t filters = table.size() / Variants;
    for (std::size_t i = 0; i < filters; ++i) {
        const QMsCrosscoupledImpulseResponses* set = table[Variants * i + std::size_t(v)].get();
        if (set && set->responseBuffer() && stages[i])
            set->initialiseFilter(stages[i], blockLength, roomEQ);
    }
}

// ---- QMsDesignSource ----

void QMsDesignSource::change(QMsDesignReader& reader)
{
    std::swap(reader_, reader);
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

QMsDesignReader QMsDesignSource::copy(uint32_t& generation) const
{
    std::lock_guard<std::mutex> guard(access_);
    generation = generation_.load();
    return reader_;
}

OsiFileStamp QMsDesignSource::stampNow(uint32_t& generation) const
{
    std::lock_guard<std::mutex> guard(access_);
    generation = generation_.load();
    OsiFileStamp stamp;
    stamp.take(reader_.path().c_str());
    return stamp;
}
