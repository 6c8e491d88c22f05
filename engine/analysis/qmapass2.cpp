/*
 * The second analysis pass and its rank reader. beginAnalysis reads the pass file's block header
 * through a temporary QMaSpectrumByTimeStep, attaches an accessor to it, then begins the block and
 * writes the time-step count. Each moreAnalysis call then does one step of a per-spectrum cycle:
 * BeginSpectrum reserves the maps, Sort loads one time step and appends each value with its step,
 * and Write emits one rank taken from the top of every sorted map. endAnalysis closes the block
 * and frees the reader and maps. QMaTimeStepBySpectrumAccessor computes a rank's index and reads
 * it as one raw block through QMaPassRecordReader, which measures the rank size on its first read.
 */
#include "qmapass2.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace {

// Ascending by value; a NaN (only a damaged pass file holds one) counts as
// the smallest value, so that the order stays strict and weak.
bool lowerValue(const QMaValueAndTime& a, const QMaValueAndTime& b)
{
    // For example, NaN against 1 gives true, and 1 against NaN gives false. Two NaNs compare false
    // both ways, so they count as equal.
    return a.value < b.value || (std::isnan(a.value) && !std::isnan(b.value));
}

} // namespace

// ---- QMaTimeStepBySpectrum ----

QMaTimeStepBySpectrum::QMaTimeStepBySpectrum(QMaAnalysisFramework* framework,
                                             QMaAnalysisFile* document)
    : QMaAnalysisPass(framework, document)
{
}

QMaTimeStepBySpectrum::QMaTimeStepBySpectrum(const QMaTimeStepBySpectrum& other,
                                             QMaAnalysisFile* document)
    : QMaTimeStepBySpectrum(other.analysisFramework(), document)
{
    // Only the count is copied. Maps, reader, phase and positions start empty, as in the plain
    // constructor.
    numberOfTimeSteps_ = other.numberOfTimeSteps_;
}

QMaTimeStepBySpectrum::~QMaTimeStepBySpectrum()
{
    releaseReader();
    destroySortMaps();
}

bool QMaTimeStepBySpectrum::createSortMaps(int count)
{
    destroySortMaps();
    if (count < 1)
        return false;
    // One empty map per value, plus one zeroed rank buffer of the same width that writeRank fills
    // and writes.
    sortMaps_.resize(std::size_t(count));
    rank_.assign(std::size_t(count), QMaValueAndTime{});
    return true;
}

void QMaTimeStepBySpectrum::destroySortMaps()
{
    // Swapping with empty vectors gives the memory back, unlike clear().
    std::vector<std::vector<QMaValueAndTime>>().swap(sortMaps_);
    std::vector<QMaValueAndTime>().swap(rank_);
}

void QMaTimeStepBySpectrum::releaseReader()
{
    // The accessor drops its reference on the reader before the pass drops its own. Clearing
    // reader_ makes a repeated call do nothing more.
    accessor_.release();
    if (reader_)
        reader_->removeReference();
    reader_ = nullptr;
}

bool QMaTimeStepBySpectrum::beginAnalysis(OsiStructuredFile& analysisFile,
                                          OsiStructuredFile& passFile)
{
    // These resets come first, so that every early return leaves the pass idle (phase Done, not
    // analysing) with no stale reader.
    analysing_ = false;
    phase_ = Done;
    blockPosition_ = -1;
    readFailed_ = false;
    readError_ = 0;
    releaseReader();
    QMaAnalysisFramework* framework = analysisFramework();
    // A pass file that could not be opened again for reading: the open
    // keeps its reason (errno may have been changed since).
    if (!passFile.isOpen()) {
        readFailed_ = true;
        readError_ = passFile.readError() != 0 ? passFile.readError() : errno;
        return false;
    }
    if (!framework || framework->numberOfSpectrums() < 1)
        return false;
    // One map per value of a spectrum record. For example, 30 bands give 32 maps: the band levels,
    // the peak and the RMS.
    if (!createSortMaps(framework->numberOfBands() + 2))
        return false;
    // Reading this header gives T and the data position that the accessor's record offsets start
    // from.
    reader_ = new QMaSpectrumByTimeStep(framework, nullptr);
    // Nothing to sort unless the pass file's block can be read and holds
    // time steps.
    errno = 0;
    if (!reader_->read(passFile) || reader_->numberOfTimeSteps() < 1) {
        readFailed_ = true;
        readError_ = errno;
        releaseReader();
        destroySortMaps();
        return false;
    }
    // The accessor reads through passFile without owning it, so passFile must stay open until the
    // pass ends.
    accessor_.initialise(reader_, &passFile);
    if (!analysisFile.beginClass(ClassName, ClassVersion, blockPosition_)) {
        blockPosition_ = -1;
        releaseReader();
        destroySortMaps();
        return false;
    }
    numberOfTimeSteps_ = reader_->numberOfTimeSteps();
    const int32_t count = numberOfTimeSteps_;
    // The count directly follows the block's start and precedes all ranks.
    analysisFile.stream().write(&count, OsiFileStream::Long);
    currentSpectrum_ = 0;
    current_ = 0;
    phase_ = BeginSpectrum;
    analysing_ = true;
    return true;
}

bool QMaTimeStepBySpectrum::moreAnalysis(OsiStructuredFile& analysisFile, OsiStructuredFile&,
                                         QMaAnalysisFileStatus& status)
{
    if (!analysing_)
        return false;
    string_ext<char> name;
    switch (phase_) {
    // Reserving T entries per map means the T appends during Sort never reallocate.
    case BeginSpectrum:
        analysisFramework()->spectrumName(currentSpectrum_, name);
        status.setText(("Sorting spectrum " + name).c_str());
        status.progress(0, numberOfTimeSteps_);
        for (auto& map : sortMaps_)
            map.reserve(std::size_t(numberOfTimeSteps_));
        current_ = 0;
        phase_ = Sort;
        break;
    case Sort:
        sortTimeStep(status);
        break;
    case Write:
        writeRank(analysisFile);
        status.progress(current_, numberOfTimeSteps_);
        // For example, with 2 spectra and T = 3, each spectrum takes 1 begin, 3 sort and 3 write
        // calls. The 14th call returns false. clear() keeps each map's capacity for the next
        // spectrum.
        if (++current_ >= numberOfTimeSteps_) {
            current_ = 0;
            for (auto& map : sortMaps_)
                map.clear();
            phase_ = BeginSpectrum;
            if (++currentSpectrum_ >= analysisFramework()->numberOfSpectrums()) {
                currentSpectrum_ = 0;
                phase_ = Done;
                analysing_ = false;
            }
        }
        break;
    default:
        analysing_ = false;
        break;
    }
    return analysing_;
}

void QMaTimeStepBySpectrum::sortTimeStep(QMaAnalysisFileStatus& status)
{
    const int32_t t = current_;
    // A pass file that cannot be read ends the pass: the block then holds
    // fewer entries than it announces, and readers refuse it.
    errno = 0;
    // t always lies in 0 .. T - 1 here, so the accessor's clamping never substitutes another step.
    if (!accessor_.timeStep(t)) {
        readFailed_ = true;
        readError_ = errno;
        analysing_ = false;
        phase_ = Done;
        return;
    }
    const QMaSpectrumRecord* record = accessor_.spectrum(currentSpectrum_);
    const double* levels = record->levels();
    // The smaller width is used, so a record with fewer levels than maps leaves the extra maps
    // short.
    const int32_t values = std::min(record->numberOfLevels(), int32_t(sortMaps_.size()));
    for (int32_t v = 0; v < values; ++v)
        sortMaps_[v].push_back(QMaValueAndTime{levels[v], t, 0});
    status.progress(t, numberOfTimeSteps_);

    if (++current_ < numberOfTimeSteps_)
        return;
    // Sorting happens once, after all T time steps have been appended.
    for (auto& map : sortMaps_)
        std::stable_sort(map.begin(), map.end(), lowerValue);
    current_ = 0;
    phase_ = Write;
    string_ext<char> name;
    analysisFramework()->spectrumName(currentSpectrum_, name);
    status.setText(("Writing sorted spectrum " + name).c_str());
    status.progress(0, numberOfTimeSteps_);
}

void QMaTimeStepBySpectrum::writeRank(OsiStructuredFile& analysisFile)
{
    // Rank r is the r-th entry from the top; among equal values the later
    // time step, which a stable ascending sort puts last, comes first.
    const std::size_t r = std::size_t(current_);
    for (std::size_t v = 0; v < sortMaps_.size(); ++v) {
        const auto& map = sortMaps_[v];
        // For example, with T = 4, rank 0 reads index 3, the largest value. A map shorter than r +
        // 1 yields a zeroed entry.
        rank_[v] = r < map.size() ? map[map.size() - 1 - r] : QMaValueAndTime{};
    }
    // The whole rank, one 16-byte entry per value, is written as a single raw block.
    analysisFile.stream().write(rank_.data(), OsiFileStream::RawBlock, int(rank_.size()),
                                sizeof(QMaValueAndTime));
}

void QMaTimeStepBySpectrum::endAnalysis(OsiStructuredFile& analysisFile, OsiStructuredFile&)
{
    // A pass that stopped early still ends its block, which then holds fewer ranks than its count
    // announces.
    if (blockPosition_ >= 0)
        analysisFile.endBlock(blockPosition_);
    blockPosition_ = -1;
    releaseReader();
    destroySortMaps();
    phase_ = Done;
    analysing_ = false;
}

bool QMaTimeStepBySpectrum::read(OsiStructuredFile& analysisFile)
{
    // Every spectrum's T ranks of numberOfBands + 2 entries must be in the
    // block: one rank of every spectrum per time step.
    const QMaAnalysisFramework* framework = analysisFramework();
    // For example, 30 bands give 32 × 16 = 512 bytes per rank, and 2 spectra give 1024 bytes per
    // time step, which readHeader checks against T. Without a framework the figure is 0.
    const int64_t rankBytes =
        framework ? int64_t(framework->numberOfBands() + 2) * int64_t(sizeof(QMaValueAndTime)) : 0;
    const int64_t spectra = framework ? framework->numberOfSpectrums() : 0;
    const int64_t timeStepBytes = rankBytes > 0 && spectra > 0 ? rankBytes * spectra : 0;
    return readHeader(analysisFile, ClassName, ClassVersion, timeStepBytes, nullptr);
}

// ---- QMaTimeStepBySpectrumAccessor ----

QMaTimeStepBySpectrumAccessor::QMaTimeStepBySpectrumAccessor() = default;

QMaTimeStepBySpectrumAccessor::QMaTimeStepBySpectrumAccessor(const QMaTimeStepBySpectrum* pass,
                                                             OsiStructuredFile* handle)
{
    initialise(pass, handle);
}

QMaTimeStepBySpectrumAccessor::QMaTimeStepBySpectrumAccessor(
    const QMaTimeStepBySpectrumAccessor& other)
    : QMaCommonFramework(other)
{
    // With no handle given, the copy reads through a handle of the pass's own instead of sharing
    // the other's handle.
    initialise(other.reader_.pass(), nullptr);
}

QMaTimeStepBySpectrumAccessor::~QMaTimeStepBySpectrumAccessor()
{
    release();
}

void QMaTimeStepBySpectrumAccessor::initialise(const QMaTimeStepBySpectrum* pass,
                                               OsiStructuredFile* handle)
{
    release();
    if (!reader_.attach(pass, handle))
        return;
    // The framework and buffer width come from the pass only after the attach succeeds.
    analysisFramework(pass->analysisFramework());
    if (const QMaAnalysisFramework* framework = analysisFramework())
        entries_.assign(std::size_t(framework->numberOfBands() + 2), QMaValueAndTime{});
    spectrumIndex_ = 0;
    currentRank_ = 0;
}

void QMaTimeStepBySpectrumAccessor::release()
{
    // Swapping with an empty vector gives the buffer's memory back.
    std::vector<QMaValueAndTime>().swap(entries_);
    reader_.release();
    analysisFramework(nullptr);
    spectrumIndex_ = 0;
    currentRank_ = 0;
}

bool QMaTimeStepBySpectrumAccessor::selectSpectrum(int index)
{
    const QMaAnalysisFramework* framework = analysisFramework();
    if (!framework || index < 0 || index >= framework->numberOfSpectrums())
        return false;
    if (index != spectrumIndex_) {
        spectrumIndex_ = index;
        // Rereads the current rank so that the entries belong to the newly selected spectrum.
        record(currentRank_);
    }
    return true;
}

bool QMaTimeStepBySpectrumAccessor::record(int rank) const
{
    const QMaTimeStepBySpectrum* pass = reader_.pass();
    if (!reader_.hasHandle() || !pass || entries_.empty())
        return false;
    const int32_t count = pass->numberOfTimeSteps();
    if (rank < 0 || rank >= count)
        return false;
    // Rank r of spectrum s is the (T x s + r)-th rank of the block.
    const bool ok = reader_.read(int64_t(count) * spectrumIndex_ + rank,
                                 [this](OsiStructuredFile& handle) {
                                     return handle.stream().read(
                                         entries_.data(), OsiFileStream::RawBlock,
                                         int(entries_.size()), sizeof(QMaValueAndTime));
                                 });
    if (ok)
        currentRank_ = rank;
    return ok;
}
