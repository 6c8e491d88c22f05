// The real-time equalisation stage of one filter: a 2x2 FIR convolution of
// a block of two channels A and B through the module's partitioned
// two-channel FIR filter. Cross-coupled: out A = R0 * A + R3 * B and out B =
// R2 * A + R1 * B; straight: out A = R0 * A, out B = R1 * B (* is
// convolution; R0 A through, R1 B through, R2 A to B, R3 B to A). Lengths
// are in frames.
#pragma once

#include <cstdint>

#include "corefcount.h"
#include "mdldsp.h"
#include "qmsmoduleobject.h"

class QMsCrosscoupledFilter : public OsiReferenceCount {
public:
    // Not ready: passes blocks of blockLength frames through unchanged until
    // it is initialised.
    explicit QMsCrosscoupledFilter(int blockLength = 0);
    // A fresh stage of the same block length; nothing else is copied.
    QMsCrosscoupledFilter(const QMsCrosscoupledFilter& other);
    QMsCrosscoupledFilter& operator=(const QMsCrosscoupledFilter&) = delete;
    ~QMsCrosscoupledFilter() override = default;

    // Cross-coupled mode: filter 1 holds (A, B) = (R0, R2) and reads input A
    // on both sides, filter 2 holds (D, C) = (R3, R1) and reads input B. Each
    // response is a buffer and the frame of its first sample. The block
    // length must be a block size of the module filter (a power of two from
    // 4 to 16384). Ready when both filters took their responses. Must not
    // run beside process. The first initialise of a block and response
    // length allocates the filters of both modes; a later one of the same
    // lengths, in either mode, hands the responses over to filters of that
    // size and clears their history, without allocating.
    bool initialise(int blockLength, int responseLength, const MdlInterleavedBuffer* bufferA, int positionA,
                    const MdlInterleavedBuffer* bufferB, int positionB, const MdlInterleavedBuffer* bufferC,
                    int positionC, const MdlInterleavedBuffer* bufferD, int positionD);
    // Straight mode: filter 3 holds (R0, R1). Must not run beside process.
    bool initialise(int blockLength, int responseLength, const MdlInterleavedBuffer* bufferA, int positionA,
                    const MdlInterleavedBuffer* bufferB, int positionB);

    // Filters one block (block length frames) of input channels inA and inB
    // from inOffset into output channels outA and outB from outOffset; out
    // and in must be different buffers. A stage that is not ready copies the
    // block unchanged and answers true; false for a missing buffer, a block
    // length below 1, a block outside a buffer or a missing module filter.
    bool process(MdlInterleavedBuffer* out, int outA, int outB, int outOffset, const MdlInterleavedBuffer* in,
                 int inA, int inB, int inOffset) const;

    // Clears the convolution history of the current mode's filters.
    void reset();

    int blockLength() const { return blockLength_; }
    int responseLength() const { return responseLength_; }
    bool crossCoupled() const { return crossCoupled_; }
    bool ready() const { return ready_; }
    // The module filters (null until first needed), for handing over new
    // responses in place with their impulseResponse.
    MdlGeneralisedTwoChannelFIR_Filter* filter1() const { return filter1_.get(); }
    MdlGeneralisedTwoChannelFIR_Filter* filter2() const { return filter2_.get(); }
    MdlGeneralisedTwoChannelFIR_Filter* filter3() const { return filter3_.get(); }

private:
    using Filter = QMsModuleObject<MdlGeneralisedTwoChannelFIR_Filter>;
    // Creates the filter when missing and initialises and resets it; true
    // when it took the responses for blocks of exactly blockLength frames.
    static bool prepare(Filter& filter, int blockLength, int responseLength, const MdlInterleavedBuffer* a,
                        int positionA, const MdlInterleavedBuffer* b, int positionB);
    bool passThrough(MdlInterleavedBuffer* out, int outA, int outB, int outOffset, const MdlInterleavedBuffer* in,
                     int inA, int inB, int inOffset) const;

    // The lengths the filters of a mode were made for ({0, 0}: none yet).
    struct Size {
        int block = 0;
        int response = 0;
        bool operator==(const Size&) const = default;
    };

    int blockLength_ = 0;
    int responseLength_ = 0;
    Size crossSize_;
    Size straightSize_;
    bool crossCoupled_ = true;
    bool ready_ = false;
    Filter filter1_;
    Filter filter2_;
    Filter filter3_;
};
