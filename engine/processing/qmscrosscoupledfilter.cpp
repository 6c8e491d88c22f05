/*
 * Convolves a block of two channels through a 2x2 FIR module filter, either the four-response
 * cross-coupled one or the two-response straight one, as the last initialise chose. Filters of
 * both modes are kept sized, so that changing mode at the same lengths need not allocate. With
 * runs enabled, a second filter of the run length filters whole runs through processRun. Every
 * block or run filtered is then recorded into a ring of input history, and blocksBehind_ and
 * runsBehind_ mark which length missed input. Before a length that is behind filters again,
 * catchUp clears it and refeeds it the history, throwing its output away.
 */
#include "qmscrosscoupledfilter.h"

#include <algorithm>

#include "qmsfilterdesign.h"

namespace {

int roundUp(int frames, int unit)
{
    // roundUp(1000, 256) = 1024; a unit of 0 or less returns frames unchanged.
    return unit > 0 ? (frames + unit - 1) / unit * unit : frames;
}

// A two-channel buffer of `frames` frames, cleared; kept when it is already
// that size.
bool sized(QMsModuleObject<MdlInterleavedBuffer>& buffer, int frames)
{
    // A buffer of another size is replaced. Either way it ends cleared, and a failure leaves it
    // null.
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

// A negative block length counts as 0, which enableRuns refuses.
QMsCrosscoupledFilter::QMsCrosscoupledFilter(int blockLength) : blockLength_(blockLength > 0 ? blockLength : 0) {}

// The copy starts with no filters, responses or history, so it is not ready and passes blocks
// through.
QMsCrosscoupledFilter::QMsCrosscoupledFilter(const QMsCrosscoupledFilter& other)
    : OsiReferenceCount(), blockLength_(other.blockLength_)
{
}

namespace {

// Creates a module filter when missing, lets `take` initialise it and
// resets it.
template <class Interface, class Take>
bool prepareFilter(QMsModuleObject<Interface>& filter, const char* classId, int blockLength, Take take)
{
    // An existing filter object is reused, so a repeated prepare initialises it again without
    // creating one.
    if (!filter)
        filter = QMsCreateModuleObject<Interface>(classId);
    if (!filter || !take(filter.get()))
        return false;
    filter->reset();
    // The module rounds the block up to a power of two; a stage whose caller
    // hands over other block lengths would filter the wrong frames.
    return filter->processSize() == blockLength;
}

} // namespace

bool QMsCrosscoupledFilter::prepare(CrossFilter& filter, int blockLength, int responseLength, const Responses& r)
{
    return prepareFilter(filter, MdlCrossCoupledFIR_FilterClassId, blockLength, [&](MdlCrossCoupledFIR_Filter* f) {
        // The module takes the four responses in the stage's one order: aToA, bToA, aToB, bToB.
        return f->initialise(blockLength, responseLength, r.buffer[AToA], r.frame[AToA], r.buffer[BToA],
                             r.frame[BToA], r.buffer[AToB], r.frame[AToB], r.buffer[BToB], r.frame[BToB]);
    });
}

bool QMsCrosscoupledFilter::prepare(Filter& filter, int blockLength, int responseLength, const Responses& r)
{
    return prepareFilter(filter, MdlGeneralisedTwoChannelFIR_FilterClassId, blockLength,
                         [&](MdlGeneralisedTwoChannelFIR_Filter* f) {
                             // Only the two through responses are passed; the cross entries of r
                             // are not read.
                             return f->initialise(blockLength, responseLength, r.buffer[AToA], r.frame[AToA],
                                                  r.buffer[BToB], r.frame[BToB]);
                         });
}

bool QMsCrosscoupledFilter::initialise(int blockLength, int responseLength, const MdlInterleavedBuffer* aToA,
                                       int frameAToA, const MdlInterleavedBuffer* aToB, int frameAToB,
                                       const MdlInterleavedBuffer* bToB, int frameBToB,
                                       const MdlInterleavedBuffer* bToA, int frameBToA)
{
    blockLength_ = blockLength;
    responseLength_ = responseLength;
    crossCoupled_ = true;
    // The callers' order (aToA, aToB, bToB, bToA) becomes the one order here;
    // nothing below knows the other.
    responses_ = crossed(aToA, frameAToA, bToA, frameBToA, aToB, frameAToB, bToB, frameBToB);
    ready_ = prepare(cross_, blockLength, responseLength, responses_);
    // This is Size{} on failure, so a later straight initialise of these lengths prepares the
    // cross filter again.
    crossSize_ = ready_ ? Size{blockLength, responseLength} : Size{};
    // The new responses start from silence. With runs on, this also resizes the history for the
    // new response length.
    clearHistory();
    // The straight filter is sized now, so that a later segment in that mode
    // hands its responses over in place instead of allocating.
    if (ready_ && straightSize_ != crossSize_)
        straightSize_ = prepare(straight_, blockLength, responseLength, responses_) ? crossSize_ : Size{};
    return ready_;
}

bool QMsCrosscoupledFilter::initialise(int blockLength, int responseLength, const MdlInterleavedBuffer* aToA,
                                       int frameAToA, const MdlInterleavedBuffer* bToB, int frameBToB)
{
    blockLength_ = blockLength;
    responseLength_ = responseLength;
    crossCoupled_ = false;
    responses_ = straight(aToA, frameAToA, bToB, frameBToB);
    ready_ = prepare(straight_, blockLength, responseLength, responses_);
    straightSize_ = ready_ ? Size{blockLength, responseLength} : Size{};
    clearHistory();
    // Likewise the cross-coupled filter, for a later segment in that mode.
    const Responses any = crossed(aToA, frameAToA, aToA, frameAToA, bToB, frameBToB, bToB, frameBToB);
    if (ready_ && crossSize_ != straightSize_)
        crossSize_ = prepare(cross_, blockLength, responseLength, any) ? straightSize_ : Size{};
    return ready_;
}

bool QMsCrosscoupledFilter::process(MdlInterleavedBuffer* out, int outA, int outB, int outOffset,
                                    const MdlInterleavedBuffer* in, int inA, int inB, int inOffset) const
{
    // An unready stage answers as passThrough does, for blockLength_ frames.
    if (!ready_)
        return passThrough(out, outA, outB, outOffset, in, inA, inB, inOffset, blockLength_);
    // Runs filtered since the last block left the block filter without that input, so it is refed
    // from the history first.
    if (runLength_ > 0 && blocksBehind_ && !catchUp(false))
        return false;
    if (!filter(false, out, outA, outB, outOffset, in, inA, inB, inOffset))
        return false;
    if (runLength_ > 0) {
        // The block is recorded after filtering, so the history holds it when the run filter
        // catches up; that filter now lags by this block.
        record(in, inA, inB, inOffset, blockLength_);
        runsBehind_ = true;
    }
    return true;
}

bool QMsCrosscoupledFilter::processRun(MdlInterleavedBuffer* out, int outA, int outB, int outOffset,
                                       const MdlInterleavedBuffer* in, int inA, int inB, int inOffset) const
{
    // Without runs there is no run filter or history, so a run is refused even by an unready
    // stage.
    if (runLength_ < 1)
        return false;
    if (!ready_)
        return passThrough(out, outA, outB, outOffset, in, inA, inB, inOffset, runLength_);
    // runsBehind_ starts true, so the first run prepares the run filter from responses_ and feeds
    // it the history.
    if (runsBehind_ && !catchUp(true))
        return false;
    if (!filter(true, out, outA, outB, outOffset, in, inA, inB, inOffset))
        return false;
    record(in, inA, inB, inOffset, runLength_);
    blocksBehind_ = true;
    return true;
}

bool QMsCrosscoupledFilter::filter(bool run, MdlInterleavedBuffer* out, int outA, int outB, int outOffset,
                                   const MdlInterleavedBuffer* in, int inA, int inB, int inOffset) const
{
    if (crossCoupled_) {
        // The run filter is of runLength_ frames and the block filter of blockLength_; a missing
        // one answers false.
        const MdlCrossCoupledFIR_Filter* f = (run ? runCross_ : cross_).get();
        return f && f->process(out, outA, outB, outOffset, in, inA, inB, inOffset, false);
    }
    const MdlGeneralisedTwoChannelFIR_Filter* f = (run ? runStraight_ : straight_).get();
    return f && f->process(out, outA, outB, outOffset, in, inA, inB, inOffset, false);
}

bool QMsCrosscoupledFilter::handOver(int responseLength, const MdlInterleavedBuffer* aToA, int frameAToA,
                                     const MdlInterleavedBuffer* bToA, int frameBToA,
                                     const MdlInterleavedBuffer* aToB, int frameAToB,
                                     const MdlInterleavedBuffer* bToB, int frameBToB)
{
    // Only the current mode and response length are taken.
    if (!ready_ || !crossCoupled_ || responseLength != responseLength_ || !cross_)
        return false;
    // Blocks filtered in runs are fed to the block filters first, so that
    // the cross-fade starts from the history it would have had.
    if (runLength_ > 0 && blocksBehind_ && !catchUp(false))
        return false;
    // Only the block filter takes the responses here. The run filter gets them when it next
    // catches up, where prepare initialises it anew from responses_.
    const bool taken = cross_->impulseResponse(responseLength, aToA, frameAToA, bToA, frameBToA, aToB, frameAToB,
                                               bToB, frameBToB);
    // Only a render keeps them (a player's update thread hands over beside
    // the audio thread, which then reads none of these).
    if (runLength_ > 0) {
        responses_ = crossed(aToA, frameAToA, bToA, frameBToA, aToB, frameAToB, bToB, frameBToB);
        // Marking the run filter behind makes the next run prepare it with these responses.
        runsBehind_ = true;
    }
    return taken;
}

bool QMsCrosscoupledFilter::handOver(int responseLength, const MdlInterleavedBuffer* aToA, int frameAToA,
                                     const MdlInterleavedBuffer* bToB, int frameBToB)
{
    if (!ready_ || crossCoupled_ || responseLength != responseLength_ || !straight_)
        return false;
    if (runLength_ > 0 && blocksBehind_ && !catchUp(false))
        return false;
    // As in the cross-coupled handOver, the straight block filter takes the two through responses
    // in place.
    const bool taken = straight_->impulseResponse(responseLength, aToA, frameAToA, bToB, frameBToB);
    if (runLength_ > 0) {
        responses_ = straight(aToA, frameAToA, bToB, frameBToB);
        runsBehind_ = true;
    }
    return taken;
}

bool QMsCrosscoupledFilter::enableRuns(int runLength)
{
    // Cleared first, so that any refusal leaves runs off.
    runLength_ = 0;
    // For a block of 256 frames, 4096 passes: it is greater, a whole number of blocks, a power of
    // two and at most 16384. 768 fails as no power of two, and 256 as not greater.
    if (blockLength_ < 1 || runLength <= blockLength_ || runLength % blockLength_ != 0 ||
        (runLength & (runLength - 1)) != 0 || runLength > 16384 || !sized(catchUpOut_, runLength))
        return false;
    runLength_ = runLength;
    // Sizes the history for the run length. A failed allocation there sets runLength_ to 0 and
    // history_ to null.
    clearHistory();
    if (!history_) {
        runLength_ = 0;
        return false;
    }
    return true;
}

void QMsCrosscoupledFilter::clearHistory()
{
    // The history restarts empty, so the block filter has nothing to catch up, and the run filter
    // is prepared and fed before its first run.
    blocksBehind_ = false;
    runsBehind_ = true;
    recorded_ = 0;
    if (runLength_ < 1)
        return;
    // Enough for the partitions of either length to cover the response.
    const int length = std::max({roundUp(responseLength_, blockLength_), roundUp(responseLength_, runLength_),
                                 runLength_});
    historyLength_ = length;
    // A failure turns runs off, so record and catchUp, which both dereference the history, are not
    // reached.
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
    // Only the newest historyLength_ frames are kept; they are copied in
    // spans that end where the ring turns, so the copy loop tests nothing.
    const int skipped = std::max(0, frames - historyLength_);
    for (int c = 0; c < 2; ++c) {
        const double* x = in->readBuffer(channels[c]) + int64_t{inOffset} * inStride;
        double* h = history_->writeBuffer(c);
        // This is the slot of frame recorded_ + skipped. With 4096 kept, recorded_ at 4000 and 256
        // frames, the spans are 96 frames at 4000 and 160 from 0.
        int at = int((recorded_ + skipped) % historyLength_);
        for (int i = skipped; i < frames;) {
            const int span = std::min(frames - i, historyLength_ - at);
            for (int k = 0; k < span; ++k)
                h[int64_t{at + k} * stride] = x[int64_t{i + k} * inStride];
            i += span;
            at = at + span == historyLength_ ? 0 : at + span;
        }
    }
    // Every frame is counted, skipped ones too, so recorded_ % historyLength_ stays the next slot.
    recorded_ += frames;
}

bool QMsCrosscoupledFilter::catchUp(bool run) const
{
    const int length = run ? runLength_ : blockLength_;
    bool ready = true;
    // prepare initialises and resets the run filter with responses_, so it takes any responses
    // handed over since. The block filter is only cleared.
    if (run)
        ready = crossCoupled_ ? prepare(runCross_, length, responseLength_, responses_)
                              : prepare(runStraight_, length, responseLength_, responses_);
    else
        ready = resetFilter();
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
            // Until recorded_ reaches frames, the early indices are negative and read as silence.
            const int64_t frame = recorded_ - frames + i;
            x[i * copyStride] = frame < 0 ? 0.0 : h[(frame % historyLength_) * stride];
        }
    }
    // catchUpOut_ is a run long, enough for a pass of either length, and what is written there is
    // discarded.
    for (int at = 0; at < frames; at += length)
        if (!filter(run, catchUpOut_.get(), 0, 1, 0, catchUpIn_.get(), 0, 1, at))
            return false;
    if (run)
        runsBehind_ = false;
    else
        blocksBehind_ = false;
    return true;
}

bool QMsCrosscoupledFilter::resetFilter() const
{
    // Only the current mode's block filter is checked; catchUp resets the run filters through
    // prepare.
    if (crossCoupled_ ? !cross_ : !straight_)
        return false;
    if (crossCoupled_)
        cross_->reset();
    else
        straight_->reset();
    return true;
}

bool QMsCrosscoupledFilter::passThrough(MdlInterleavedBuffer* out, int outA, int outB, int outOffset,
                                        const MdlInterleavedBuffer* in, int inA, int inB, int inOffset,
                                        int frames) const
{
    // Channels and frame ranges of both buffers are checked here before any copying.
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
    // Clears the block filter and restarts the history, so the run filter is prepared afresh
    // before its next run.
    resetFilter();
    clearHistory();
}
