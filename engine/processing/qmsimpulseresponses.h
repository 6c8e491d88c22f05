// The impulse responses that realise one filter of a process design on a
// pair of channels A and B for one time segment and one combination of the
// EQ and air switches: two sets (plain and room-EQ) of four FIR responses
// aToA, bToA, aToB and bToB (channel to channel), designed from spectral
// curves (gain in dB over the natural logarithm of frequency in Hz), stored
// as the record "QMsCrosscoupledImpulseResponses" version 1 and loaded into a
// real-time cross-coupled filter stage.
#pragma once

#include <cstdint>

#include "corefcount.h"
#include "mdldsp.h"
#include "qmsfilterdesign.h"

class OsiCubicSplineInterpolator;
class OsiStructuredFile;
class QMaSpectrumRecord;
class QMsCrosscoupledFilter;

// Response buffer: one channel of 8N doubles; response k of set s starts at
// frame (4s + k) * N, k = 0 aToA, 1 bToB, 2 aToB, 3 bToA (the record's
// order); set 0 plain, set 1 room-EQ.
class QMsCrosscoupledImpulseResponses : public OsiReferenceCount {
public:
    // The response length of every design of a process design file (samples).
    static constexpr int32_t DesignLength = 8192;
    // Longest response the module's FIR filters and transforms take.
    static constexpr int32_t MaximumLength = 65536;
    // Response offsets within a set, in units of N, in the record's order.
    enum Response : int32_t { ResponseAToA = 0, ResponseBToB = 1, ResponseAToB = 2, ResponseBToA = 3 };

    // Empty: no responses, not cross-coupled, length 0.
    QMsCrosscoupledImpulseResponses() = default;
    // Also empty: responses are never shared or copied between sets.
    QMsCrosscoupledImpulseResponses(const QMsCrosscoupledImpulseResponses&);
    QMsCrosscoupledImpulseResponses& operator=(const QMsCrosscoupledImpulseResponses&) = delete;
    ~QMsCrosscoupledImpulseResponses() override;

    // Designs both sets with N = the smallest power of two not below length
    // (2 .. MaximumLength). curveA and curveB are the channels' EQ curves,
    // mid and side those of the mid and side signals (both or neither), room
    // the room-EQ curve (may be null); gain in dB; air the air amount (0 =
    // none, up to 100); seed the air's random seed (read only). Any failed
    // step leaves the set without responses and answers false, so that no
    // partial design can reach a file or a filter.
    bool initialise(int length, const QMaSpectrumRecord* room, const QMaSpectrumRecord* curveA,
                    const QMaSpectrumRecord* curveB, const QMaSpectrumRecord* mid, const QMaSpectrumRecord* side,
                    uint32_t& seed, double gain, double air, bool minimumPhase);

    // Loads set 1 (roomSet) or set 0 into a stage whose blocks are `block`
    // frames. A stage initialised in the same mode and for the same response
    // length gets the responses handed over in place while it runs; any
    // other stage is initialised anew (which the caller must keep apart from
    // the stage's process calls). False for a null stage or a set without
    // responses, and when the stage refuses the responses.
    bool initialiseFilter(QMsCrosscoupledFilter* filter, int block, bool roomSet) const;

    // The cross responses of a set: buffer and frame offset; a null buffer
    // and offset 0 when the set is not cross-coupled.
    // AB is the response from A to B (aToB), BA the one from B to A (bToA).
    void impulseResponseAB(const MdlInterleavedBuffer*& buffer, int& offset, bool roomSet) const;
    void impulseResponseBA(const MdlInterleavedBuffer*& buffer, int& offset, bool roomSet) const;

    // Multiplies every sample of both sets.
    void scale(double factor);

    // The plain set as comma-separated text columns, a header line and one
    // line per sample; false without responses or when the file cannot be
    // opened.
    bool dump(const char* path) const;

    // Record body: crossCoupled (bool), N (long, 32-bit), 8N doubles in frame
    // order. write is false without responses or on a stream error.
    bool write(OsiStructuredFile& file) const;
    // Reads a record whose N is a power of two equal to designLength; any
    // other record, or a stream error, answers false with the set unchanged
    // (another class's record leaves the file at its start; a refused or
    // failed record of this class is skipped).
    bool read(OsiStructuredFile& file, int32_t designLength = DesignLength);
    // Steps over one record that read would accept, reading its flag and N
    // only, so that a design file's records can be checked without loading
    // them; false (the file then stands at the record's start or in it) for
    // a record that is missing, cut short or of another length.
    static bool skip(OsiStructuredFile& file, int32_t designLength = DesignLength);

    // Samples the four responses of the set's length at their offsets in the
    // response buffer (with a room curve also at the offsets + 4N) from the
    // curves (mid, side and room may be null: 0 dB). The offsets come in
    // the order aToA, bToB, bToA, aToB (the two through responses, then the
    // cross response into A and the one into B), the order every caller
    // writes. work holds four magnitude sections of N/2 + 1 bins (2N + 4
    // frames). False, and the responses not all designed, on a rate without
    // a bin above 10 Hz, a buffer too short or a failed design.
    bool createFilter(MdlInterleavedBuffer* responses, int offsetAToA, int offsetBToB, int offsetBToA,
                      int offsetAToB, MdlInterleavedBuffer* work, double samplingFrequency, double gain,
                      bool minimumPhase, const OsiCubicSplineInterpolator* curveA,
                      const OsiCubicSplineInterpolator* curveB, const OsiCubicSplineInterpolator* mid,
                      const OsiCubicSplineInterpolator* side, const OsiCubicSplineInterpolator* room) const;

    // Passes every response of a designed set through random filters whose
    // gains wander around 0 dB (air > 0), then copies the plain set over the
    // room-EQ set unless roomSet. The offsets come in createFilter's order:
    // aToA, bToB, bToA, aToB. magnitudes: one channel of 2N + 4 frames;
    // work: two channels of 2N frames. False when the air cannot be made (no
    // FIR filter, a failed design or convolution, a rate below 10 Hz).
    bool addAir(MdlInterleavedBuffer* responses, int offsetAToA, int offsetBToB, int offsetBToA, int offsetAToB,
                MdlInterleavedBuffer* magnitudes, MdlInterleavedBuffer* work, double samplingFrequency, double air,
                bool roomSet, const uint32_t& seed) const;

    // Convolves work channels 0 and 1 (frames 0 .. N - 1) with the responses
    // at responseA and responseB and combines the first N samples of each
    // result into the responses at destinationA and destinationB.
    bool convolve(MdlTwoChannelFIR_Filter* fir, bool initialise, MdlInterleavedBuffer* responses, int responseA,
                  int responseB, int destinationA, int destinationB, MdlInterleavedBuffer* work,
                  OsiOppMode mode) const;

    // Another way to design a cross-coupled set with air: the random gains
    // modulate the magnitudes while the through (aToA, bToB at offset1,
    // offset2) or the cross (bToA, aToB) responses are designed. Both
    // advance seed to the state of the first source's normal generator.
    bool createThroughFilter(MdlInterleavedBuffer* responses, int offset1, int offset2,
                             MdlInterleavedBuffer* magnitudes, double samplingFrequency, double gain,
                             bool minimumPhase, double air, uint32_t& seed, const OsiCubicSplineInterpolator* curveA,
                             const OsiCubicSplineInterpolator* curveB, const OsiCubicSplineInterpolator* mid,
                             const OsiCubicSplineInterpolator* side, const OsiCubicSplineInterpolator* room) const;
    bool createCrossFilter(MdlInterleavedBuffer* responses, int offset1, int offset2,
                           MdlInterleavedBuffer* magnitudes, double samplingFrequency, double gain,
                           bool minimumPhase, double air, uint32_t& seed, const OsiCubicSplineInterpolator* curveA,
                           const OsiCubicSplineInterpolator* curveB, const OsiCubicSplineInterpolator* mid,
                           const OsiCubicSplineInterpolator* side, const OsiCubicSplineInterpolator* room) const;

    const MdlInterleavedBuffer* responseBuffer() const { return responses; }
    // Frame of response k of a set.
    int offset(Response k, bool roomSet) const { return ((roomSet ? 4 : 0) + k) * length; }

    MdlInterleavedBuffer* responses = nullptr;   // owned
    bool crossCoupled = false;
    int32_t length = 0;   // N, samples per response

private:
    void releaseResponses();
};

// The record as the typed stream holds it in native sizes: a one-byte flag,
// a 32-bit length and 8N doubles.
static_assert(sizeof(bool) == 1, "crossCoupled is stored as one byte");
static_assert(sizeof(int32_t) == 4, "N is stored as a 32-bit long");
static_assert(sizeof(double) == 8, "samples are stored as 8-byte doubles");
