#include "qmscrosscoupledfilter.h"

#include "qmsfilterdesign.h"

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
        return passThrough(out, outA, outB, outOffset, in, inA, inB, inOffset);
    if (crossCoupled_) {
        if (!filter1_ || !filter2_)
            return false;
        return filter1_->process(out, outA, outB, outOffset, in, inA, inA, inOffset, false) &&
               filter2_->process(out, outA, outB, outOffset, in, inB, inB, inOffset, true);
    }
    if (!filter3_)
        return false;
    return filter3_->process(out, outA, outB, outOffset, in, inA, inB, inOffset, false);
}

bool QMsCrosscoupledFilter::passThrough(MdlInterleavedBuffer* out, int outA, int outB, int outOffset,
                                        const MdlInterleavedBuffer* in, int inA, int inB, int inOffset) const
{
    const int frames = blockLength_;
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
}
