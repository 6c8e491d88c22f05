// The vector helpers of the limiter's frame loops.
//
// What they compute, value by value (x a sample, linear):
//   peak of a frame        p = max(|A|, |B|)
//   envelope stage         q = max(threshold, p);
//                          envelope = (envelope - q) * attack + q                   when q > envelope,
//                          envelope = (envelope - threshold) * release + threshold  otherwise
//   smoother step          velocity = (velocity * b + (x - position) * a) * c;
//                          position = position + T * velocity    (QMsBiquad::step)
//   meters                 peak square = max(peak square, x * x); sum of squares += x * x
//
// The loops put such values side by side in the lanes of one vector: A and
// B of a frame, stage 1 beside stage 2, or the low band beside the high
// band. Each lane goes through exactly the arithmetic above, with the same
// comparisons in the same order, so that the results do not depend on the
// width of the vectors the processor has. Everything here is inlined into
// the limiter's units (qmslimiter*.cpp), which are all built without fused
// multiply-adds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qmsbiquad.h"
#include "qmslimiter.h"

namespace qmslimiter {

// A and B of one frame (or two stages' values) side by side.
using Pair = QMsFourTimesOversampler::Pair;
// Four doubles side by side: one frame of both band limiters, the bands'
// stages 1 and 2, or the inter-sample peaks of four frames.
using Double4 = double __attribute__((vector_size(32)));

// Eight doubles: four frames, A and B of each interleaved (the inter-sample
// peak estimate), or eight dither values. Passed or returned by value, a
// vector this wide (or a Double4) would change the calling convention
// between the versions built with and without AVX-512 (or AVX): the helpers
// that take or give one are always inlined, so that no call ever passes one.
using Double8 = double __attribute__((vector_size(64)));

template <class Vector>
[[gnu::always_inline]] inline Vector load(const double* p)
{
    Vector v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline Pair loadPair(const double* p)
{
    return load<Pair>(p);
}

// The integers of a vector's width, for work on the bits of its values.
template <class Vector>
struct BitsOf;
template <>
struct BitsOf<Pair> {
    using Type = int64_t __attribute__((vector_size(16)));
};
template <>
struct BitsOf<Double4> {
    using Type = int64_t __attribute__((vector_size(32)));
};
template <>
struct BitsOf<Double8> {
    using Type = int64_t __attribute__((vector_size(64)));
};

// Magnitudes, by clearing the sign bits, in place (a 64-byte vector passed
// or returned by value would change the calling convention, see Double8).
template <class Vector>
[[gnu::always_inline]] inline void clearSigns(Vector& v)
{
    typename BitsOf<Vector>::Type bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= INT64_MAX;
    std::memcpy(&v, &bits, sizeof v);
}

inline double largestMagnitude(double a, double b)
{
    return std::max(std::fabs(a), std::fabs(b));
}

// The envelope stage, lane by lane: it attacks towards a peak above it and
// otherwise releases towards its threshold; peaks below the threshold
// count as the threshold. Both ways are computed and one is chosen, which
// a noisy signal's unpredictable comparisons make cheaper than a branch.
template <class Lanes>
[[gnu::always_inline]] inline void follow(Lanes& envelope, const Lanes& peak, const Lanes& threshold,
                                          const Lanes& attack, const Lanes& release)
{
    const Lanes q = threshold < peak ? peak : threshold;
    const Lanes attacked = (envelope - q) * attack + q;
    const Lanes released = (envelope - threshold) * release + threshold;
    envelope = q > envelope ? attacked : released;
}

// Block maxima and sums of the squares of one frame, both channels side by
// side.
inline void meter(Pair frame, Pair& peak, Pair& sum)
{
    const Pair square = frame * frame;
    peak = peak < square ? square : peak;
    sum += square;
}

// The state and coefficients of several QMsBiquads side by side, one a
// lane, in locals that stay in registers, each lane stepped with the
// smoother's own arithmetic.
template <class Lanes>
struct SmootherSteps {
    // The smoothers in lane order.
    template <class... Smoothers>
    explicit SmootherSteps(const Smoothers&... s)
        : position{s.position...}, velocity{s.velocity...}, a{s.a...}, b{s.b...}, c{s.c...}, T{s.T...}
    {
        static_assert(sizeof(Lanes) == sizeof...(Smoothers) * sizeof(double), "one smoother a lane");
    }

    [[gnu::always_inline]] Lanes step(const Lanes& x)
    {
        velocity = (velocity * b + (x - position) * a) * c;
        position += T * velocity;
        return position;
    }

    // Hands lane `lane`'s state back to its smoother.
    void save(QMsBiquad& smoother, int lane) const
    {
        smoother.outputCopy = smoother.position = position[lane];
        smoother.velocityCopy = smoother.velocity = velocity[lane];
    }

    Lanes position, velocity;
    Lanes a, b, c, T;
};

// The new values of one stage's lanes into `state`, the other lanes kept.
// Stage 1 holds the lower half of the lanes, stage 2 the upper half: of a
// Pair, lane 0 and lane 1; of four lanes (both bands), lanes 0-1 and 2-3.
template <bool First>
[[gnu::always_inline]] inline void keepLanes(Double4& state, const Double4& updated)
{
    state = First ? __builtin_shufflevector(updated, state, 0, 1, 6, 7)
                  : __builtin_shufflevector(updated, state, 4, 5, 2, 3);
}

template <bool First>
[[gnu::always_inline]] inline void keepLanes(Pair& state, const Pair& updated)
{
    state = First ? __builtin_shufflevector(updated, state, 0, 3) : __builtin_shufflevector(updated, state, 2, 1);
}

// Stages 1 and 2 (of one limiter, or of both bands) on their peaks, lane
// by lane: the envelopes follow the peaks and the smoothers the envelopes
// above their thresholds; the smoothed values come back. With only one of
// the stages switched on, the other's lanes keep their state.
template <bool First, bool Second, class Lanes>
[[gnu::always_inline]] inline Lanes firstStages(Lanes& envelopes, SmootherSteps<Lanes>& smoothers,
                                                const Lanes& peaks, const Lanes& threshold, const Lanes& attack,
                                                const Lanes& release)
{
    Lanes e = envelopes;
    follow(e, peaks, threshold, attack, release);
    SmootherSteps<Lanes> m = smoothers;
    const Lanes smoothed = m.step(e - threshold);
    if (First && Second) {
        envelopes = e;
        smoothers = m;
    } else {
        keepLanes<First>(envelopes, e);
        keepLanes<First>(smoothers.position, m.position);
        keepLanes<First>(smoothers.velocity, m.velocity);
    }
    return smoothed;
}

} // namespace qmslimiter
