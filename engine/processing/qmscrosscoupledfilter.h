// The real-time equalisation stage of one filter: a 2x2 FIR convolution of
// a block of two channels A and B through the module's partitioned FIR
// filters (cross-coupled: the four-response filter, one forward and one
// inverse transform per block; straight: the two-channel filter).
// Cross-coupled: out A = aToA * A + bToA * B and out B = aToB * A + bToB * B;
// straight: out A = aToA * A, out B = bToB * B (* is convolution). Inside,
// and in handOver, the four responses go in the order aToA, bToA, aToB,
// bToB, as the module's filter takes them; the cross-coupled initialise
// takes them in its callers' order (see there). Lengths are in frames. A
// render, which keeps no latency, may also filter whole runs of several
// blocks through filters of the run's length (enableRuns), which costs fewer
// transforms and gives the same output to rounding.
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

    // Cross-coupled mode: the four responses into the four-response filter,
    // given in the order aToA, aToB, bToB, bToA (A's through response and
    // its cross to B, then B's through response and its cross to A), the
    // order every caller of the stage writes. Each response is a buffer and
    // the frame of its first sample. The block length must be a block size
    // of the module filter (a power of two from 4 to 16384). Ready when the
    // filter took the responses. Must not run beside process. The first
    // initialise of a block and response length allocates the filters of
    // both modes; a later one of the same lengths, in either mode, hands the
    // responses over to filters of that size and clears their history,
    // without allocating.
    bool initialise(int blockLength, int responseLength, const MdlInterleavedBuffer* aToA, int frameAToA,
                    const MdlInterleavedBuffer* aToB, int frameAToB, const MdlInterleavedBuffer* bToB,
                    int frameBToB, const MdlInterleavedBuffer* bToA, int frameBToA);
    // Straight mode: the two-channel filter holds (aToA, bToB). Must not run
    // beside process.
    bool initialise(int blockLength, int responseLength, const MdlInterleavedBuffer* aToA, int frameAToA,
                    const MdlInterleavedBuffer* bToB, int frameBToB);

    // Filters one block (block length frames) of input channels inA and inB
    // from inOffset into output channels outA and outB from outOffset; out
    // and in must be different buffers. A stage that is not ready copies the
    // block unchanged and answers true; false for a missing buffer, a block
    // length below 1, a block outside a buffer or a missing module filter.
    bool process(MdlInterleavedBuffer* out, int outA, int outB, int outOffset, const MdlInterleavedBuffer* in,
                 int inA, int inB, int inOffset) const;

    // Hands new responses of the same shape over to the running stage: its
    // filter cross-fades them in over its next block, as the module
    // filters' impulseResponse does. The responses of the mode in the one
    // order (cross-coupled: aToA, bToA, aToB, bToB, not initialise's order;
    // straight: aToA, bToB); false when the stage is not ready in that mode
    // or a filter refuses them.
    bool handOver(int responseLength, const MdlInterleavedBuffer* aToA, int frameAToA,
                  const MdlInterleavedBuffer* bToA, int frameBToA, const MdlInterleavedBuffer* aToB, int frameAToB,
                  const MdlInterleavedBuffer* bToB, int frameBToB);
    bool handOver(int responseLength, const MdlInterleavedBuffer* aToA, int frameAToA,
                  const MdlInterleavedBuffer* bToB, int frameBToB);

    // Lets the stage also filter runs of runLength frames (a power of two, a
    // whole number of blocks, up to the module's largest block) at once:
    // from now on it keeps the input of the last response length, so that
    // the filters of either length can take up the history the other one
    // filtered. False, runs off, for another length or when memory is
    // short. Must not run beside process.
    bool enableRuns(int runLength);
    int runLength() const { return runLength_; }
    // Filters one run (runLength frames) as process filters its blocks, with
    // the responses in hand: the stage must take no new responses during the
    // run (a hand-over waits for the blocks of process). False as process
    // is, and without runs.
    bool processRun(MdlInterleavedBuffer* out, int outA, int outB, int outOffset, const MdlInterleavedBuffer* in,
                    int inA, int inB, int inOffset) const;

    // Clears the convolution history of the current mode's filters.
    void reset();

    int blockLength() const { return blockLength_; }
    int responseLength() const { return responseLength_; }
    bool crossCoupled() const { return crossCoupled_; }
    bool ready() const { return ready_; }
    // The module filters of either mode (null until first needed), for
    // handing over new responses in place with their impulseResponse.
    MdlCrossCoupledFIR_Filter* crossFilter() const { return cross_.get(); }
    MdlGeneralisedTwoChannelFIR_Filter* straightFilter() const { return straight_.get(); }

private:
    using Filter = QMsModuleObject<MdlGeneralisedTwoChannelFIR_Filter>;
    using CrossFilter = QMsModuleObject<MdlCrossCoupledFIR_Filter>;
    using Buffer = QMsModuleObject<MdlInterleavedBuffer>;
    // The responses the stage took last, as initialise or handOver got them,
    // in their one order (straight mode fills aToA and bToB only).
    enum Response { AToA = 0, BToA = 1, AToB = 2, BToB = 3 };
    struct Responses {
        const MdlInterleavedBuffer* buffer[4] = {};
        int frame[4] = {};
    };
    static Responses crossed(const MdlInterleavedBuffer* aToA, int frameAToA, const MdlInterleavedBuffer* bToA,
                             int frameBToA, const MdlInterleavedBuffer* aToB, int frameAToB,
                             const MdlInterleavedBuffer* bToB, int frameBToB)
    {
        return Responses{{aToA, bToA, aToB, bToB}, {frameAToA, frameBToA, frameAToB, frameBToB}};
    }
    static Responses straight(const MdlInterleavedBuffer* aToA, int frameAToA, const MdlInterleavedBuffer* bToB,
                              int frameBToB)
    {
        return Responses{{aToA, nullptr, nullptr, bToB}, {frameAToA, 0, 0, frameBToB}};
    }
    // One pass of the mode's filter, short (block length) or long (run
    // length), over its block; false when it is missing.
    bool filter(bool run, MdlInterleavedBuffer* out, int outA, int outB, int outOffset, const MdlInterleavedBuffer* in,
                int inA, int inB, int inOffset) const;
    // Keeps the newest input frames (runs only).
    void record(const MdlInterleavedBuffer* in, int inA, int inB, int inOffset, int frames) const;
    void clearHistory();
    // Clears the history of the mode's block filter; false when it is
    // missing.
    bool resetFilter() const;
    // Brings the filters of one length up to the input so far: cleared, then
    // fed the kept history, their output thrown away. The long filters take
    // the responses in hand first.
    bool catchUp(bool run) const;
    // Creates the filter of a mode when missing and initialises and resets
    // it with the responses; true when it took them for blocks of exactly
    // blockLength frames.
    static bool prepare(CrossFilter& filter, int blockLength, int responseLength, const Responses& r);
    static bool prepare(Filter& filter, int blockLength, int responseLength, const Responses& r);
    bool passThrough(MdlInterleavedBuffer* out, int outA, int outB, int outOffset, const MdlInterleavedBuffer* in,
                     int inA, int inB, int inOffset, int frames) const;

    // The lengths the filters of a mode were made for ({0, 0}: none yet).
    struct Size {
        int block = 0;
        int response = 0;
        bool operator==(const Size&) const = default;
    };

    int blockLength_ = 0;
    int responseLength_ = 0;
    Responses responses_;
    // Runs: their length, and whether the filters of each length missed
    // input the other ones filtered.
    int runLength_ = 0;
    // (Filtering state, as the module filters' own.)
    mutable bool blocksBehind_ = false;
    mutable bool runsBehind_ = true;
    // Ring of the last historyLength_ input frames (two channels), the
    // frames written so far, and a run's worth of room for a catch-up.
    Buffer history_;
    int historyLength_ = 0;
    mutable int64_t recorded_ = 0;
    Buffer catchUpIn_;
    Buffer catchUpOut_;
    mutable CrossFilter runCross_;
    mutable Filter runStraight_;
    Size crossSize_;
    Size straightSize_;
    bool crossCoupled_ = true;
    bool ready_ = false;
    CrossFilter cross_;
    Filter straight_;
};
