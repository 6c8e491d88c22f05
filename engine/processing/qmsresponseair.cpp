// "Air": random filters applied to a designed response set, and the
// alternative designs that modulate the magnitudes with the same random
// gains while designing.
#include "qmsimpulseresponses.h"

#include <cmath>
#include <initializer_list>
#include <memory>

#include "qmsair.h"
#include "qmsbingrid.h"
#include "qmsresponsedesign.h"

namespace {

// Copies responses of the plain set over the same responses of the room-EQ
// set.
void copyToRoomSet(MdlInterleavedBuffer* responses, int n, std::initializer_list<int> offsets)
{
    double* x = responses->writeBuffer(0);
    const int64_t stride = responses->alignment();
    for (int offset : offsets) {
        for (int i = 0; i < n; ++i)
            x[(int64_t{offset} + 4 * n + i) * stride] = x[(int64_t{offset} + i) * stride];
    }
}

// The four random sources of one air design, D1 .. D4, each seeded with the
// seed XOR its mask.
struct AirSources {
    AirSources(double air, int size, uint32_t seed)
    {
        for (int i = 0; i < QMsAmbianceDeviate::NumberOfSources; ++i)
            sources[i] = std::make_unique<QMsAmbianceDeviate>(air, size, seed ^ QMsAmbianceDeviate::SeedMasks[i]);
    }
    // Restarts the normal generator of source i (not its interpolator chain).
    void reseed(int i, uint32_t seed) { sources[i]->normal.seed(seed ^ QMsAmbianceDeviate::SeedMasks[i]); }

    std::unique_ptr<QMsAmbianceDeviate> sources[QMsAmbianceDeviate::NumberOfSources];
};

// Magnitude sections 0 .. 3 of a work buffer, N/2 + 1 bins each.
struct Sections {
    Sections(MdlInterleavedBuffer* buffer, int bins)
        : base(buffer->writeBuffer(0)), stride(buffer->alignment()), bins(bins)
    {
    }
    double& at(int section, int k) const { return base[(int64_t{section} * bins + k) * stride]; }

    double* base;
    int64_t stride;
    int bins;
};

} // namespace

// The offsets in createFilter's order, aToA, bToB, bToA, aToB; from here on
// each is used by its name.
bool QMsCrosscoupledImpulseResponses::addAir(MdlInterleavedBuffer* responses, int offsetAToA, int offsetBToB,
                                             int offsetBToA, int offsetAToB, MdlInterleavedBuffer* magnitudes,
                                             MdlInterleavedBuffer* work, double samplingFrequency, double air,
                                             bool roomSet, const uint32_t& seed) const
{
    const int n = length;
    if (!responses || n < 2)
        return false;
    const int sets = roomSet ? 2 : 1;
    for (int offset : {offsetAToA, offsetBToA, offsetAToB, offsetBToB}) {
        if (!QMsHoldsFrames(responses, offset, int64_t{n} + 4 * int64_t{n}))
            return false;
    }

    if (magnitudes && work && air > 0.0) {
        auto fir = QMsCreateModuleObject<MdlTwoChannelFIR_Filter>(MdlTwoChannelFIR_FilterClassId);
        const int size = QMsAmbianceDeviate::binsPerDeviate(n, samplingFrequency);
        QMsBinGrid grid;
        if (!fir || size < 0 || !grid.initialise(samplingFrequency, n) ||
            !QMsHoldsFrames(magnitudes, 0, 2 * int64_t{grid.bins()}))
            return false;
        AirSources air4(air, size, seed);
        const Sections sections(magnitudes, grid.bins());
        QMsResponsePairDesigner designer(work, magnitudes, n, true);
        QMsCreateMinimumPhaseFilter minimum;

        // Two random minimum-phase filters into work channels 0 and 1 from
        // sources first and first + 1.
        auto randomFilters = [&](int first) {
            OsiCubicSplineContext c1, c2;
            for (int k = 0; k < grid.bins(); ++k) {
                const double f = grid.frequency(k);
                sections.at(0, k) = air4.sources[first]->gain(f, c1);
                sections.at(1, k) = air4.sources[first + 1]->gain(f, c2);
            }
            return minimum.create(work, 0, 0, work, 1, 0, magnitudes, designer.section(0), magnitudes,
                                  designer.section(1), n, OsiOppStore, n);
        };
        // The same convolution on the plain set and, with roomSet, the
        // room-EQ set; the FIR filter is initialised by the first only.
        bool first = true;
        auto convolveSets = [&](int responseA, int responseB, int destinationA, int destinationB,
                                OsiOppMode mode) {
            for (int set = 0; set < sets; ++set) {
                const int shift = set * 4 * n;
                if (!convolve(fir.get(), first, responses, responseA + shift, responseB + shift,
                              destinationA + shift, destinationB + shift, work, mode))
                    return false;
                first = false;
            }
            return true;
        };

        // Stage 1: every response feeding output A through a1, every one
        // feeding output B through a2.
        if (!randomFilters(0) || !convolveSets(offsetAToA, offsetBToB, offsetAToA, offsetBToB, OsiOppStore) ||
            !convolveSets(offsetBToA, offsetAToB, offsetBToA, offsetAToB, OsiOppStore))
            return false;
        // Stage 2: c = a3 - delta and d = a4 - delta mix a random share of
        // each input's path into the other's and back (two lifting steps).
        if (!randomFilters(2))
            return false;
        work->writeBuffer(0)[0] -= 1.0;
        work->writeBuffer(1)[0] -= 1.0;
        if (!convolveSets(offsetBToA, offsetAToB, offsetAToA, offsetBToB, OsiOppAdd) ||
            !convolveSets(offsetAToA, offsetBToB, offsetBToA, offsetAToB, OsiOppSubtract))
            return false;
    }
    if (!roomSet)
        copyToRoomSet(responses, n, {offsetAToA, offsetBToA, offsetAToB, offsetBToB});
    return true;
}

bool QMsCrosscoupledImpulseResponses::convolve(MdlTwoChannelFIR_Filter* fir, bool initialise,
                                               MdlInterleavedBuffer* responses, int responseA, int responseB,
                                               int destinationA, int destinationB, MdlInterleavedBuffer* work,
                                               OsiOppMode mode) const
{
    const int n = length;
    if (!fir || !responses || !work || n < 1 || work->channels() < 2 ||
        !QMsHoldsFrames(work, 0, 2 * int64_t{n}) || !QMsHoldsFrames(responses, destinationA, n) ||
        !QMsHoldsFrames(responses, destinationB, n))
        return false;
    if (initialise) {
        if (!fir->initialise(n, n, responses, responseA, responses, responseB))
            return false;
    } else {
        fir->reset();
        if (!fir->impulseResponse(n, responses, responseA, responses, responseB))
            return false;
    }
    // One block from zero history: the first N samples of each convolution.
    if (!fir->process(work, 0, 1, n, work, 0, 1, 0, false))
        return false;
    double* x = responses->writeBuffer(0);
    const int64_t stride = responses->alignment();
    const int64_t workStride = work->alignment();
    const double* c0 = work->readBuffer(0) + int64_t{n} * workStride;
    const double* c1 = work->readBuffer(1) + int64_t{n} * workStride;
    for (int i = 0; i < n; ++i) {
        QMsCombine(x[(int64_t{destinationA} + i) * stride], c0[i * workStride], mode);
        QMsCombine(x[(int64_t{destinationB} + i) * stride], c1[i * workStride], mode);
    }
    return true;
}

namespace {

// One random gain per source and bin, drawn in the order the sources are
// listed; each source sweeps the bins with a context of its own.
struct Draws {
    explicit Draws(AirSources& sources) : sources(sources) {}
    double operator()(int i, double f) { return sources.sources[i]->gain(f, contexts[i]); }

    AirSources& sources;
    OsiCubicSplineContext contexts[QMsAmbianceDeviate::NumberOfSources];
};

// What the through and cross designs share: the grid, the curve gains, the
// four sources and the passes that fill sections 0 and 1 bin by bin and
// design them (with a room curve also sections 2 and 3 = 0 and 1 times the
// room gain, into the offsets + 4N).
class ModulatedDesign {
public:
    ModulatedDesign(MdlInterleavedBuffer* responses, MdlInterleavedBuffer* magnitudes, int n, bool minimumPhase,
                    bool room)
        : responses_(responses), magnitudes_(magnitudes), n_(n), room_(room),
          designer_(responses, magnitudes, n, minimumPhase)
    {
    }

    bool prepare(double samplingFrequency, double gain, double air, uint32_t seed, int offset1, int offset2,
                 const OsiCubicSplineInterpolator* a, const OsiCubicSplineInterpolator* b,
                 const OsiCubicSplineInterpolator* mid, const OsiCubicSplineInterpolator* side,
                 const OsiCubicSplineInterpolator* room)
    {
        offset1_ = offset1;
        offset2_ = offset2;
        h = 0.5 * std::exp(gain * QMsDbToLog);
        const int size = QMsAmbianceDeviate::binsPerDeviate(n_, samplingFrequency);
        if (size < 0 || !grid.initialise(samplingFrequency, n_) ||
            !QMsHoldsFrames(magnitudes_, 0, 4 * int64_t{grid.bins()}) ||
            !QMsHoldsFrames(responses_, offset1, 5 * int64_t{n_}) ||
            !QMsHoldsFrames(responses_, offset2, 5 * int64_t{n_}) || !curves.sample(grid, a, b, mid, side, room))
            return false;
        cA = curves.of(QMsCurveGains::A);
        cB = curves.of(QMsCurveGains::B);
        m = curves.of(QMsCurveGains::Mid);
        s = curves.of(QMsCurveGains::Side);
        r = curves.of(QMsCurveGains::Room);
        sources = std::make_unique<AirSources>(air, size, seed);
        return true;
    }

    // fill(k, f, section0, section1) for every bin, then the designs.
    template <class Fill>
    bool pass(Fill fill, OsiOppMode mode)
    {
        const Sections sections(magnitudes_, grid.bins());
        for (int k = 0; k < grid.bins(); ++k) {
            double s0 = 0.0, s1 = 0.0;
            fill(k, grid.frequency(k), s0, s1);
            sections.at(0, k) = s0;
            sections.at(1, k) = s1;
            sections.at(2, k) = s0 * r[k];
            sections.at(3, k) = s1 * r[k];
        }
        return designer_.design(0, offset1_, offset2_, mode) &&
               (!room_ || designer_.design(2, offset1_ + 4 * n_, offset2_ + 4 * n_, mode));
    }

    // A pass without random gains: h c0 middle and h c1 middle.
    bool curvePass(const double* c0, const double* c1, const double* middle, OsiOppMode mode)
    {
        return pass(
            [&](int k, double, double& s0, double& s1) {
                s0 = h * c0[k] * middle[k];
                s1 = h * c1[k] * middle[k];
            },
            mode);
    }

    // Restarts the normal generators of sources first and first + 1 (not
    // their chains), so that the next pass draws their gains again.
    void restart(int first, uint32_t seed)
    {
        sources->reseed(first, seed);
        sources->reseed(first + 1, seed);
    }

    // Without a room curve the room-EQ set takes the plain set's two
    // responses; the seed continues from the first source's generator.
    void finish(uint32_t& seed)
    {
        if (!room_)
            copyToRoomSet(responses_, n_, {offset1_, offset2_});
        seed = sources->sources[0]->normal.seed();
    }

    QMsBinGrid grid;
    QMsCurveGains curves;
    // Gains of the channel curves, mid, side and room at each bin.
    const double* cA = nullptr;
    const double* cB = nullptr;
    const double* m = nullptr;
    const double* s = nullptr;
    const double* r = nullptr;
    std::unique_ptr<AirSources> sources;
    double h = 0.0;

private:
    MdlInterleavedBuffer* responses_;
    MdlInterleavedBuffer* magnitudes_;
    int n_;
    bool room_;
    int offset1_ = 0;
    int offset2_ = 0;
    QMsResponsePairDesigner designer_;
};

// Both modulated designs: nothing at all (the seed included) without a
// buffer or a channel curve; the shared set-up, then the design's own
// passes; once they all worked, the room-EQ set and the seed as finish
// leaves them.
template <class Passes>
bool designModulated(int n, MdlInterleavedBuffer* responses, int offset1, int offset2,
                     MdlInterleavedBuffer* magnitudes, double samplingFrequency, double gain, bool minimumPhase,
                     double air, uint32_t& seed, const OsiCubicSplineInterpolator* curveA,
                     const OsiCubicSplineInterpolator* curveB, const OsiCubicSplineInterpolator* mid,
                     const OsiCubicSplineInterpolator* side, const OsiCubicSplineInterpolator* room, Passes passes)
{
    if (!responses || !magnitudes || !curveA || !curveB)
        return false;
    ModulatedDesign design(responses, magnitudes, n, minimumPhase, room != nullptr);
    if (!design.prepare(samplingFrequency, gain, air, seed, offset1, offset2, curveA, curveB, mid, side, room) ||
        !passes(design))
        return false;
    design.finish(seed);
    return true;
}

} // namespace

bool QMsCrosscoupledImpulseResponses::createThroughFilter(
    MdlInterleavedBuffer* responses, int offset1, int offset2, MdlInterleavedBuffer* magnitudes,
    double samplingFrequency, double gain, bool minimumPhase, double air, uint32_t& seed,
    const OsiCubicSplineInterpolator* curveA, const OsiCubicSplineInterpolator* curveB,
    const OsiCubicSplineInterpolator* mid, const OsiCubicSplineInterpolator* side,
    const OsiCubicSplineInterpolator* room) const
{
    auto passes = [&](ModulatedDesign& d) {
        Draws pass3(*d.sources);
        const bool curvePassesAndPass3 =
            d.curvePass(d.cA, d.cB, d.m, OsiOppStore) && d.curvePass(d.cA, d.cB, d.s, OsiOppSubtract) &&
            d.pass(
                [&](int k, double f, double& s0, double& s1) {
                    const double g1 = pass3(0, f), g2 = pass3(1, f), g3 = pass3(2, f), g4 = pass3(3, f);
                    s0 = d.h * d.cA[k] * (g1 * d.m[k] + (g1 + g3) * d.s[k]);
                    s1 = d.h * d.cB[k] * (g2 * d.m[k] + (g2 + g4) * d.s[k]);
                },
                OsiOppAdd);
        if (!curvePassesAndPass3)
            return false;
        // Pass 3's gains of D3 and D4 again (without a chain bin by bin),
        // each bin with its own mid gain.
        d.restart(2, seed);
        Draws pass4(*d.sources);
        return d.pass(
            [&](int k, double f, double& s0, double& s1) {
                const double g3 = pass4(2, f), g4 = pass4(3, f);
                s0 = d.h * d.cA[k] * g3 * d.m[k];
                s1 = d.h * d.cB[k] * g4 * d.m[k];
            },
            OsiOppSubtract);
    };
    return designModulated(length, responses, offset1, offset2, magnitudes, samplingFrequency, gain, minimumPhase,
                           air, seed, curveA, curveB, mid, side, room, passes);
}

bool QMsCrosscoupledImpulseResponses::createCrossFilter(
    MdlInterleavedBuffer* responses, int offset1, int offset2, MdlInterleavedBuffer* magnitudes,
    double samplingFrequency, double gain, bool minimumPhase, double air, uint32_t& seed,
    const OsiCubicSplineInterpolator* curveA, const OsiCubicSplineInterpolator* curveB,
    const OsiCubicSplineInterpolator* mid, const OsiCubicSplineInterpolator* side,
    const OsiCubicSplineInterpolator* room) const
{
    auto passes = [&](ModulatedDesign& d) {
        Draws pass1(*d.sources);
        const bool pass1Done = d.pass(
            [&](int k, double f, double& s0, double& s1) {
                const double g1 = pass1(0, f), g2 = pass1(1, f);
                s0 = d.h * d.cB[k] * g1 * d.m[k];
                s1 = d.h * d.cA[k] * g2 * d.m[k];
            },
            OsiOppStore);
        if (!pass1Done)
            return false;
        // Pass 1's gains of D1 and D2 again (without a chain bin by bin).
        d.restart(0, seed);
        Draws pass2(*d.sources);
        return d.pass(
                   [&](int k, double f, double& s0, double& s1) {
                       const double g1 = pass2(0, f), g2 = pass2(1, f), g3 = pass2(2, f), g4 = pass2(3, f);
                       s0 = d.h * d.cB[k] * (g3 * (d.m[k] + d.s[k]) + g1 * d.s[k]);
                       s1 = d.h * d.cA[k] * (g4 * (d.m[k] + d.s[k]) + g2 * d.s[k]);
                   },
                   OsiOppSubtract) &&
               d.curvePass(d.cB, d.cA, d.m, OsiOppAdd) && d.curvePass(d.cB, d.cA, d.s, OsiOppAdd);
    };
    return designModulated(length, responses, offset1, offset2, magnitudes, samplingFrequency, gain, minimumPhase,
                           air, seed, curveA, curveB, mid, side, room, passes);
}
