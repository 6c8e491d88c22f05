#include "qmapass1.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "coheld.h"
#include "copath.h"
#include "mdldsp.h"
#include "mdlsnd.h"
#include "qmsmodule.h"

namespace {

// Powers at or below this give the floor level.
constexpr double PowerFloor = 1e-15;
constexpr double FloorLevel = -200.0;

double powerLevel(double power)
{
    return power > PowerFloor ? 10.0 * std::log10(power) : FloorLevel;
}

template <class T>
T* createModuleObject(const char* classIdentifier)
{
    return static_cast<T*>(Module->create(classIdentifier, 1));
}

// Power of one band: its FFT bins weighted by the band map. Bins above
// lastBin (the Nyquist bin) are not delivered by the transform and count as
// silence, so a band reaching beyond Nyquist sums only the bins that exist.
double bandPower(const double* power, const QMaAnalysisBandMap& map, int32_t lastBin)
{
    const int32_t first = map.firstIndex;
    const int32_t last = map.lastIndex;
    if (first < 0 || first > lastBin)
        return 0.0;
    double sum = map.firstWeight * power[first];
    if (last == first)
        return sum;
    const int32_t inner = std::min(last - 1, lastBin);
    for (int32_t k = first + 1; k <= inner; ++k)
        sum += power[k];
    if (last <= lastBin)
        sum += map.lastWeight * power[last];
    return sum;
}

} // namespace

void QMaAnalysisFileStatus::setText(const char* value)
{
    std::snprintf(text, sizeof(text), "%s", value ? value : "");
}

// ---- QMaAnalysisPass ----

QMaAnalysisPass::QMaAnalysisPass(QMaAnalysisFramework* framework, QMaAnalysisFile* document)
    : QMaCommonFramework(framework), document_(document)
{
}

QMaAnalysisPass::~QMaAnalysisPass() = default;

bool QMaAnalysisPass::readHeader(OsiStructuredFile& analysisFile, const char* className,
                                 int version, int64_t timeStepBytes, double* level)
{
    numberOfTimeSteps_ = 0;
    int64_t end = 0;
    if (!analysisFile.beginClass(className, version, end)) {
        analysisFile.endBlock(end);
        return false;
    }
    OsiFileStream& in = analysisFile.stream();
    int32_t count = 0;
    double value = 0.0;
    bool ok = in.read(&count, OsiFileStream::Long)
              && (!level || in.read(&value, OsiFileStream::Double));
    const int64_t position = in.tell();
    ok = ok && position >= 0 && count >= 0
         && (count == 0 || (timeStepBytes > 0 && count <= (end - position) / timeStepBytes));
    analysisFile.endBlock(end);
    ok = ok && !in.error();
    if (!ok)
        return false;
    numberOfTimeSteps_ = count;
    if (level)
        *level = value;
    dataPosition_ = position;
    analysisFileName_ = analysisFile.path();
    return true;
}

std::unique_ptr<OsiStructuredFile> QMaAnalysisPass::createReadHandle() const
{
    return OsiStructuredFile::openAt(AnalysisFileClassName, AnalysisFileVersion,
                                     analysisFileName_.c_str(), dataPosition_);
}

// ---- QMaSpectrumByTimeStep ----

QMaSpectrumByTimeStep::QMaSpectrumByTimeStep(QMaAnalysisFramework* framework,
                                             QMaAnalysisFile* document)
    : QMaAnalysisPass(framework, document)
{
    createBuffers(framework, spectra_, nullptr, FloorLevel);
}

QMaSpectrumByTimeStep::QMaSpectrumByTimeStep(const QMaSpectrumByTimeStep& other,
                                             QMaAnalysisFile* document)
    : QMaSpectrumByTimeStep(other.analysisFramework(), document)
{
}

QMaSpectrumByTimeStep::~QMaSpectrumByTimeStep()
{
    releaseModuleObjects();
    // The destructor of the pass file closes it without completing it.
}

void QMaSpectrumByTimeStep::releaseModuleObjects()
{
    OsiReleaseCounted(analyser_);
    OsiReleaseCounted(buffer_);
    OsiReleaseCounted(window_);
}

bool QMaSpectrumByTimeStep::beginAnalysis(OsiStructuredFile& analysisFile, MdlSndStream* stream,
                                          QMaAnalysisFileStatus& status)
{
    analysing_ = false;
    numberOfTimeSteps_ = 0;
    maximumMeanPower_ = 0.0;
    timeStepsDone_ = 0;
    framesCounted_ = 0;
    sourceFailed_ = false;
    sourceError_ = 0;
    passFileError_ = 0;
    releaseModuleObjects();

    // Everything that can refuse the pass is checked before either file is
    // written to, so that a refused pass leaves no begun block behind.
    QMaAnalysisFramework* framework = analysisFramework();
    if (!stream || !framework || spectra_.empty() || !analysisFile.isOpen())
        return false;
    const int32_t channels = framework->numberOfChannelSpectra();
    constexpr int32_t mappedChannels = int32_t(std::size(ChannelMaps));
    if (channels < 1 || channels > mappedChannels || channels != stream->channels())
        return false;
    const int32_t order = framework->samplesPerFrameOrder();
    const int32_t step = framework->samplesPerTimeStep();
    const double rate = framework->samplingFrequency();
    if (order < 1 || order > QMaAnalysisFramework::MaximumFrameOrder || step < 1
        || !(rate > 0.0))
        return false;
    // S frames of the analysis window of 2S lie ahead of its centre; the ring
    // holds the window and k time steps beyond it. A time step longer than S
    // would overwrite the window it is about to analyse.
    const int32_t half = int32_t(1) << order;
    const int32_t stepsAhead = half / step;
    if (stepsAhead < 1 || int64_t(half) * (stepsAhead + 2) > std::numeric_limits<int32_t>::max())
        return false;
    const int64_t frames = stream->samples();
    if (frames < 1)
        return false;
    // A source shorter than one time step still fills one time step (read
    // cyclically), and the block says so.
    const double steps = std::max(1.0, std::trunc(double(frames) / step));
    if (steps > std::numeric_limits<int32_t>::max())
        return false;

    analyser_ = createModuleObject<MdlQuimerSpectrumAnalyser>(MdlQuimerSpectrumAnalyserClassId);
    buffer_ = createModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId);
    window_ = createModuleObject<MdlWindowFunction>(MdlHanningWindowClassId);
    if (!analyser_ || !buffer_ || !window_)
        return false;

    const int32_t mids = framework->numberOfMidSpectra();
    std::vector<int32_t> pairs;
    if (const QMaChannelPair* p = framework->midChannelPairs()) {
        for (int32_t m = 0; m < mids; ++m) {
            pairs.push_back(p[m].first);
            pairs.push_back(p[m].second);
        }
    }
    ringFrames_ = half * (stepsAhead + 2);
    if (!analyser_->initialise(order + 1, channels, pairs.empty() ? nullptr : pairs.data(),
                               int32_t(pairs.size() / 2), step)
        || !buffer_->initialise(channels, ringFrames_) || !window_->initialise(order + 1))
        return false;
    buffer_->reset();
    analyser_->windowFunction(window_);

    const string_ext<char> passPath = OsiFittedPath((analysisFile.path() + ".tmp").c_str());
    passFile_.close();
    passFile_.classNameAndVersion(SpectrumByTimeStepTmpFileName, SpectrumByTimeStepTmpVersion);
    errno = 0;
    if (!passFile_.open(passPath.c_str(), true)) {
        passFileError_ = passFile_.stream().writeError() != 0 ? passFile_.stream().writeError()
                                                             : errno != 0 ? errno : EIO;
        return false;
    }
    if (!passFile_.beginClass(ClassName, ClassVersion, passBlockPosition_)
        || !analysisFile.beginClass(ClassName, ClassVersion, analysisBlockPosition_)) {
        passFile_.close();
        std::remove(passPath.c_str());
        return false;
    }

    status.setText("Analysing spectrums");
    status.progress(0, 0);

    shortSource_ = double(frames) / rate <= ShortSourceSeconds;
    maximumLevel_ = 0.0;
    numberOfTimeSteps_ = int32_t(steps);
    const int32_t count = numberOfTimeSteps_;
    OsiFileStream& out = analysisFile.stream();
    out.write(&count, OsiFileStream::Long);
    analysisFile.beginFixup(maximumLevelPosition_);
    out.write(&maximumLevel_, OsiFileStream::Double);
    passFile_.stream().write(&count, OsiFileStream::Long);
    passFile_.stream().write(&maximumLevel_, OsiFileStream::Double);

    readPosition_ = 0;
    writePosition_ = half;
    analysing_ = true;
    // The ring now holds S frames of silence, then up to S frames of the
    // source: the first windows are centred on the source's first frames.
    for (int32_t i = 0; i < stepsAhead; ++i)
        readTimeStep(stream, step);
    return true;
}

int32_t QMaSpectrumByTimeStep::readTimeStep(MdlSndStream* stream, int32_t frames)
{
    int32_t position = writePosition_;
    int32_t obtained = readSource(stream, position, frames);
    if (shortSource_) {
        // Back to the start for the rest of the step, also when the source
        // ended exactly at the previous step; a source shorter than a step
        // takes several laps. A lap that brings nothing ends the attempt.
        while (obtained < frames && !sourceFailed_ && stream->seekStart() >= 0) {
            const int32_t again = readSource(stream, position, frames - obtained);
            if (again <= 0)
                break;
            obtained += again;
        }
    }
    if (obtained < frames)
        zeroFillBuffer(buffer_, position, frames - obtained);
    writePosition_ = position;
    return obtained;
}

int32_t QMaSpectrumByTimeStep::readSource(MdlSndStream* stream, int32_t& position, int32_t frames)
{
    const int64_t announced = std::clamp<int64_t>(stream->samples() - stream->tell(), 0, frames);
    const int32_t obtained = std::max(stream->read(buffer_, position, frames), 0);
    // A source that ends before its announced end was cut short or could
    // not be read: its analysis would describe audio that is not there.
    if (obtained < announced && !sourceFailed_) {
        sourceFailed_ = true;
        sourceError_ = errno;
    }
    return obtained;
}

bool QMaSpectrumByTimeStep::moreAnalysis(OsiStructuredFile& analysisFile, MdlSndStream* stream,
                                         QMaAnalysisFileStatus& status)
{
    if (!analysing_)
        return false;
    if (!stream || sourceFailed_) {
        analysing_ = false;
        return false;
    }
    const int32_t step = analysisFramework()->samplesPerTimeStep();
    // Once the source runs out the window moves on only by the frames that
    // arrived, so it stops at the last full window of the source.
    const int32_t advance = readTimeStep(stream, step);
    if (sourceFailed_) {
        analysing_ = false;
        return false;
    }
    int32_t frame = readPosition_;
    analyser_->process(buffer_, ChannelMaps, frame);
    readPosition_ = int32_t((int64_t(readPosition_) + advance) % ringFrames_);
    analyseTimeStep(analysisFile);

    framesCounted_ += step;
    status.progress(framesCounted_, stream->samples());
    ++timeStepsDone_;
    analysing_ = timeStepsDone_ < numberOfTimeSteps_;
    return analysing_;
}

void QMaSpectrumByTimeStep::analyseTimeStep(OsiStructuredFile& analysisFile)
{
    const QMaAnalysisFramework* framework = analysisFramework();
    const int32_t bands = framework->numberOfBands();
    const QMaAnalysisBandMap* maps = framework->bandMaps();
    const double multiplier = analyser_->windowMultiplier();
    const int32_t nyquistBin = analyser_->sizeSmall();

    for (int32_t i = 0; i < spectra_.count(); ++i) {
        double peak = 0.0;
        double mean = 0.0;
        const double* power = nullptr;
        int32_t j = framework->channelIndex(i);
        if (j >= 0) {
            analyser_->channelPeakAndMeanPower(j, peak, mean);
            power = analyser_->channelSpectrum(j);
        } else if ((j = framework->midIndex(i)) >= 0) {
            analyser_->midPeakAndMeanPower(j, peak, mean);
            power = analyser_->midSpectrum(j);
        } else if ((j = framework->sideIndex(i)) >= 0) {
            analyser_->sidePeakAndMeanPower(j, peak, mean);
            power = analyser_->sideSpectrum(j);
        }

        QMaSpectrumRecord* record = spectra_[i];
        double* levels = record->levels();
        record->beginUpdate();
        for (int32_t b = 0; b < bands; ++b) {
            const double bandSum = power && maps ? bandPower(power, maps[b], nyquistBin) : 0.0;
            levels[b] = powerLevel(multiplier * bandSum);
        }
        record->endUpdate(nullptr);
        // The window's power loss concerns the spectrum only: peak and mean
        // are measured on the raw samples.
        levels[bands] = powerLevel(peak);
        levels[bands + 1] = powerLevel(mean);
        if (mean >= maximumMeanPower_)
            maximumMeanPower_ = mean;

        record->write(analysisFile);
        record->write(passFile_);
    }
}

void QMaSpectrumByTimeStep::endAnalysis(OsiStructuredFile& analysisFile,
                                        OsiStructuredFile& passFileReader, MdlSndStream*)
{
    if (timeStepsDone_ < 1)
        return;
    maximumLevel_ = powerLevel(maximumMeanPower_);
    int64_t position = maximumLevelPosition_;
    if (analysisFile.jumpFixup(position)) {
        analysisFile.stream().write(&maximumLevel_, OsiFileStream::Double);
        analysisFile.endFixup(position);
    }
    analysisFile.endBlock(analysisBlockPosition_);
    releaseModuleObjects();

    passFile_.endBlock(passBlockPosition_);
    const string_ext<char> passPath = passFile_.path();
    passFile_.close(timeStepsDone_ >= numberOfTimeSteps_);
    // A pass file that does not open again goes; the reader keeps why it
    // did not open, for the second pass to tell.
    if (!passFileReader.open(passPath.c_str(), false))
        std::remove(passPath.c_str());

    framesCounted_ = 0;
    timeStepsDone_ = 0;
    readPosition_ = 0;
    writePosition_ = 0;
    shortSource_ = false;
    analysing_ = false;
    maximumLevelPosition_ = -1;
    analysisBlockPosition_ = -1;
    passBlockPosition_ = -1;
}

bool QMaSpectrumByTimeStep::read(OsiStructuredFile& analysisFile)
{
    // Each record holds the loudness and the level array of every spectrum,
    // in the writer's double size.
    const int64_t valueBytes = analysisFile.stream().storedSize(OsiFileStream::Double);
    int64_t recordBytes = 0;
    for (int32_t i = 0; i < spectra_.count(); ++i)
        recordBytes += int64_t(spectra_[i]->numberOfLevels() + 1) * valueBytes;
    return readHeader(analysisFile, ClassName, ClassVersion, recordBytes, &maximumLevel_);
}

void QMaSpectrumByTimeStep::zeroFillBuffer(MdlInterleavedBuffer* buffer, int32_t& position,
                                           int32_t frames)
{
    if (!buffer || buffer->size() < 1)
        return;
    const int32_t size = buffer->size();
    const int32_t stride = buffer->alignment();
    const int32_t channels = buffer->channels();
    double* storage = buffer->writeBuffer(0);
    int32_t frame = ((position % size) + size) % size;
    for (int32_t i = 0; i < frames; ++i) {
        std::fill_n(storage + int64_t(frame) * stride, channels, 0.0);
        if (++frame == size)
            frame = 0;
    }
    position = frame;
}

// ---- QMaSpectrumByTimeStepAccessor ----

QMaSpectrumByTimeStepAccessor::QMaSpectrumByTimeStepAccessor() = default;

QMaSpectrumByTimeStepAccessor::QMaSpectrumByTimeStepAccessor(const QMaSpectrumByTimeStep* pass,
                                                             OsiStructuredFile* handle)
{
    initialise(pass, handle);
}

QMaSpectrumByTimeStepAccessor::QMaSpectrumByTimeStepAccessor(
    const QMaSpectrumByTimeStepAccessor& other)
    : QMaCommonFramework(other)
{
    initialise(other.reader_.pass(), nullptr);
}

QMaSpectrumByTimeStepAccessor::~QMaSpectrumByTimeStepAccessor()
{
    release();
}

void QMaSpectrumByTimeStepAccessor::initialise(const QMaSpectrumByTimeStep* pass,
                                               OsiStructuredFile* handle)
{
    release();
    if (!reader_.attach(pass, handle))
        return;
    analysisFramework(pass->analysisFramework());
    createBuffers(analysisFramework(), spectra_, nullptr, -200.0);
    currentTimeStep_ = 0;
}

void QMaSpectrumByTimeStepAccessor::release()
{
    destroyBuffers(spectra_);
    reader_.release();
    analysisFramework(nullptr);
    currentTimeStep_ = 0;
}

bool QMaSpectrumByTimeStepAccessor::timeStep(int step) const
{
    if (!reader_.hasHandle() || !pass() || spectra_.empty())
        return false;
    const int32_t count = pass()->numberOfTimeSteps();
    if (count < 1)
        return false;
    step = std::clamp(step, 0, count - 1);
    const bool ok = reader_.read(step, [this](OsiStructuredFile& handle) {
        bool whole = true;
        for (int32_t i = 0; i < spectra_.count() && whole; ++i)
            whole = spectra_[i]->read(handle);
        return whole;
    });
    if (ok)
        currentTimeStep_ = step;
    return ok;
}
