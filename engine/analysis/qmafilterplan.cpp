/*
 * Builds, stores and prints a root sub-analysis's filter plan. Callers bracket addTransition calls
 * with beginUpdate and endUpdate; the outermost endUpdate runs update, which walks the transition
 * multimap in time order, closes one segment at each new transition time and numbers each distinct
 * filter set by its name. After a rebuild, Revision goes up and, when the root has a document and
 * a time selection, the tree is marked and the plan spectrum file is refreshed. write stores the
 * plan's block followed by the spectrum file's own output. read parses into locals and replaces
 * the members only after every check passes.
 */
#include "qmafilterplan.h"

#include <algorithm>
#include <string>

#include "cofile.h"
#include "costructuredfile.h"
#include "qmaplanfile.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"

namespace {

// A negative indent gives no blanks instead of an invalid size.
std::string blanks(int indent) { return std::string(std::size_t(std::max(indent, 0)), ' '); }

// A stored count is believed only when that many items of at least
// `itemBytes` bytes each fit between the stream's position and `end`.
bool countFits(const OsiFileStream& in, int32_t count, int64_t end, int64_t itemBytes)
{
    const int64_t position = in.tell();
    // Dividing the room left avoids overflowing count * itemBytes; with 20 bytes left and 4-byte
    // items, at most 5 items pass.
    return count >= 0 && position >= 0 && itemBytes > 0 && count <= (end - position) / itemBytes;
}

} // namespace

// ---- QMaFilterCombination ----

void QMaFilterCombination::name(string_ext<char>& out) const
{
    out.clear();
    string_ext<char> part;
    // The set iterates in ascending order, so equal sets always give equal names.
    for (int32_t id : FilterIds) {
        part.sprintf(":%d", id);
        out += part;
    }
}

bool QMaFilterCombination::write(OsiStructuredFile& file) const
{
    // The count is stored as a long, so a larger set is refused before anything is written.
    if (!OsiCountFitsLong(FilterIds.size()))
        return false;
    int64_t position = 0;
    if (!file.beginClass(ClassName, ClassVersion, position))
        return false;
    OsiFileStream& out = file.stream();
    const int32_t id = Id;
    const int32_t count = int32_t(FilterIds.size());
    out.write(&id, OsiFileStream::Long);
    out.write(&count, OsiFileStream::Long);
    for (int32_t filterId : FilterIds)
        out.write(&filterId, OsiFileStream::Long);
    return file.endBlock(position) && !out.error();
}

bool QMaFilterCombination::read(OsiStructuredFile& file)
{
    int64_t end = 0;
    // endBlock is called even after a failed header, as on every other exit, so each beginClass is
    // paired with one endBlock.
    if (!file.beginClass(ClassName, ClassVersion, end)) {
        file.endBlock(end);
        return false;
    }
    OsiFileStream& in = file.stream();
    int32_t id = 0;
    int32_t count = 0;
    // The count is checked against the bytes left in the block before the loop, so a corrupt count
    // cannot drive a long run of reads.
    bool ok = in.read(&id, OsiFileStream::Long) && in.read(&count, OsiFileStream::Long)
              && countFits(in, count, end, in.storedSize(OsiFileStream::Long));
    std::set<int32_t> ids;
    for (int32_t i = 0; ok && i < count; ++i) {
        int32_t filterId = 0;
        ok = in.read(&filterId, OsiFileStream::Long);
        // A set collapses duplicate ids, so FilterIds can end up smaller than the stored count.
        ids.insert(filterId);
    }
    // A read that ran past the block's end fails the record.
    ok = ok && in.tell() <= end && !in.error();
    file.endBlock(end);
    if (!ok)
        return false;
    // Members change only here, after all checks, so a failed read leaves the combination as it
    // was.
    Id = id;
    FilterIds = std::move(ids);
    return true;
}

void QMaFilterCombination::dump(OsiFileStream& out, int& indent, const char* label) const
{
    const std::string p = blanks(indent);
    // indent is shared by reference with nested dumps; it is raised for the members and restored
    // before the closing brace.
    indent += 2;
    const std::string q = blanks(indent);
    out.printf("%sQMaFilterCombination %s\n", p.c_str(), label ? label : "");
    out.printf("%s{\n", p.c_str());
    out.printf("\n%sId=%d\n", q.c_str(), int(Id));
    out.printf("\n%sFilterIds=%d\n", q.c_str(), int(FilterIds.size()));
    out.printf("%s{\n", q.c_str());
    out.printf("%s  [", q.c_str());
    for (int32_t id : FilterIds)
        out.printf("%d,", int(id));
    out.printf("]\n");
    indent -= 2;
    out.printf("%s}\n", p.c_str());
}

// ---- QMaFilterPlanSegment ----

QMaFilterPlanSegment::QMaFilterPlanSegment(int index, int combinationId, int beginTime,
                                           int endTime)
    : BeginTime(beginTime), EndTime(endTime), CombinationId(combinationId), Index(index)
{
}

bool QMaFilterPlanSegment::write(OsiStructuredFile& file) const
{
    int64_t position = 0;
    if (!file.beginClass(ClassName, ClassVersion, position))
        return false;
    OsiFileStream& out = file.stream();
    // read unpacks the values in this same order, so the two must stay in step.
    const int32_t values[4] = {Index, CombinationId, BeginTime, EndTime};
    out.write(values, OsiFileStream::Long, 4);
    return file.endBlock(position) && !out.error();
}

bool QMaFilterPlanSegment::read(OsiStructuredFile& file)
{
    int64_t end = 0;
    if (!file.beginClass(ClassName, ClassVersion, end)) {
        file.endBlock(end);
        return false;
    }
    OsiFileStream& in = file.stream();
    int32_t values[4] = {};
    const bool ok = in.read(values, OsiFileStream::Long, 4) && in.tell() <= end && !in.error();
    file.endBlock(end);
    if (!ok)
        return false;
    Index = values[0];
    CombinationId = values[1];
    BeginTime = values[2];
    EndTime = values[3];
    return true;
}

void QMaFilterPlanSegment::dump(OsiFileStream& out, int& indent, const char* label) const
{
    const std::string p = blanks(indent);
    indent += 2;
    const std::string q = blanks(indent);
    out.printf("%sQMaFilterPlanSegment %s\n", p.c_str(), label ? label : "");
    out.printf("%s{\n", p.c_str());
    out.printf("\n%sIndex=%d\n", q.c_str(), int(Index));
    out.printf("\n%sCombinationId=%d\n", q.c_str(), int(CombinationId));
    out.printf("\n%sBeginTime=%d\n", q.c_str(), int(BeginTime));
    out.printf("\n%sEndTime=%d\n", q.c_str(), int(EndTime));
    indent -= 2;
    out.printf("%s}\n", p.c_str());
}

// ---- QMaFilterPlan ----

QMaFilterPlan::QMaFilterPlan(QMaSubAnalysis* root) : root_(root)
{
    // Only a plan with a root gets a spectrum file; write, read, dump, close and updateOuterGain
    // skip it when it is null.
    if (root)
        spectrumFile_ = new QMaFilterPlanSpectrumFile(root);
}

// The base is default-constructed, so the copy starts with its own reference count.
QMaFilterPlan::QMaFilterPlan(const QMaFilterPlan& other)
    : OsiReferenceCount(), combinations_(other.combinations_), segments_(other.segments_)
{
}

QMaFilterPlan::~QMaFilterPlan()
{
    if (spectrumFile_)
        spectrumFile_->removeReference();
}

void QMaFilterPlan::beginUpdate()
{
    // Transitions are cleared only at the outermost begin, so nested brackets add to one set.
    if (depth_ == 0)
        transitions_.clear();
    ++depth_;
}

void QMaFilterPlan::addTransition(int filterId, int timeStep, bool starts)
{
    // A multimap inserts after the equal keys already present.
    transitions_.insert({int32_t(timeStep), QMaFilterTransition{filterId, timeStep, starts}});
}

void QMaFilterPlan::endUpdate()
{
    // The depth_ > 0 guard makes an unmatched endUpdate do nothing rather than push depth below
    // zero.
    if (depth_ > 0 && --depth_ == 0)
        update();
}

void QMaFilterPlan::update()
{
    // Example: filter 0 starts at 0, 4 starts at 10, 4 stops at 30, 0 stops at 50. This gives
    // segments [0,10) ":0" id 0, [10,30) ":0:4" id 1, [30,50) ":0" id 0 again with Index 2, and no
    // segment after 50.
    combinations_.clear();
    segments_.clear();
    std::set<int32_t> current;
    std::map<std::string, int32_t> idByName;
    int32_t nextId = 0;
    int32_t index = 0;
    bool haveBegin = false;
    int32_t begin = 0;
    string_ext<char> name;

    // at is advanced only by the inner loop, which consumes every transition at time t.
    for (auto at = transitions_.begin(); at != transitions_.end();) {
        const int32_t t = at->first;
        // The segment [begin, t) is recorded before time t's transitions are applied, so it
        // carries the set that was in force since begin.
        if (haveBegin) {
            QMaFilterCombination combination;
            combination.FilterIds = current;
            combination.name(name);
            auto known = idByName.find(name);
            // A known name reuses its id; a new one takes nextId, so ids follow first appearance.
            const int32_t id = known != idByName.end() ? known->second : nextId;
            if (known == idByName.end())
                idByName.emplace(name, nextId++);
            combination.Id = id;
            combinations_[id] = combination;
            segments_[begin] = QMaFilterPlanSegment(index++, id, begin, t);
        }
        // Transitions at one time step are applied in insertion order, so a start followed by a
        // stop of the same filter leaves it out.
        for (; at != transitions_.end() && at->first == t; ++at) {
            if (at->second.Starts)
                current.insert(at->second.FilterId);
            else
                current.erase(at->second.FilterId);
        }
        begin = t;
        haveBegin = true;
    }
    // Revision goes up on every rebuild, even when there is no spectrum file to refresh.
    ++revision_;
    // updateSpectrumFile dereferences the root's time selection, so every one of these conditions
    // must hold.
    if (spectrumFile_ && root_ && root_->document() && root_->timeSelection())
        updateSpectrumFile();
}

void QMaFilterPlan::updateSpectrumFile()
{
    root_->markAllAsDirty(AllChanged);
    spectrumFile_->update(root_->analysedPass(), segments_, int(combinations_.size()));
    spectrumFile_->updateOuterGain(root_->timeSelection()->Gain);
}

void QMaFilterPlan::checkSpectrumFile()
{
    if (!spectrumFile_ || !root_ || !root_->document() || !root_->timeSelection())
        return;
    // A file that already fits the root and the segments is left alone, and the tree is not
    // marked.
    if (root_->isCompatible(spectrumFile_) && spectrumFile_->isCompatible(segments_))
        return;
    updateSpectrumFile();
}

bool QMaFilterPlan::updateOuterGain(double gain)
{
    return spectrumFile_ && spectrumFile_->updateOuterGain(gain);
}

void QMaFilterPlan::close()
{
    if (spectrumFile_)
        spectrumFile_->clearName();
}

bool QMaFilterPlan::write(OsiStructuredFile& file, bool keepName, const char* folder) const
{
    if (!OsiCountFitsLong(segments_.size()) || !OsiCountFitsLong(combinations_.size()))
        return false;
    int64_t position = 0;
    if (!file.beginClass(ClassName, ClassVersion, position))
        return false;
    OsiFileStream& out = file.stream();
    const int32_t revision = revision_;
    const int32_t segmentCount = int32_t(segments_.size());
    out.write(&revision, OsiFileStream::Long);
    out.write(&segmentCount, OsiFileStream::Long);
    bool ok = true;
    for (const auto& entry : segments_)
        ok = entry.second.write(file) && ok;
    const int32_t combinationCount = int32_t(combinations_.size());
    out.write(&combinationCount, OsiFileStream::Long);
    for (const auto& entry : combinations_)
        ok = entry.second.write(file) && ok;
    // The plan block is closed first, so the spectrum file's output follows the plan record.
    ok = file.endBlock(position) && ok;
    if (spectrumFile_)
        ok = spectrumFile_->write(file, keepName, folder) && ok;
    return ok && !out.error();
}

bool QMaFilterPlan::read(OsiStructuredFile& file, bool keepName, const char* folder)
{
    int64_t end = 0;
    if (!file.beginClass(ClassName, ClassVersion, end)) {
        file.endBlock(end);
        return false;
    }
    OsiFileStream& in = file.stream();
    // Every nested record begins with its block length.
    const int64_t recordBytes = in.storedSize(OsiFileStream::LongLong);
    int32_t revision = 0;
    int32_t count = 0;
    bool ok = in.read(&revision, OsiFileStream::Long) && in.read(&count, OsiFileStream::Long)
              && countFits(in, count, end, recordBytes);
    Segments segments;
    for (int32_t i = 0; ok && i < count; ++i) {
        QMaFilterPlanSegment segment;
        // A segment that ends before it begins fails the whole read.
        ok = segment.read(file) && segment.EndTime >= segment.BeginTime;
        // Segments are keyed by BeginTime, so a later record with the same begin replaces the
        // earlier one.
        segments[segment.BeginTime] = segment;
    }
    ok = ok && in.read(&count, OsiFileStream::Long) && countFits(in, count, end, recordBytes);
    Combinations combinations;
    for (int32_t i = 0; ok && i < count; ++i) {
        QMaFilterCombination combination;
        ok = combination.read(file);
        // Combinations are keyed by Id, so a duplicate id keeps the last record read.
        combinations[combination.Id] = combination;
    }
    ok = ok && in.tell() <= end && !in.error();
    file.endBlock(end);
    if (!ok)
        return false;
    revision_ = revision;
    segments_ = std::move(segments);
    combinations_ = std::move(combinations);
    // The spectrum file is read only after the plan's members are replaced; its result is not
    // checked, only the stream's error state.
    if (spectrumFile_)
        spectrumFile_->read(file, keepName, folder);
    return !in.error();
}

void QMaFilterPlan::dump(OsiFileStream& out, int& indent, const char* label) const
{
    const std::string p = blanks(indent);
    indent += 2;
    const std::string q = blanks(indent);
    out.printf("%sQMaFilterPlan %s\n", p.c_str(), label ? label : "");
    out.printf("%s{\n", p.c_str());
    out.printf("\n%sRevision=%d\n", q.c_str(), int(revision_));
    out.printf("\n%sFilterSegmentByTimeStepSize=%d\n", q.c_str(), int(segments_.size()));
    out.printf("\n%sFilterCombinationByIdSize=%d\n", q.c_str(), int(combinations_.size()));
    for (const auto& entry : segments_)
        entry.second.dump(out, indent, "rFilterPlanSegment");
    for (const auto& entry : combinations_)
        entry.second.dump(out, indent, "rFilterCombination");
    if (spectrumFile_)
        spectrumFile_->dump(out, indent, "FilterPlanSpectrumFile");
    indent -= 2;
    out.printf("%s}\n", p.c_str());
}
