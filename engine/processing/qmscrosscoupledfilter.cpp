#include "qmscrosscoupledfilter.h"

#include <algorithm>

#include "qmsfilterdesign.h"

namespace {

int roundUp(int frames, int unit)
{
    return unit > 0 ? (frames + unit - 1) / unit * unit : frames;
}

// A two-channel buffer of `frames` frames, cleared; kept when it is already
// that size.
bool sized(QMsModuleObject<MdlInterleavedBuffer>& buffer, int frames)
{
    if (!buffer || buffer->size() != frames) {
        buffer = QMsCreateModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId);
        if (!buffer || !buffer->initialise(2, frames)) {
            buffer.reset();
            return false;
        }
    }
    buffer->reset();
    return true;
}

} // namespace

QMsCrosscoupledFilter::QMsCrosscoupledFilter(int blockLength) : blockLength_(blockLength > 0 ? blockLength : 0) {}

QMsCrosscoupledFilter::QMsCrosscoupledFilter(const QMsCrosscoupledFilter& other)
    : OsiReferenceCount(), blockLength_(other.blockLength_)
{
}

bool QMsCrosscoupledFilter::prepare(Filter& filter, int blockLength, int responseLength,
                                    const MdlInterleavedBuffer* a, int positionA, const MdlInterleavedBuffer* b,
                                    int positionB)
{
    if (!filter)
        filter = QMsCreateModuleObject<MdlGeneralisedTwoChannelFIR_Filter>(MdlGeneralisedTwoChannelFIR_FilterClassId);
    if (!filter || !filter->initialise(blockLength, responseLength, a, positionA, b, positionB))
        return false;
    filter->reset();
    // The module rounds the block up to a power of two; a stage whose caller
    // hands over other block lengths would filter the wrong frames.
    return filter->processSize() == blockLength;
}

bool QMsCrosscoupledFilter::initialise(int blockLength, int responseLength, const MdlInterleavedBuffer* bufferA,
                                       int positionA, const MdlInterleavedBuffer* bufferB, int positionB,
                                       const MdlInterleavedBuffer* bufferC, int positionC,
                                       const MdlInterleavedBuffer* bufferD, int positionD)
{
    blockLength_ = blockLength;
    responseLength_ = responseLength;
    crossCoupled_ = true;
    ready_ = prepare(filter1_, blockLength, responseLength, bufferA, positionA, bufferB, positionB) &&
             prepare(filter2_, blockLength, responseLength, bufferD, positionD, bufferC, positionC);
    crossSize_ = ready_ ? Size{blockLength, responseLength} : Size{};
    responses_ = Responses{{bufferA, bufferB, bufferC, bufferD}, {positionA, positionB, positionC, positionD}};
    clearHistory();
    // The straight filter is sized now, so that a later segment in that mode
    // hands its responses over in place instead of allocating.
    if (ready_ && straightSize_ != crossSize_)
        straightSize_ = prepare(filter3_, blockLength, responseLength, bufferA, positionA, bufferC, positionC)
                            ? crossSize_
                            : Size{};
    return ready_;
}

bool QMsCrosscoupledFilter::initialise(int blockLength, int responseLength, const MdlInterleavedBuffer* bufferA,
                                       int positionA, const MdlInterleavedBuffer* bufferB, int positionB)
{
    blockLength_ = blockLength;
    responseLength_ = responseLength;
    crossCoupled_ = false;
    ready_ = prepare(filter3_, blockLength, responseLength, bufferA, positionA, bufferB, positionB);
    straightSize_ = ready_ ? Size{blockLength, responseLength} : Size{};
    responses_ = Responses{{bufferA, bufferB, nullptr, nullptr}, {positionA, positionB, 0, 0}};
    clearHistory();
    // Likewise the cross-coupled pair, for a later segment in that mode.
    if (ready_ && crossSize_ != straightSize_)
        crossSize_ = prepare(filter1_, blockLength, responseLength, bufferA, positionA, bufferB, positionB) &&
                             prepare(filter2_, blockLength, responseLength, bufferB, positionB, bufferA, positionA)
                         ? straightSize_
                         : Size{};
    return ready_;
}

bool QMsCrosscoupledFilter::process(MdlInterleavedBuffer* out, int outA, int outB, int outOffset,
                                    const MdlInterleavedBuffer* in, int inA, int inB, int inOffset) const
{
    if (!ready_)
        return passThrough(out, outA, outB, outOffset, in, inA, inB, inOffset, blockLength_);
    if (runLength_ > 0 && blocksBehind_ && !catchUp(false))
        return false;
    if (!filter(false, out, outA, outB, outOffset, in, inA, inB, inOffset))
        return false;
    if (runLength_ > 0) {
        record(in, inA, inB, inOffset, blockLength_);
        runsBehind_ = true;
    }
    return true;
}

bool QMsCrosscoupledFilter::processRun(MdlInterleavedBuffer* out, int outA, int outB, int outOffset,
                                       const MdlInterleavedBuffer* in, int inA, int inB, int inOffset) const
{
    if (runLength_ < 1)
        return false;
    if (!ready_)
        return passThrough(out, outA, outB, outOffset, in, inA, inB, inOffset, runLength_);
    if (runsBehind_ && !catchUp(true))
        return false;
    if (!filter(true, out, outA, outB, outOffset, in, inA, inB, inOffset))
        return false;
    record(in, inA, inB, inOffset, runLength_);
    blocksBehind_ = true;
    return true;
}

bool QMsCrosscoupledFilter::modeFilters(bool run, MdlGeneralisedTwoChannelFIR_Filter*& first,
                                        MdlGeneralisedTwoChannelFIR_Filter*& second) const
{
    if (crossCoupled_) {
        first = (run ? run1_ : filter1_).get();
        second = (run ? run2_ : filter2_).get();
        return first && second;
    }
    first = (run ? run3_ : filter3_).get();
    second = nullptr;
    return first != nullptr;
}

bool QMsCrosscoupledFilter::filter(bool run, MdlInterleavedBuffer* out, int outA, int outB, int outOffset,
                                   const MdlInterleavedBuffer* in, int inA, int inB, int inOffset) const
{
    MdlGeneralisedTwoChannelFIR_Filter* first = nullptr;
    MdlGeneralisedTwoChannelFIR_Filter* second = nullptr;
    if (!modeFilters(run, first, second))
        return false;
    if (crossCoupled_)
        return first->process(out, outA, outB, outOffset, in, inA, inA, inOffset, false) &&
               second->process(out, outA, outB, outOffset, in, inB, inB, inOffset, true);
    return first->process(out, outA, outB, outOffset, in, inA, inB, inOffset, false);
}

bool QMsCrosscoupledFilter::handOver(int responseLength, const MdlInterleavedBuffer* bufferA, int positionA,
                                     const MdlInterleavedBuffer* bufferB, int positionB,
                                     const MdlInterleavedBuffer* bufferC, int positionC,
                                     const MdlInterleavedBuffer* bufferD, int positionD)
{
    if (!ready_ || !crossCoupled_ || responseLength != responseLength_ || !filter1_ || !filter2_)
        return false;
    // Blocks filtered in runs are fed to the block filters first, so that
    // the cross-fade starts from the history it would have had.
    if (runLength_ > 0 && blocksBehind_ && !catchUp(false))
        return false;
    const bool first = filter1_->impulseResponse(responseLength, bufferA, positionA, bufferB, positionB);
    const bool second = filter2_->impulseResponse(responseLength, bufferD, positionD, bufferC, positionC);
    // Only a render keeps them (a player's update thread hands over beside
    // the audio thread, which then reads none of these).
    if (runLength_ > 0) {
        responses_ = Responses{{bufferA, bufferB, bufferC, bufferD}, {positionA, positionB, positionC, positionD}};
        runsBehind_ = true;
    }
    return first && second;
}

bool QMsCrosscoupledFilter::handOver(int responseLength, const MdlInterleavedBuffer* bufferA, int positionA,
                                     const MdlInterleavedBuffer* bufferB, int positionB)
{
    if (!ready_ || crossCoupled_ || responseLength != responseLength_ || !filter3_)
        return false;
    if (runLength_ > 0 && blocksBehind_ && !catchUp(false))
        return false;
    const bool taken = filter3_->impulseResponse(responseLength, bufferA, positionA, bufferB, positionB);
    if (runLength_ > 0) {
        responses_ = Responses{{bufferA, bufferB, nullptr, nullptr}, {positionA, positionB, 0, 0}};
        runsBehind_ = true;
    }
    return taken;
}

bool QMsCrosscoupledFilter::enableRuns(int runLength)
{
    runLength_ = 0;
    if (blockLength_ < 1 || runLength <= blockLength_ || runLength % blockLength_ != 0 ||
        (runLength & (runLength - 1)) != 0 || runLength > 16384 || !sized(catchUpOut_, runLength))
        return false;
    runLength_ = runLength;
    clearHistory();
    if (!history_) {
        runLength_ = 0;
        return false;
    }
    return true;
}

void QMsCrosscoupledFilter::clearHistory()
{
    blocksBehind_ = false;
    runsBehind_ = true;
    recorded_ = 0;
    if (runLength_ < 1)
        return;
    // Enough for the partitions of either length to cover the response.
    const int length = std::max({roundUp(responseLength_, blockLength_), roundUp(responseLength_, runLength_),
                                 runLength_});
    historyLength_ = length;
    if (!sized(history_, length) || !sized(catchUpIn_, length)) {
        history_.reset();
        catchUpIn_.reset();
        historyLength_ = 0;
        runLength_ = 0;
    }
}

void QMsCrosscoupledFilter::record(const MdlInterleavedBuffer* in, int inA, int inB, int inOffset,
                                   int frames) const
{
    const int64_t inStride = in->alignment();
    const int64_t stride = history_->alignment();
    const int channels[2] = {inA, inB};
    for (int c = 0; c < 2; ++c) {
        const double* x = in->readBuffer(channels[c]) + int64_t{inOffset} * inStride;
        double* h = history_->writeBuffer(c);
        int at = int(recorded_ % historyLength_);
        for (int i = 0; i < frames; ++i) {
            h[at * stride] = x[i * inStride];
            if (++at == historyLength_)
                at = 0;
        }
    }
    recorded_ += frames;
}

bool QMsCrosscoupledFilter::catchUp(bool run) const
{
    const int length = run ? runLength_ : blockLength_;
    bool ready = true;
    if (run) {
        const Responses& r = responses_;
        ready = crossCoupled_ ? prepare(run1_, length, responseLength_, r.buffer[0], r.position[0], r.buffer[1],
                                        r.position[1]) &&
                                    prepare(run2_, length, responseLength_, r.buffer[3], r.position[3], r.buffer[2],
                                            r.position[2])
                              : prepare(run3_, length, responseLength_, r.buffer[0], r.position[0], r.buffer[1],
                                        r.position[1]);
    } else {
        MdlGeneralisedTwoChannelFIR_Filter* first = nullptr;
        MdlGeneralisedTwoChannelFIR_Filter* second = nullptr;
        ready = modeFilters(false, first, second);
        if (first)
            first->reset();
        if (second)
            second->reset();
    }
    if (!ready)
        return false;
    // The newest frames that reach the output through the response, oldest
    // first; frames before the history's start are silence.
    const int frames = std::min(roundUp(responseLength_, length), historyLength_);
    const int64_t stride = history_->alignment();
    const int64_t copyStride = catchUpIn_->alignment();
    for (int c = 0; c < 2; ++c) {
        const double* h = history_->readBuffer(c);
        double* x = catchUpIn_->writeBuffer(c);
        for (int i = 0; i < frames; ++i) {
            const int64_t frame = recorded_ - frames + i;
            x[i * copyStride] = frame < 0 ? 0.0 : h[(frame % historyLength_) * stride];
        }
    }
    for (int at = 0; at < frames; at += length)
        if (!filter(run, catchUpOut_.get(), 0, 1, 0, catchUpIn_.get(), 0, 1, at))
            return false;
    if (run)
        runsBehind_ = false;
    else
        blocksBehind_ = false;
    return true;
}

bool QMsCrosscoupledFilter::passThrough(MdlInterleavedBuffer* out, int outA, int outB, int outOffset,
                                        const MdlInterleavedBuffer* in, int inA, int inB, int inOffset,
                                        int frames) const
{
    if (!out || !in || frames < 1 || !QMsHoldsFrames(out, outOffset, frames) ||
        !QMsHoldsFrames(in, inOffset, frames) || inA < 0 || inB < 0 || outA < 0 || outB < 0 ||
        inA >= in->channels() || inB >= in->channels() || outA >= out->channels() || outB >= out->channels())
        return false;
    const int64_t inStride = in->alignment();
    const int64_t outStride = out->alignment();
    const double* a = in->readBuffer(inA) + inOffset * inStride;
    const double* b = in->readBuffer(inB) + inOffset * inStride;
    double* x = out->writeBuffer(outA) + outOffset * outStride;
    double* y = out->writeBuffer(outB) + outOffset * outStride;
    for (int i = 0; i < frames; ++i) {
        // Both read before either is written, so a stage may pass a buffer
        // through onto itself.
        const double va = a[i * inStride];
        const double vb = b[i * inStride];
        x[i * outStride] = va;
        y[i * outStride] = vb;
    }
    return true;
}

void QMsCrosscoupledFilter::reset()
{
    if (crossCoupled_) {
        if (filter1_ && filter2_) {
            filter1_->reset();
            filter2_->reset();
        }
    } else if (filter3_) {
        filter3_->reset();
    }
    clearHistory();
}
