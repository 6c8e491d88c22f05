/*
 * Runs a process design's filters over blocks of interleaved audio: each filter's two input
 * channels get solo selection and DC blocking in place, then its cross-coupled stage, then its
 * limiter, whose status feeds the meters and the level. initialise builds one stage, limiter,
 * blocker pair and channel map per filter of the design's plan, and process, processRun and
 * enableRuns return false until it has succeeded. Each block first asks the design, through
 * trackFilters, for the responses of its step. Filters whose two outputs are one channel work in a
 * two-channel scratch buffer and copy side A out, while the others write the output buffer
 * directly. enableRuns puts in a run-length scratch buffer so that processRun can filter a whole
 * run at once.
 */
#include "qmsprocessor.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "coheld.h"
#include "qmaframework.h"
#include "qmscompression.h"
#include "qmscrosscoupledfilter.h"
#include "qmsfilterdesign.h"
#include "qmslimiter.h"
#include "qmsprocessdesign.h"
#include "qmsprocessinfo.h"

namespace {

// Hands each element to OsiReleaseCounted, then empties the vector so that no released pointer
// stays in it.
template <class T>
void releaseAll(std::vector<T*>& objects)
{
    for (T*& object : objects)
        OsiReleaseCounted(object);
    objects.clear();
}

// Clamps dB into lowest .. highest and stores it; true when the stored value
// changed. Not-a-number changes nothing.
bool store(double& value, double dB, double lowest, double highest)
{
    if (std::isnan(dB))
        return false;
    // For the volume range -100 .. 0, a request of 6 dB stores 0 and -120 stores -100; asking for
    // 6 dB again then returns false because 0 is already stored.
    const double clamped = std::clamp(dB, lowest, highest);
    if (clamped == value)
        return false;
    value = clamped;
    return true;
}

// True for an index inside the buffer's channel count; the buffer must not be null.
bool validChannel(int channel, const MdlInterleavedBuffer* buffer)
{
    return channel >= 0 && channel < buffer->channels();
}

} // namespace

QMsProcessor::~QMsProcessor()
{
    release();
}

bool QMsProcessor::initialise(QMsProcessDesign* design, int block, int bits)
{
    if (!design)
        return false;
    design->addReference();   // before release: the design may be the one held
    release();
    design_ = design;
    // Set so that the design loads responses on the next trackFilters.
    changed = true;
    const QMaAnalysisFramework* framework = design->analysisFramework();
    const QMsProcessInfo& plan = design->processInfo();
    // A failure here or further down calls release again, which also drops the reference just
    // taken, so a false result leaves the processor as it is after release.
    if (!framework || block < 1 || plan.filterCount < 0) {
        release();
        return false;
    }
    const double rate = framework->samplingFrequency();
    filterCount_ = plan.filterCount;
    blockLength_ = block;
    // Each filter gets its own pair of DC blockers at the framework's sampling rate, so filters
    // keep separate histories.
    blockers_.assign(std::size_t(filterCount_), Blockers{QMsAC_Coupling(rate, DC_BlockingFrequency),
                                                         QMsAC_Coupling(rate, DC_BlockingFrequency)});
    channels_.assign(std::size_t(filterCount_), Channels{});
    stages_.assign(std::size_t(filterCount_), nullptr);
    limiters_.assign(std::size_t(filterCount_), nullptr);
    // With no filters there is no scratch buffer and stages_ stays empty, so process and
    // enableRuns then return false.
    if (filterCount_ == 0)
        return true;
    scratch_ = QMsCreateModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId);
    // Two channels of one block, enough for a one-channel filter's two sides.
    if (!scratch_ || !scratch_->initialise(2, block)) {
        release();
        return false;
    }
    scratch_->reset();
    for (int i = 0; i < filterCount_; ++i) {
        Channels& c = channels_[std::size_t(i)];
        c.inA = QMsProcessInfo::find(plan.inputChannelA, i);
        c.inB = QMsProcessInfo::find(plan.inputChannelB, i);
        c.outA = QMsProcessInfo::find(plan.outputChannelA, i);
        c.outB = QMsProcessInfo::find(plan.outputChannelB, i);
        // For example, a plan that writes both sides of filter 0 to channel 2 gives outA = outB =
        // 2, so that filter works in the scratch buffer.
        c.oneChannel = c.outA == c.outB;
        // A filter missing any of its four channels fails the whole plan.
        if (c.inA < 0 || c.inB < 0 || c.outA < 0 || c.outB < 0) {
            release();
            return false;
        }
        // A stage passes blocks through at this length until responses come.
        stages_[std::size_t(i)] = new QMsCrosscoupledFilter(block);
        auto* limiter = new QMsExtremeLimiter();
        if (!limiter->initialise(rate, block, false, true, bits)) {
            // The limiter is not yet in limiters_, so release would not drop it; its reference is
            // dropped here.
            limiter->removeReference();
            release();
            return false;
        }
        limiters_[std::size_t(i)] = limiter;
    }
    return true;
}

void QMsProcessor::release()
{
    // Settings (switches, solo, volume, gain) and meters are left as they are.
    releaseAll(stages_);
    releaseAll(limiters_);
    blockers_.clear();
    channels_.clear();
    scratch_.reset();
    if (design_)
        design_->removeReference();
    design_ = nullptr;
    blockLength_ = 0;
    runLength_ = 0;
    filterCount_ = 0;
}

QMsCrosscoupledFilter* QMsProcessor::stage(int filter) const
{
    // An index out of range gives null instead of failing.
    return filter >= 0 && filter < int(stages_.size()) ? stages_[std::size_t(filter)] : nullptr;
}

QMsProcessor::Channels QMsProcessor::outputsFor(const Channels& plan, const MdlInterleavedBuffer* out,
                                                const MdlInterleavedBuffer* in) const
{
    Channels c = plan;
    // Only a mono input remaps: with a 2-channel output, plan outputs 2 and 3 both become channel
    // 1, which makes the filter one-channel.
    if (in->channels() == 1) {
        const int last = out->channels() - 1;
        c.outA = std::min(c.outA, last);
        c.outB = std::min(c.outB, last);
        c.oneChannel = c.outA == c.outB;
    }
    return c;
}

bool QMsProcessor::fits(const MdlInterleavedBuffer* out, int outOffset, const MdlInterleavedBuffer* in,
                        int inOffset, int frames) const
{
    // Checks that both buffers hold the frames from their offsets, then checks every filter's
    // mapped channels, so a false result touches no samples.
    if (!QMsHoldsFrames(out, outOffset, frames) || !QMsHoldsFrames(in, inOffset, frames))
        return false;
    for (const Channels& plan : channels_) {
        const Channels c = outputsFor(plan, out, in);
        if (!validChannel(c.inA, in) || !validChannel(c.inB, in) || !validChannel(c.outA, out) ||
            !validChannel(c.outB, out))
            return false;
    }
    return true;
}

bool QMsProcessor::process(int step, MdlInterleavedBuffer* out, int outOffset, MdlInterleavedBuffer* in,
                           int inOffset)
{
    if (!design_ || stages_.empty() || limiters_.empty() || !in || !out || !scratch_ ||
        !fits(out, outOffset, in, inOffset, blockLength_))
        return false;
    // The design may load new responses into the stages, or swap them, before any filter runs.
    design_->trackFilters(stages_.data(), blockLength_, step, equaliser, air, roomEQ, changed, false);
    // Reset so that each filter's limiter can only lower it; level ends as the smallest over all
    // filters for this block.
    level = 1.0;
    bool done = true;
    for (int i = 0; i < filterCount_; ++i)
        done = runFilter(i, step, out, outOffset, in, inOffset) && done;
    return done;
}

bool QMsProcessor::enableRuns(int runLength)
{
    // Runs stay off unless every step below succeeds, and a run must be longer than one block.
    runLength_ = 0;
    if (stages_.empty() || runLength <= blockLength_)
        return false;
    auto scratch = QMsCreateModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId);
    if (!scratch || !scratch->initialise(2, runLength))
        return false;
    for (QMsCrosscoupledFilter* stage : stages_)
        if (!stage || !stage->enableRuns(runLength))
            return false;
    scratch->reset();
    // The run-length scratch replaces the block-length one; limitBlock reads it at each block's
    // offset within the run.
    scratch_ = std::move(scratch);
    runLength_ = runLength;
    return true;
}

bool QMsProcessor::runsAtOnce(const int* steps, int blocks, const MdlInterleavedBuffer* out,
                              const MdlInterleavedBuffer* in) const
{
    // int64_t keeps blocks * blockLength_ from overflowing. A run with changed set, or of a length
    // other than the one enabled, goes block by block. For example, blocks of 512 and a run of
    // 4096 need exactly 8 blocks.
    if (runLength_ < 1 || int64_t{blocks} * blockLength_ != runLength_ || changed ||
        !fits(out, 0, in, 0, runLength_))
        return false;
    // A stage the design swapped in may not have runs enabled at this length.
    for (const QMsCrosscoupledFilter* stage : stages_)
        if (stage->runLength() != runLength_)
            return false;
    // Only the smallest and largest step matter: the design is asked whether its segment in hand
    // covers that whole range.
    const auto [first, last] = std::minmax_element(steps, steps + blocks);
    return design_->segmentHolds(*first, *last);
}

bool QMsProcessor::processRun(const int* steps, int blocks, MdlInterleavedBuffer* out, MdlInterleavedBuffer* in)
{
    if (!design_ || stages_.empty() || limiters_.empty() || !in || !out || !scratch_ || !steps || blocks < 1)
        return false;
    // In the block-by-block path the offsets step by blockLength_ through both buffers, and every
    // block runs even after one fails.
    if (!runsAtOnce(steps, blocks, out, in)) {
        bool done = true;
        for (int i = 0; i < blocks; ++i)
            done = process(steps[i], out, i * blockLength_, in, i * blockLength_) && done;
        return done;
    }
    // Loads nothing: every step lies in the segment in hand.
    for (int i = 0; i < blocks; ++i)
        design_->trackFilters(stages_.data(), blockLength_, steps[i], equaliser, air, roomEQ, changed, false);
    // The level and meters left are those of the run's last block, as
    // after the last of as many calls of process.
    double last = 1.0;
    bool done = true;
    for (int f = 0; f < filterCount_; ++f) {
        const Channels c = outputsFor(channels_[std::size_t(f)], out, in);
        // Solo, DC blocking and the stage cover the whole run at once, from frame 0 of both
        // buffers.
        done = filterFrames(f, c, out, 0, in, 0, true) && done;
        for (int i = 0; i < blocks; ++i) {
            double earlier = 1.0;
            const int at = i * blockLength_;
            // Each block's limiter runs separately at its own offset, with its own step's
            // compression context. Only the last block's level reaches last; the earlier ones go
            // into a local that is dropped.
            done = limitBlock(f, c, steps[i], out, at, at, i + 1 == blocks ? last : earlier) && done;
        }
    }
    level = last;
    return done;
}

bool QMsProcessor::runFilter(int filter, int step, MdlInterleavedBuffer* out, int outOffset,
                             MdlInterleavedBuffer* in, int inOffset)
{
    const Channels c = outputsFor(channels_[std::size_t(filter)], out, in);
    const bool done = filterFrames(filter, c, out, outOffset, in, inOffset, false);
    // Filtering comes before limiting, the limiter runs even when the stage failed, and its level
    // lowers level.
    return limitBlock(filter, c, step, out, outOffset, 0, level) && done;
}

bool QMsProcessor::filterFrames(int filter, const Channels& c, MdlInterleavedBuffer* out, int outOffset,
                                MdlInterleavedBuffer* in, int inOffset, bool run)
{
    QMsCrosscoupledFilter* stage = stages_[std::size_t(filter)];
    // A run covers runLength_ frames and a block covers blockLength_.
    const int frames = run ? runLength_ : blockLength_;
    // A filter that writes one channel filters and limits in the scratch
    // buffer.
    MdlInterleavedBuffer* filtered = c.oneChannel ? scratch_.get() : out;
    const int filteredA = c.oneChannel ? 0 : c.outA;
    const int filteredB = c.oneChannel ? 1 : c.outB;
    // The scratch buffer always starts at frame 0, whatever the output offset.
    const int filteredOffset = c.oneChannel ? 0 : outOffset;
    bool done = true;
    if (stage) {
        // Solo selection and DC blocking change the input's channels in place before the stage
        // reads them.
        preProcess(blockers_[std::size_t(filter)], in, c.inA, c.inB, inOffset, frames);
        done = run ? stage->processRun(filtered, filteredA, filteredB, filteredOffset, in, c.inA, c.inB, inOffset)
                   : stage->process(filtered, filteredA, filteredB, filteredOffset, in, c.inA, c.inB, inOffset);
        // In side solo the second output channel is negated after the stage; a one-channel filter
        // keeps only side A, so nothing is negated for it.
        if (solo == QMsSoloSide && !c.oneChannel)
            negate(out, c.outB, outOffset, frames);
    } else if (c.oneChannel) {
        copy(filtered, 0, 0, in, c.inA, inOffset, frames);
    }
    return done;
}

bool QMsProcessor::limitBlock(int filter, const Channels& c, int step, MdlInterleavedBuffer* out, int outOffset,
                              int scratchOffset, double& blockLevel)
{
    QMsExtremeLimiter* limiter = limiters_[std::size_t(filter)];
    // Without a limiter nothing is written, and the meters and level stay unchanged.
    if (!limiter)
        return true;
    const int frames = blockLength_;
    MdlInterleavedBuffer* filtered = scratch_.get();
    // The gain drives the limiter, with the dynamics envelopes, only while
    // the compressor is on.
    QMsCompressionContext* envelopeA = nullptr;
    QMsCompressionContext* envelopeB = nullptr;
    double drive = 0.0;
    // With the compressor off the drive is 0 and both envelopes are null.
    if (compressor) {
        design_->compressionContext(filter, step, envelopeA, envelopeB);
        drive = gain_;
    }
    bool done = true;
    if (c.oneChannel) {
        // The limiter's bands add into their outputs: two sides writing one
        // channel would sum it twice. Side A feeds both sides in the scratch
        // buffer, and side A's result alone goes to the channel.
        done = limiter->process(drive, volume_, filtered, 0, 1, scratchOffset, filtered, 0, 0, scratchOffset,
                                envelopeA, envelopeB);
        // Only one block's frames are copied, from scratchOffset, which in a run is that block's
        // position in the scratch buffer.
        copy(out, c.outA, outOffset, filtered, 0, scratchOffset, frames);
    } else {
        done = limiter->process(drive, volume_, out, c.outA, c.outB, outOffset, out, c.outA, c.outB, outOffset,
                                envelopeA, envelopeB);
    }
    double l = 1.0, inPeakA = 0.0, inPeakB = 0.0, inMeanA = 0.0, inMeanB = 0.0;
    double outPeakA = 0.0, outPeakB = 0.0, outMeanA = 0.0, outMeanB = 0.0;
    // The status is read straight after this block's limiter call, so the meters describe this
    // block.
    limiter->status(l, inPeakA, inPeakB, inMeanA, inMeanB, outPeakA, outPeakB, outMeanA, outMeanB);
    // A one-channel filter meters side A only.
    if (!c.oneChannel)
        meter(c.outB, inPeakB, inMeanB, outPeakB, outMeanB);
    meter(c.outA, inPeakA, inMeanA, outPeakA, outMeanA);
    // For example, levels of 0.8 and then 0.6 from two filters leave blockLevel at 0.6.
    blockLevel = std::min(blockLevel, l);
    return done;
}

void QMsProcessor::meter(int channel, double inPeak, double inMean, double outPeak, double outMean)
{
    // Channels from MeterChannels upward have no meter slot and are dropped.
    if (channel < 0 || channel >= MeterChannels)
        return;
    inputPeakSquare[channel] = inPeak;
    inputMeanSquare[channel] = inMean;
    outputPeakSquare[channel] = outPeak;
    outputMeanSquare[channel] = outMean;
}

void QMsProcessor::preProcess(MdlInterleavedBuffer* buffer, int a, int b, int offset)
{
    // Any bad argument makes this a no-op; the frames run from offset to the buffer's end.
    if (!buffer || blockers_.empty() || offset < 0 || !validChannel(a, buffer) || !validChannel(b, buffer))
        return;
    preProcess(blockers_.front(), buffer, a, b, offset, buffer->size() - offset);
}

void QMsProcessor::preProcess(Blockers& blockers, MdlInterleavedBuffer* buffer, int a, int b, int offset,
                              int frames) const
{
    // The stride is the distance, in doubles, between one channel's consecutive frames.
    const int64_t stride = buffer->alignment();
    double* x = buffer->writeBuffer(a) + offset * stride;
    double* y = buffer->writeBuffer(b) + offset * stride;
    // The blockers' state runs in a local copy: the samples written through
    // x and y could alias the members, which would keep them in memory.
    Blockers local = blockers;
    // One loop per solo setting, the choice made once per block. The frames
    // go in pairs, which the blockers filter side by side; a block's pairs
    // start at its first frame, so runs of blocks of an even length pair
    // them as the blocks do.
    const auto blockAll = [&](auto setting) {
        int i = 0;
        // For example, 5 frames go as pairs (0,1) and (2,3), then frame 4 alone.
        for (; i + 1 < frames; i += 2, x += 2 * stride, y += 2 * stride)
            blockTwoFrames(decltype(setting)::value, local, x, y, stride);
        if (i < frames)
            blockFrame(decltype(setting)::value, local, x, y);
    };
    switch (solo) {
    case QMsSoloLeft:
        blockAll(std::integral_constant<QMsProcessorSolo, QMsSoloLeft>());
        break;
    case QMsSoloRight:
        blockAll(std::integral_constant<QMsProcessorSolo, QMsSoloRight>());
        break;
    case QMsSoloMid:
        blockAll(std::integral_constant<QMsProcessorSolo, QMsSoloMid>());
        break;
    case QMsSoloSide:
        blockAll(std::integral_constant<QMsProcessorSolo, QMsSoloSide>());
        break;
    default:
        blockAll(std::integral_constant<QMsProcessorSolo, QMsSoloStereo>());
        break;
    }
    // The blocker state is written back only once the whole block is done.
    blockers = local;
}

void QMsProcessor::place(QMsProcessorSolo solo, double a, double b, double* x, double* y)
{
    // With a = 1 and b = 0.5: mid writes 0.75 to both; side writes -0.25 to x and 0.25 to y; left
    // or right writes a to both.
    switch (solo) {
    case QMsSoloLeft:
    case QMsSoloRight:
        *x = *y = a;
        break;
    case QMsSoloMid:
        *x = *y = (a + b) * 0.5;
        break;
    case QMsSoloSide:
        *x = (b - a) * 0.5;
        *y = (a - b) * 0.5;
        break;
    default:
        *x = a;
        *y = b;
        break;
    }
}

void QMsProcessor::blockFrame(QMsProcessorSolo solo, Blockers& local, double* x, double* y)
{
    // Both read before either is written: x and y may be one sample.
    const double inA = *x;
    const double inB = *y;
    // One channel alone goes through blocker A (the right one too).
    const bool one = solo == QMsSoloLeft || solo == QMsSoloRight;
    const double a = local.a.step(solo == QMsSoloRight ? inB : inA);
    const double b = one ? 0.0 : local.b.step(inB);
    place(solo, a, b, x, y);
}

void QMsProcessor::blockTwoFrames(QMsProcessorSolo solo, Blockers& local, double* x, double* y, int64_t stride)
{
    // All four samples are read before any is written, as blockFrame does, because x and y may be
    // one channel.
    const double inA0 = x[0];
    const double inA1 = x[stride];
    const double inB0 = y[0];
    const double inB1 = y[stride];
    const bool one = solo == QMsSoloLeft || solo == QMsSoloRight;
    double a0 = 0.0, a1 = 0.0, b0 = 0.0, b1 = 0.0;
    // Right solo feeds blocker A from the second channel.
    if (solo == QMsSoloRight)
        local.a.stepTwo(inB0, inB1, a0, a1);
    else
        local.a.stepTwo(inA0, inA1, a0, a1);
    if (!one)
        local.b.stepTwo(inB0, inB1, b0, b1);
    place(solo, a0, b0, x, y);
    place(solo, a1, b1, x + stride, y + stride);
}

void QMsProcessor::postProcess(MdlInterleavedBuffer* buffer, int, int b, int offset) const
{
    // Only side solo changes anything.
    if (solo != QMsSoloSide || !buffer || offset < 0 || !validChannel(b, buffer))
        return;
    negate(buffer, b, offset, buffer->size() - offset);
}

void QMsProcessor::negate(MdlInterleavedBuffer* buffer, int channel, int offset, int frames)
{
    const int64_t stride = buffer->alignment();
    double* x = buffer->writeBuffer(channel) + offset * stride;
    for (int i = 0; i < frames; ++i, x += stride)
        *x = -*x;
}

void QMsProcessor::copy(MdlInterleavedBuffer* out, int outChannel, int outOffset, const MdlInterleavedBuffer* in,
                        int inChannel, int inOffset, int frames)
{
    const int64_t inStride = in->alignment();
    const int64_t outStride = out->alignment();
    const double* x = in->readBuffer(inChannel) + inOffset * inStride;
    double* y = out->writeBuffer(outChannel) + outOffset * outStride;
    // Each buffer steps by its own stride, so the two buffers may have different layouts.
    for (int i = 0; i < frames; ++i, x += inStride, y += outStride)
        *y = *x;
}

void QMsProcessor::syncFilter(int step, bool wait)
{
    // The same call that process makes, but with wait passed through.
    if (design_ && !stages_.empty())
        design_->trackFilters(stages_.data(), blockLength_, step, equaliser, air, roomEQ, changed, wait);
}

bool QMsProcessor::volume(double dB)
{
    return store(volume_, dB, MinimumVolume, MaximumVolume);
}

bool QMsProcessor::gain(double dB)
{
    return store(gain_, dB, MinimumGain, MaximumGain);
}

bool QMsProcessor::switches(bool equaliserOn, bool airOn, bool roomEQOn, bool compressorOn)
{
    // The compressor switch alone does not set changed: it only changes limitBlock's drive and
    // envelopes.
    const bool responses = equaliserOn != equaliser || airOn != air || roomEQOn != roomEQ;
    const bool any = responses || compressorOn != compressor;
    equaliser = equaliserOn;
    air = airOn;
    roomEQ = roomEQOn;
    compressor = compressorOn;
    if (responses)
        changed = true;
    return any;
}

void QMsProcessor::reset()
{
    for (QMsCrosscoupledFilter* stage : stages_)
        if (stage)
            stage->reset();
    for (QMsExtremeLimiter* limiter : limiters_)
        if (limiter)
            limiter->reset();
    // The input's DC blockers too: a play that follows one which ended on
    // sound starts as a render does, not with the last play's decay.
    for (Blockers& blockers : blockers_) {
        blockers.a.reset();
        blockers.b.reset();
    }
}

int QMsProcessor::delayLength() const
{
    // The latency is taken from the first filter's limiter only.
    if (!design_ || limiters_.empty() || !limiters_.front())
        return 0;
    int frames = limiters_.front()->delayLength();
    // For example, a limiter delay of 126 frames and a response length of 4096 on a linear-phase
    // design give 126 + 2048 = 2174 frames.
    if (!design_->minimumPhase())
        frames += design_->responseLength() / 2;
    return frames;
}
