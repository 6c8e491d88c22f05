// The per-block processing chain of one audio stream under a process design:
// for every filter of the design's channel plan, solo selection and DC
// blocking of its two input channels, the cross-coupled filter stage, and
// the two-band limiter with the design's gain envelopes, the gain and the
// volume. Holds the user settings the playback and render services set and
// the meters they report. Blocks are the design's time steps (frames);
// gains in dB; meters are squares of linear sample values, per block.
#pragma once

#include <vector>

#include "corefcount.h"
#include "mdldsp.h"
#include "qmsfilters.h"
#include "qmsmoduleobject.h"

class QMsCrosscoupledFilter;
class QMsExtremeLimiter;
class QMsProcessDesign;

// Solo mode: 0 stereo, 1 left, 2 right, 3 mid, 4 side; any other value acts
// as stereo.
using QMsProcessorSolo = int;
enum : QMsProcessorSolo {
    QMsSoloStereo = 0,
    QMsSoloLeft = 1,
    QMsSoloRight = 2,
    QMsSoloMid = 3,
    QMsSoloSide = 4,
};

class QMsProcessor : public OsiReferenceCount {
public:
    // Output channels 0 .. MeterChannels - 1 have meters; others have none.
    static constexpr int MeterChannels = 8;
    // DC blockers cut below this (Hz).
    static constexpr double DC_BlockingFrequency = 5.0;
    static constexpr double MinimumVolume = -100.0;   // dB
    static constexpr double MaximumVolume = 0.0;
    static constexpr double MinimumGain = -20.0;      // dB
    static constexpr double MaximumGain = 20.0;

    // Default settings, no design.
    QMsProcessor() = default;
    QMsProcessor(const QMsProcessor&) = delete;
    QMsProcessor& operator=(const QMsProcessor&) = delete;
    ~QMsProcessor() override;

    // Prepares one stage (passing audio through until the design loads
    // responses into it) and one two-band limiter per filter of the design's
    // plan, for blocks of `block` frames and dither of `bits` bits; takes a
    // reference on the design and sets changed. False, the processor
    // released, without a design, for a block below 1 frame, a plan whose
    // filters lack channels, or a limiter that cannot be set up. The
    // settings stay as they were.
    bool initialise(QMsProcessDesign* design, int block, int bits);

    // One block of the given time step from `in` at inOffset into `out` at
    // outOffset (frames): asks the design for the step's responses, then
    // runs every filter. The input block is changed in place by the solo
    // selection and DC blocking. False, no buffer touched, when not
    // initialised, without either buffer, or when a buffer lacks the plan's
    // channels or the block's frames. Only computes.
    bool process(int step, MdlInterleavedBuffer* out, int outOffset, MdlInterleavedBuffer* in, int inOffset);

    // Render only: lets every stage filter runs of runLength frames at once
    // (a power of two, a whole number of blocks; see processRun). False,
    // runs off, when a stage cannot. Must come before the first block.
    bool enableRuns(int runLength);
    int runLength() const { return runLength_; }
    // The blocks of steps[0 .. blocks - 1] one after the other, from frame 0
    // of `in` into frame 0 of `out`: what as many calls of process give, to
    // rounding. A whole run whose steps all lie in the design's segment in
    // hand (no block of it takes new responses) is filtered at once through
    // the stages' run-length filters; any other goes block by block.
    bool processRun(const int* steps, int blocks, MdlInterleavedBuffer* out, MdlInterleavedBuffer* in);

    // Solo selection and DC blocking of channels a and b of the buffer in
    // place, from offset to the buffer's end, through the first filter's DC
    // blockers. Both channels are read before either is written, so a and b
    // may be one channel.
    void preProcess(MdlInterleavedBuffer* buffer, int a, int b, int offset);
    // In side solo, negates channel b from offset to the buffer's end.
    void postProcess(MdlInterleavedBuffer* buffer, int a, int b, int offset) const;
    // Asks the design for the responses of the step with the processor's
    // stages and switches; with wait a segment not yet in hand is read at
    // once, waiting for the design file's lock (not while audio plays).
    void syncFilter(int step, bool wait);

    // Clamp to MinimumVolume .. MaximumVolume (MinimumGain .. MaximumGain)
    // and store; true when the stored value changed.
    bool volume(double dB);
    bool gain(double dB);
    // Sets the switches; a change of the equaliser, air or room-EQ switch
    // sets changed, so that the design loads the other responses. True when
    // any switch changed.
    bool switches(bool equaliserOn, bool airOn, bool roomEQOn, bool compressorOn);

    // Clears the history of every stage, limiter and input DC blocker.
    void reset();
    // Releases stages, limiters and the design; block length and filter
    // count 0. Settings stay.
    void release();
    // The chain's latency (frames): the limiter's 2L - 2, plus half the
    // response length for a linear-phase design; 0 when not initialised.
    int delayLength() const;

    QMsProcessDesign* design() const { return design_; }
    int blockLength() const { return blockLength_; }
    int filterCount() const { return filterCount_; }
    QMsCrosscoupledFilter* stage(int filter) const;
    // The array of stages the design loads responses into (may swap in a
    // stage it prepared for another mode).
    QMsCrosscoupledFilter** stages() { return stages_.empty() ? nullptr : stages_.data(); }

    // Settings, written by the services on the thread that runs process; a
    // changed equaliser, air or room-EQ switch must also set changed.
    bool changed = true;
    bool equaliser = true;
    bool air = true;
    bool roomEQ = false;
    bool compressor = false;
    QMsProcessorSolo solo = QMsSoloStereo;

    // The smallest limiter level of the last block (1.0: no limiting).
    double level = 1.0;
    // Per output channel, of the last block.
    double inputMeanSquare[MeterChannels] = {};
    double outputMeanSquare[MeterChannels] = {};
    double inputPeakSquare[MeterChannels] = {};
    double outputPeakSquare[MeterChannels] = {};

    double volumeDb() const { return volume_; }
    double gainDb() const { return gain_; }

private:
    // Where one filter reads and writes.
    struct Channels {
        int inA = -1, inB = -1;
        int outA = -1, outB = -1;
        // Both sides write one channel: the stage runs into the scratch
        // buffer and side A alone goes to the channel, so that it is not
        // summed twice.
        bool oneChannel = false;
    };
    struct Blockers {
        QMsAC_Coupling a;
        QMsAC_Coupling b;
    };

    // The filter's output channels for this output buffer (a mono input's
    // channels beyond the buffer fall back to its last channel).
    Channels outputsFor(const Channels& plan, const MdlInterleavedBuffer* out,
                        const MdlInterleavedBuffer* in) const;
    bool fits(const MdlInterleavedBuffer* out, int outOffset, const MdlInterleavedBuffer* in, int inOffset,
              int frames) const;
    void preProcess(Blockers& blockers, MdlInterleavedBuffer* buffer, int a, int b, int offset, int frames) const;
    // One frame of preProcess: x and y blocked, or mixed, as the solo says.
    [[gnu::always_inline]] static inline void blockFrame(QMsProcessorSolo solo, Blockers& local, double* x, double* y);
    // Two frames of preProcess at once, the second `stride` samples after
    // the first.
    [[gnu::always_inline]] static inline void blockTwoFrames(QMsProcessorSolo solo, Blockers& local, double* x,
                                                             double* y, int64_t stride);
    // Where a frame's blocked values a (and b) go, as the solo says.
    [[gnu::always_inline]] static inline void place(QMsProcessorSolo solo, double a, double b, double* x, double* y);
    bool runFilter(int filter, int step, MdlInterleavedBuffer* out, int outOffset, MdlInterleavedBuffer* in,
                   int inOffset);
    // A run's blocks can be filtered at once.
    bool runsAtOnce(const int* steps, int blocks, const MdlInterleavedBuffer* out,
                    const MdlInterleavedBuffer* in) const;
    // A filter's solo selection, DC blocking and stage over one block (run
    // false) or one run, into the output's channels or, for a one-channel
    // filter, the scratch buffer from frame 0.
    bool filterFrames(int filter, const Channels& c, MdlInterleavedBuffer* out, int outOffset,
                      MdlInterleavedBuffer* in, int inOffset, bool run);
    // A filter's limiter over the block at outOffset (at scratchOffset of
    // the scratch buffer for a one-channel filter) and its meters; its
    // level lowers blockLevel.
    bool limitBlock(int filter, const Channels& c, int step, MdlInterleavedBuffer* out, int outOffset,
                    int scratchOffset, double& blockLevel);
    static void negate(MdlInterleavedBuffer* buffer, int channel, int offset, int frames);
    static void copy(MdlInterleavedBuffer* out, int outChannel, int outOffset, const MdlInterleavedBuffer* in,
                     int inChannel, int inOffset, int frames);
    void meter(int channel, double inPeak, double inMean, double outPeak, double outMean);

    std::vector<Blockers> blockers_;                // one pair per filter
    std::vector<QMsCrosscoupledFilter*> stages_;    // owned references
    std::vector<QMsExtremeLimiter*> limiters_;      // owned references
    std::vector<Channels> channels_;
    QMsModuleObject<MdlInterleavedBuffer> scratch_;   // 2 x block (or run), for one-channel filters
    QMsProcessDesign* design_ = nullptr;            // counted reference
    int blockLength_ = 0;
    int runLength_ = 0;
    int filterCount_ = 0;
    double volume_ = 0.0;
    double gain_ = 0.0;
};
