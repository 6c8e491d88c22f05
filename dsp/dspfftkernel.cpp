#include "dspfftkernel.h"

#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QM_FFT_AVX2 1
#endif

namespace {

// Sub-transforms up to this many points (32 KB) run stage after stage; larger
// ones are split after two stages, so every later stage works in cache.
constexpr int32_t CacheBlock = 1 << 11;

template <bool Inverse>
inline OsiComplex twiddle(const OsiComplex& w)
{
    return Inverse ? conj(w) : w;
}

// Multiplication by W_N^(N/4): -i forward, +i inverse.
template <bool Inverse>
inline OsiComplex quarterTurn(const OsiComplex& a)
{
    return Inverse ? OsiComplex(-a.im, a.re) : OsiComplex(a.im, -a.re);
}

// Portable stages, one complex value at a time. Each stage also runs
// Transposed: its butterflies backwards (decimation in time), so that the
// stages in reverse order take bit-reversed input to natural order.
struct ScalarStages {
    // One radix-2 stage of span h over blocks of 2h points; w = W_2h table.
    template <bool Inverse, bool Transposed = false>
    static void radix2(OsiComplex* x, int32_t len, int32_t h, const OsiComplex* w)
    {
        for (int32_t b = 0; b < len; b += 2 * h) {
            OsiComplex* p0 = x + b;
            OsiComplex* p1 = p0 + h;
            for (int32_t j = 0; j < h; ++j) {
                const OsiComplex a = p0[j];
                if constexpr (Transposed) {
                    const OsiComplex c = p1[j] * twiddle<Inverse>(w[j]);
                    p0[j] = a + c;
                    p1[j] = a - c;
                } else {
                    const OsiComplex c = p1[j];
                    p0[j] = a + c;
                    p1[j] = (a - c) * twiddle<Inverse>(w[j]);
                }
            }
        }
    }

    // The radix-4 butterfly of two fused stages on four points, twiddles
    // after the sums; transposed, twiddles before them.
    template <bool Inverse, bool Transposed>
    static void butterfly(OsiComplex& x0, OsiComplex& x1, OsiComplex& x2, OsiComplex& x3, const OsiComplex& t1,
                          const OsiComplex& t2, const OsiComplex& t3)
    {
        if constexpr (Transposed) {
            x1 *= t2;
            x2 *= t1;
            x3 *= t3;
            lastButterfly<Inverse, true>(x0, x1, x2, x3);
        } else {
            lastButterfly<Inverse, false>(x0, x1, x2, x3);
            x1 *= t2;
            x2 *= t1;
            x3 *= t3;
        }
    }

    // The twiddle-free butterfly of the last two stages. Run backwards it is
    // the same butterfly with the middle two points exchanged.
    template <bool Inverse, bool Transposed>
    static void lastButterfly(OsiComplex& x0, OsiComplex& x1, OsiComplex& x2, OsiComplex& x3)
    {
        if constexpr (Transposed) {
            lastButterfly<Inverse, false>(x0, x2, x1, x3);
        } else {
            const OsiComplex a0 = x0 + x2;
            const OsiComplex a1 = x1 + x3;
            const OsiComplex b0 = x0 - x2;
            const OsiComplex b1 = quarterTurn<Inverse>(x1 - x3);
            x0 = a0 + a1;
            x1 = a0 - a1;
            x2 = b0 + b1;
            x3 = b0 - b1;
        }
    }

    // Two stages fused (spans 2q and q) over blocks of 4q points; w1 is the
    // W_4q table and w2 the W_2q table. The twiddle of the second quarter is
    // W^(j + q) = W^j * W^(N/4), a quarter turn.
    template <bool Inverse, bool Transposed = false>
    static void radix4(OsiComplex* x, int32_t len, int32_t q, const OsiComplex* w1, const OsiComplex* w2)
    {
        if (q == 1) {
            radix4Last<Inverse, Transposed>(x, len);
            return;
        }
        for (int32_t b = 0; b < len; b += 4 * q) {
            OsiComplex* p0 = x + b;
            OsiComplex* p1 = p0 + q;
            OsiComplex* p2 = p1 + q;
            OsiComplex* p3 = p2 + q;
            for (int32_t j = 0; j < q; ++j) {
                const OsiComplex t1 = twiddle<Inverse>(w1[j]);
                const OsiComplex t2 = twiddle<Inverse>(w2[j]);
                butterfly<Inverse, Transposed>(p0[j], p1[j], p2[j], p3[j], t1, t2, t1 * t2);
            }
        }
    }

    // The last four stages (spans 8, 4, 2 and 1) over blocks of 16 points;
    // w1 is the W_16 table and w2 the W_8 table.
    template <bool Inverse, bool Transposed = false>
    static void leaf16(OsiComplex* x, int32_t len, const OsiComplex* w1, const OsiComplex* w2)
    {
        if constexpr (Transposed) {
            radix4Last<Inverse, true>(x, len);
            radix4<Inverse, true>(x, len, 4, w1, w2);
        } else {
            radix4<Inverse>(x, len, 4, w1, w2);
            radix4Last<Inverse>(x, len);
        }
    }

    // The last two stages (spans 2 and 1), whose twiddles are 1 and a
    // quarter turn.
    template <bool Inverse, bool Transposed = false>
    static void radix4Last(OsiComplex* x, int32_t len)
    {
        for (int32_t b = 0; b < len; b += 4)
            lastButterfly<Inverse, Transposed>(x[b], x[b + 1], x[b + 2], x[b + 3]);
    }
};

// Self-sorting passes (Stockham): each pass reads one array and writes the
// other, so that after the last pass the values stand in natural order and
// no reordering pass is needed. A radix-r pass over sub-transforms of len
// points, s interleaved at stride s (s = N / len), reads the points q + s (p
// + k len / r) (k < r, p < len / r, q < s), takes their r-point transform
// and writes its output j times W_len^(j p) to q + s (r p + j). The last
// pass (len = r) has no twiddles and writes exactly the points it reads, so
// it can run in place; every value is multiplied by scale there.
struct ScalarSortedPasses {
    template <bool Inverse>
    static void radix4(const OsiComplex* x, OsiComplex* y, int32_t len, int32_t s, const OsiComplex* w1,
                       const OsiComplex* w2)
    {
        const int32_t m = len / 4;
        for (int32_t p = 0; p < m; ++p) {
            const OsiComplex t1 = twiddle<Inverse>(w1[p]);
            const OsiComplex t2 = twiddle<Inverse>(w2[p]);
            const OsiComplex t3 = t1 * t2;
            for (int32_t q = 0; q < s; ++q) {
                const OsiComplex* in = x + q + s * p;
                OsiComplex* out = y + q + 4 * s * p;
                OsiComplex x0 = in[0];
                OsiComplex x1 = in[s * m];
                OsiComplex x2 = in[2 * s * m];
                OsiComplex x3 = in[3 * s * m];
                // The butterfly leaves outputs 1 and 2 exchanged.
                ScalarStages::butterfly<Inverse, false>(x0, x1, x2, x3, t1, t2, t3);
                out[0] = x0;
                out[s] = x2;
                out[2 * s] = x1;
                out[3 * s] = x3;
            }
        }
    }

    // The transforms of 2, 4 and 8 points in place, into natural order.
    template <int32_t Radix, bool Inverse>
    static void transform(OsiComplex* v)
    {
        if constexpr (Radix == 2) {
            const OsiComplex a = v[0];
            v[0] = a + v[1];
            v[1] = a - v[1];
        } else if constexpr (Radix == 4) {
            // The butterfly leaves outputs 1 and 2 exchanged.
            ScalarStages::lastButterfly<Inverse, false>(v[0], v[1], v[2], v[3]);
            std::swap(v[1], v[2]);
        } else {
            transform8<Inverse>(v);
        }
    }

    // A radix-2 step whose twiddles are the eighth turns W_8^k, then two
    // 4-point transforms.
    template <bool Inverse>
    static void transform8(OsiComplex* v)
    {
        constexpr double c = 0.70710678118654752440;
        OsiComplex u[4];
        OsiComplex d[4];
        for (int32_t k = 0; k < 4; ++k) {
            u[k] = v[k] + v[k + 4];
            d[k] = v[k] - v[k + 4];
        }
        d[1] = (d[1] + quarterTurn<Inverse>(d[1])) * c;
        d[2] = quarterTurn<Inverse>(d[2]);
        d[3] = (quarterTurn<Inverse>(d[3]) - d[3]) * c;
        transform<4, Inverse>(u);
        transform<4, Inverse>(d);
        for (int32_t k = 0; k < 4; ++k) {
            v[2 * k] = u[k];
            v[2 * k + 1] = d[k];
        }
    }

    // A radix-8 pass: w1, w2 and w4 are the W_len, W_len/2 and W_len/4
    // tables, whose p-th values are W_len^p, W_len^2p and W_len^4p.
    template <bool Inverse>
    static void radix8(const OsiComplex* x, OsiComplex* y, int32_t len, int32_t s, const OsiComplex* w1,
                       const OsiComplex* w2, const OsiComplex* w4)
    {
        const int32_t m = len / 8;
        for (int32_t p = 0; p < m; ++p) {
            OsiComplex t[8];
            t[1] = twiddle<Inverse>(w1[p]);
            t[2] = twiddle<Inverse>(w2[p]);
            t[4] = twiddle<Inverse>(w4[p]);
            t[3] = t[1] * t[2];
            t[5] = t[1] * t[4];
            t[6] = t[2] * t[4];
            t[7] = t[3] * t[4];
            for (int32_t q = 0; q < s; ++q) {
                OsiComplex v[8];
                for (int32_t k = 0; k < 8; ++k)
                    v[k] = x[q + s * (p + k * m)];
                transform8<Inverse>(v);
                OsiComplex* out = y + q + 8 * s * p;
                out[0] = v[0];
                for (int32_t j = 1; j < 8; ++j)
                    out[j * s] = v[j] * t[j];
            }
        }
    }

    // The last pass (len = Radix): transforms of Radix points without
    // twiddles, each point written where it was read.
    template <int32_t Radix, bool Inverse>
    static void last(const OsiComplex* x, OsiComplex* y, int32_t s, double scale)
    {
        for (int32_t q = 0; q < s; ++q) {
            OsiComplex v[Radix];
            for (int32_t k = 0; k < Radix; ++k)
                v[k] = x[q + k * s];
            transform<Radix, Inverse>(v);
            for (int32_t j = 0; j < Radix; ++j)
                y[q + j * s] = v[j] * scale;
        }
    }
};

#ifdef QM_FFT_AVX2
#define QM_AVX2 __attribute__((target("avx2,fma")))

// The same stages two complex values per AVX register, for processors that
// have AVX2 and FMA (chosen at run time).
struct Avx2Stages {
    // a * b, or a * conj(b) for the inverse.
    template <bool Inverse>
    QM_AVX2 static inline __m256d multiply(__m256d a, __m256d b)
    {
        const __m256d bRe = _mm256_movedup_pd(b);
        const __m256d bIm = _mm256_permute_pd(b, 0xF);
        const __m256d aSwapped = _mm256_permute_pd(a, 0x5);
        if constexpr (Inverse)
            return _mm256_fmsubadd_pd(a, bRe, _mm256_mul_pd(aSwapped, bIm));
        else
            return _mm256_fmaddsub_pd(a, bRe, _mm256_mul_pd(aSwapped, bIm));
    }

    template <bool Inverse>
    QM_AVX2 static inline __m256d quarterTurn(__m256d a)
    {
        const __m256d swapped = _mm256_permute_pd(a, 0x5);
        const __m256d signs = Inverse ? _mm256_set_pd(0.0, -0.0, 0.0, -0.0) : _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
        return _mm256_xor_pd(swapped, signs);
    }

    template <bool Inverse, bool Transposed = false>
    QM_AVX2 static void radix2(OsiComplex* x, int32_t len, int32_t h, const OsiComplex* w)
    {
        if (h < 2) {
            ScalarStages::radix2<Inverse, Transposed>(x, len, h, w);
            return;
        }
        double* d = reinterpret_cast<double*>(x);
        const double* wd = reinterpret_cast<const double*>(w);
        for (int32_t b = 0; b < 2 * len; b += 4 * h) {
            double* p0 = d + b;
            double* p1 = p0 + 2 * h;
            for (int32_t j = 0; j < 2 * h; j += 4) {
                const __m256d a = _mm256_loadu_pd(p0 + j);
                const __m256d t = _mm256_loadu_pd(wd + j);
                if constexpr (Transposed) {
                    const __m256d c = multiply<Inverse>(_mm256_loadu_pd(p1 + j), t);
                    _mm256_storeu_pd(p0 + j, _mm256_add_pd(a, c));
                    _mm256_storeu_pd(p1 + j, _mm256_sub_pd(a, c));
                } else {
                    const __m256d c = _mm256_loadu_pd(p1 + j);
                    _mm256_storeu_pd(p0 + j, _mm256_add_pd(a, c));
                    _mm256_storeu_pd(p1 + j, multiply<Inverse>(_mm256_sub_pd(a, c), t));
                }
            }
        }
    }

    // One radix-4 butterfly on two pairs of points in registers: the sums,
    // then the twiddles; transposed, the twiddles first.
    template <bool Inverse, bool Transposed>
    QM_AVX2 static inline void butterfly(__m256d& x0, __m256d& x1, __m256d& x2, __m256d& x3, __m256d t1,
                                         __m256d t2, __m256d t3)
    {
        if constexpr (Transposed) {
            x1 = multiply<Inverse>(x1, t2);
            x2 = multiply<Inverse>(x2, t1);
            x3 = multiply<Inverse>(x3, t3);
            lastButterfly<Inverse, true>(x0, x1, x2, x3);
        } else {
            lastButterfly<Inverse, false>(x0, x1, x2, x3);
            x1 = multiply<Inverse>(x1, t2);
            x2 = multiply<Inverse>(x2, t1);
            x3 = multiply<Inverse>(x3, t3);
        }
    }

    // The twiddle-free butterfly of the last two stages on four registers
    // holding points 0 to 3 of two blocks ([block 1, block 2] each); run
    // backwards, the same with the middle two exchanged.
    template <bool Inverse, bool Transposed>
    QM_AVX2 static inline void lastButterfly(__m256d& x0, __m256d& x1, __m256d& x2, __m256d& x3)
    {
        if constexpr (Transposed) {
            lastButterfly<Inverse, false>(x0, x2, x1, x3);
        } else {
            const __m256d a0 = _mm256_add_pd(x0, x2);
            const __m256d a1 = _mm256_add_pd(x1, x3);
            const __m256d b0 = _mm256_sub_pd(x0, x2);
            const __m256d b1 = quarterTurn<Inverse>(_mm256_sub_pd(x1, x3));
            x0 = _mm256_add_pd(a0, a1);
            x1 = _mm256_sub_pd(a0, a1);
            x2 = _mm256_add_pd(b0, b1);
            x3 = _mm256_sub_pd(b0, b1);
        }
    }

    // Points 0..3 and 4..7 (two blocks of four, two registers each) turned
    // into four registers [block 1 point r, block 2 point r], and back.
    QM_AVX2 static inline void transpose(__m256d& v0, __m256d& v1, __m256d& v2, __m256d& v3)
    {
        const __m256d t0 = _mm256_permute2f128_pd(v0, v2, 0x20);
        const __m256d t1 = _mm256_permute2f128_pd(v0, v2, 0x31);
        const __m256d t2 = _mm256_permute2f128_pd(v1, v3, 0x20);
        const __m256d t3 = _mm256_permute2f128_pd(v1, v3, 0x31);
        v0 = t0;
        v1 = t1;
        v2 = t2;
        v3 = t3;
    }

    QM_AVX2 static inline void untranspose(__m256d& y0, __m256d& y1, __m256d& y2, __m256d& y3)
    {
        const __m256d v0 = _mm256_permute2f128_pd(y0, y1, 0x20);
        const __m256d v1 = _mm256_permute2f128_pd(y2, y3, 0x20);
        const __m256d v2 = _mm256_permute2f128_pd(y0, y1, 0x31);
        const __m256d v3 = _mm256_permute2f128_pd(y2, y3, 0x31);
        y0 = v0;
        y1 = v1;
        y2 = v2;
        y3 = v3;
    }

    template <bool Inverse, bool Transposed = false>
    QM_AVX2 static void radix4(OsiComplex* x, int32_t len, int32_t q, const OsiComplex* w1, const OsiComplex* w2)
    {
        if (q == 1) {
            radix4Last<Inverse, Transposed>(x, len);
            return;
        }
        double* d = reinterpret_cast<double*>(x);
        const double* w1d = reinterpret_cast<const double*>(w1);
        const double* w2d = reinterpret_cast<const double*>(w2);
        for (int32_t b = 0; b < 2 * len; b += 8 * q) {
            double* p0 = d + b;
            double* p1 = p0 + 2 * q;
            double* p2 = p1 + 2 * q;
            double* p3 = p2 + 2 * q;
            for (int32_t j = 0; j < 2 * q; j += 4) {
                const __m256d t1 = _mm256_loadu_pd(w1d + j);
                const __m256d t2 = _mm256_loadu_pd(w2d + j);
                __m256d x0 = _mm256_loadu_pd(p0 + j);
                __m256d x1 = _mm256_loadu_pd(p1 + j);
                __m256d x2 = _mm256_loadu_pd(p2 + j);
                __m256d x3 = _mm256_loadu_pd(p3 + j);
                butterfly<Inverse, Transposed>(x0, x1, x2, x3, t1, t2, multiply<false>(t1, t2));
                _mm256_storeu_pd(p0 + j, x0);
                _mm256_storeu_pd(p1 + j, x1);
                _mm256_storeu_pd(p2 + j, x2);
                _mm256_storeu_pd(p3 + j, x3);
            }
        }
    }

    // The spans 1 and 2 of two groups of four points in registers.
    template <bool Inverse, bool Transposed>
    QM_AVX2 static inline void lastStagesOfEight(__m256d& v0, __m256d& v1, __m256d& v2, __m256d& v3)
    {
        transpose(v0, v1, v2, v3);
        lastButterfly<Inverse, Transposed>(v0, v1, v2, v3);
        untranspose(v0, v1, v2, v3);
    }

    // The last four stages of each block of 16 points in registers: the
    // spans 8 and 4 with the block's constant twiddles, then the spans 2 and
    // 1 on the block's four groups of four, two groups at a time; transposed,
    // the other way round.
    template <bool Inverse, bool Transposed = false>
    QM_AVX2 static void leaf16(OsiComplex* x, int32_t len, const OsiComplex* w1, const OsiComplex* w2)
    {
        const double* w1d = reinterpret_cast<const double*>(w1);
        const double* w2d = reinterpret_cast<const double*>(w2);
        const __m256d t1a = _mm256_loadu_pd(w1d);
        const __m256d t1b = _mm256_loadu_pd(w1d + 4);
        const __m256d t2a = _mm256_loadu_pd(w2d);
        const __m256d t2b = _mm256_loadu_pd(w2d + 4);
        const __m256d t3a = multiply<false>(t1a, t2a);
        const __m256d t3b = multiply<false>(t1b, t2b);
        double* d = reinterpret_cast<double*>(x);
        for (int32_t b = 0; b < 2 * len; b += 32) {
            double* p = d + b;
            __m256d v[8];
            for (int32_t r = 0; r < 8; ++r)
                v[r] = _mm256_loadu_pd(p + 4 * r);
            if constexpr (!Transposed) {
                butterfly<Inverse, false>(v[0], v[2], v[4], v[6], t1a, t2a, t3a);
                butterfly<Inverse, false>(v[1], v[3], v[5], v[7], t1b, t2b, t3b);
            }
            lastStagesOfEight<Inverse, Transposed>(v[0], v[1], v[2], v[3]);
            lastStagesOfEight<Inverse, Transposed>(v[4], v[5], v[6], v[7]);
            if constexpr (Transposed) {
                butterfly<Inverse, true>(v[0], v[2], v[4], v[6], t1a, t2a, t3a);
                butterfly<Inverse, true>(v[1], v[3], v[5], v[7], t1b, t2b, t3b);
            }
            for (int32_t r = 0; r < 8; ++r)
                _mm256_storeu_pd(p + 4 * r, v[r]);
        }
    }

    // Backwards, the middle two points of each four are exchanged.
    template <bool Inverse, bool Transposed = false>
    QM_AVX2 static void radix4Last(OsiComplex* x, int32_t len)
    {
        double* d = reinterpret_cast<double*>(x);
        const __m128d signs = Inverse ? _mm_set_pd(0.0, -0.0) : _mm_set_pd(-0.0, 0.0);
        const int32_t at1 = Transposed ? 4 : 2;
        const int32_t at2 = Transposed ? 2 : 4;
        for (int32_t b = 0; b < 2 * len; b += 8) {
            const __m128d x0 = _mm_loadu_pd(d + b);
            const __m128d x1 = _mm_loadu_pd(d + b + at1);
            const __m128d x2 = _mm_loadu_pd(d + b + at2);
            const __m128d x3 = _mm_loadu_pd(d + b + 6);
            const __m128d a0 = _mm_add_pd(x0, x2);
            const __m128d a1 = _mm_add_pd(x1, x3);
            const __m128d b0 = _mm_sub_pd(x0, x2);
            const __m128d d1 = _mm_sub_pd(x1, x3);
            const __m128d b1 = _mm_xor_pd(_mm_shuffle_pd(d1, d1, 1), signs);
            _mm_storeu_pd(d + b, _mm_add_pd(a0, a1));
            _mm_storeu_pd(d + b + at1, _mm_sub_pd(a0, a1));
            _mm_storeu_pd(d + b + at2, _mm_add_pd(b0, b1));
            _mm_storeu_pd(d + b + 6, _mm_sub_pd(b0, b1));
        }
    }
};
#endif

#ifdef QM_FFT_AVX2
// The self-sorting passes two complex values per register: the first pass
// (s = 1) takes two values of p at once, the later ones two values of q.
struct Avx2SortedPasses {
    // The 4-point transform of four registers, in natural order.
    template <bool Inverse>
    QM_AVX2 static inline void transform4(__m256d& x0, __m256d& x1, __m256d& x2, __m256d& x3)
    {
        Avx2Stages::lastButterfly<Inverse, false>(x0, x1, x2, x3);
        std::swap(x1, x2);
    }

    template <bool Inverse>
    QM_AVX2 static inline void turn(__m256d& x1, __m256d& x2, __m256d& x3, __m256d t1, __m256d t2)
    {
        const __m256d t3 = Avx2Stages::multiply<false>(t1, t2);
        x1 = Avx2Stages::multiply<Inverse>(x1, t1);
        x2 = Avx2Stages::multiply<Inverse>(x2, t2);
        x3 = Avx2Stages::multiply<Inverse>(x3, t3);
    }

    template <bool Inverse>
    QM_AVX2 static void radix4(const OsiComplex* x, OsiComplex* y, int32_t len, int32_t s, const OsiComplex* w1,
                               const OsiComplex* w2)
    {
        const int32_t m = len / 4;
        const double* in = reinterpret_cast<const double*>(x);
        double* out = reinterpret_cast<double*>(y);
        if (s == 1) {
            // Outputs 4p .. 4p + 3 and 4p + 4 .. 4p + 7 are the low and the
            // high halves of the four registers.
            const double* w1d = reinterpret_cast<const double*>(w1);
            const double* w2d = reinterpret_cast<const double*>(w2);
            for (int32_t p = 0; p < 2 * m; p += 4) {
                __m256d x0 = _mm256_loadu_pd(in + p);
                __m256d x1 = _mm256_loadu_pd(in + p + 2 * m);
                __m256d x2 = _mm256_loadu_pd(in + p + 4 * m);
                __m256d x3 = _mm256_loadu_pd(in + p + 6 * m);
                transform4<Inverse>(x0, x1, x2, x3);
                turn<Inverse>(x1, x2, x3, _mm256_loadu_pd(w1d + p), _mm256_loadu_pd(w2d + p));
                double* o = out + 4 * p;
                _mm256_storeu_pd(o, _mm256_permute2f128_pd(x0, x1, 0x20));
                _mm256_storeu_pd(o + 4, _mm256_permute2f128_pd(x2, x3, 0x20));
                _mm256_storeu_pd(o + 8, _mm256_permute2f128_pd(x0, x1, 0x31));
                _mm256_storeu_pd(o + 12, _mm256_permute2f128_pd(x2, x3, 0x31));
            }
            return;
        }
        const int64_t stride = 2 * int64_t{s} * m;
        for (int32_t p = 0; p < m; ++p) {
            const __m256d t1 = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(w1 + p));
            const __m256d t2 = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(w2 + p));
            const double* a = in + 2 * int64_t{s} * p;
            double* b = out + 8 * int64_t{s} * p;
            for (int32_t q = 0; q < 2 * s; q += 4) {
                __m256d x0 = _mm256_loadu_pd(a + q);
                __m256d x1 = _mm256_loadu_pd(a + q + stride);
                __m256d x2 = _mm256_loadu_pd(a + q + 2 * stride);
                __m256d x3 = _mm256_loadu_pd(a + q + 3 * stride);
                transform4<Inverse>(x0, x1, x2, x3);
                turn<Inverse>(x1, x2, x3, t1, t2);
                _mm256_storeu_pd(b + q, x0);
                _mm256_storeu_pd(b + q + 2 * s, x1);
                _mm256_storeu_pd(b + q + 4 * s, x2);
                _mm256_storeu_pd(b + q + 6 * s, x3);
            }
        }
    }

    // The 8-point transform of eight registers in place, into natural order.
    template <bool Inverse>
    QM_AVX2 static inline void transform8(__m256d* v)
    {
        const __m256d c = _mm256_set1_pd(0.70710678118654752440);
        __m256d u0 = _mm256_add_pd(v[0], v[4]);
        __m256d u1 = _mm256_add_pd(v[1], v[5]);
        __m256d u2 = _mm256_add_pd(v[2], v[6]);
        __m256d u3 = _mm256_add_pd(v[3], v[7]);
        __m256d d0 = _mm256_sub_pd(v[0], v[4]);
        __m256d d1 = _mm256_sub_pd(v[1], v[5]);
        __m256d d2 = Avx2Stages::quarterTurn<Inverse>(_mm256_sub_pd(v[2], v[6]));
        __m256d d3 = _mm256_sub_pd(v[3], v[7]);
        d1 = _mm256_mul_pd(_mm256_add_pd(d1, Avx2Stages::quarterTurn<Inverse>(d1)), c);
        d3 = _mm256_mul_pd(_mm256_sub_pd(Avx2Stages::quarterTurn<Inverse>(d3), d3), c);
        transform4<Inverse>(u0, u1, u2, u3);
        transform4<Inverse>(d0, d1, d2, d3);
        v[0] = u0;
        v[1] = d0;
        v[2] = u1;
        v[3] = d1;
        v[4] = u2;
        v[5] = d2;
        v[6] = u3;
        v[7] = d3;
    }

    // A radix-8 pass (s from 2), twiddles as ScalarSortedPasses::radix8.
    template <bool Inverse>
    QM_AVX2 static void radix8(const OsiComplex* x, OsiComplex* y, int32_t len, int32_t s, const OsiComplex* w1,
                               const OsiComplex* w2, const OsiComplex* w4)
    {
        const int32_t m = len / 8;
        const double* in = reinterpret_cast<const double*>(x);
        double* out = reinterpret_cast<double*>(y);
        const int64_t stride = 2 * int64_t{s} * m;
        const int32_t at = 2 * s;
        for (int32_t p = 0; p < m; ++p) {
            __m256d t[8];
            t[1] = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(w1 + p));
            t[2] = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(w2 + p));
            t[4] = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(w4 + p));
            t[3] = Avx2Stages::multiply<false>(t[1], t[2]);
            t[5] = Avx2Stages::multiply<false>(t[1], t[4]);
            t[6] = Avx2Stages::multiply<false>(t[2], t[4]);
            t[7] = Avx2Stages::multiply<false>(t[3], t[4]);
            const double* a = in + 2 * int64_t{s} * p;
            double* b = out + 16 * int64_t{s} * p;
            for (int32_t q = 0; q < 2 * s; q += 4) {
                __m256d v[8];
                for (int32_t k = 0; k < 8; ++k)
                    v[k] = _mm256_loadu_pd(a + q + k * stride);
                transform8<Inverse>(v);
                _mm256_storeu_pd(b + q, v[0]);
                for (int32_t j = 1; j < 8; ++j)
                    _mm256_storeu_pd(b + q + j * at, Avx2Stages::multiply<Inverse>(v[j], t[j]));
            }
        }
    }

    template <int32_t Radix, bool Inverse>
    QM_AVX2 static inline void transform(__m256d* v)
    {
        if constexpr (Radix == 2) {
            const __m256d a = v[0];
            v[0] = _mm256_add_pd(a, v[1]);
            v[1] = _mm256_sub_pd(a, v[1]);
        } else if constexpr (Radix == 4) {
            transform4<Inverse>(v[0], v[1], v[2], v[3]);
        } else {
            transform8<Inverse>(v);
        }
    }

    template <int32_t Radix, bool Inverse>
    QM_AVX2 static void last(const OsiComplex* x, OsiComplex* y, int32_t s, double scale)
    {
        if (s < 2) {
            ScalarSortedPasses::last<Radix, Inverse>(x, y, s, scale);
            return;
        }
        const double* in = reinterpret_cast<const double*>(x);
        double* out = reinterpret_cast<double*>(y);
        const __m256d f = _mm256_set1_pd(scale);
        const int32_t at = 2 * s;
        for (int32_t q = 0; q < 2 * s; q += 4) {
            __m256d v[Radix];
            for (int32_t k = 0; k < Radix; ++k)
                v[k] = _mm256_loadu_pd(in + q + k * at);
            transform<Radix, Inverse>(v);
            for (int32_t j = 0; j < Radix; ++j)
                _mm256_storeu_pd(out + q + j * at, _mm256_mul_pd(v[j], f));
        }
    }
};
#endif

// How many of the self-sorting passes are radix-8 ones: they run last, where
// the sub-transforms interleave at wide strides and the inner loops are
// long, after at least two radix-4 passes (below order 7, odd orders end in
// one radix-8 pass, or a radix-2 one for order 1).
int32_t sortedRadix8Passes(int32_t order)
{
    int32_t eights = 0;
    for (int32_t k = 1; order - 3 * k >= 4; ++k)
        if ((order - 3 * k) % 2 == 0)
            eights = k;
    if (eights == 0 && order % 2 == 1 && order >= 3)
        eights = 1;
    return eights;
}

// Every pass of the self-sorting transform, from x to the scratch array and
// back, the last one into x: radix-4 passes, then the radix-8 ones; the last
// pass has radix 8 when there are radix-8 passes, else 4 (2 for order 1).
template <class Passes, bool Inverse>
void sortedStages(OsiComplex* x, OsiComplex* scratch, int32_t order, const OsiComplex* w, double scale)
{
    const int32_t n = int32_t{1} << order;
    const int32_t eights = sortedRadix8Passes(order);
    const int32_t tail = eights > 0 ? int32_t{1} << (3 * eights) : 4;
    OsiComplex* from = x;
    OsiComplex* to = scratch;
    int32_t len = n;
    int32_t s = 1;
    for (; len > tail; len /= 4, s *= 4) {
        Passes::template radix4<Inverse>(from, to, len, s, w + (n - len), w + (n - len / 2));
        std::swap(from, to);
    }
    for (; len > 8; len /= 8, s *= 8) {
        Passes::template radix8<Inverse>(from, to, len, s, w + (n - len), w + (n - len / 2), w + (n - len / 4));
        std::swap(from, to);
    }
    if (len == 8)
        Passes::template last<8, Inverse>(from, x, s, scale);
    else if (len == 4)
        Passes::template last<4, Inverse>(from, x, s, scale);
    else if (len == 2)
        Passes::template last<2, Inverse>(from, x, s, scale);
    else
        x[0] *= scale;
}

// All stages of a sub-transform of len points that fits in cache: one
// radix-2 stage first when the stage count is odd, then radix-4 pairs.
template <class Stages, bool Inverse>
void stagesInCache(OsiComplex* x, int32_t len, int32_t n, const OsiComplex* w)
{
    int32_t stages = 0;
    while ((int32_t{1} << stages) < len)
        ++stages;
    int32_t span = len / 2;
    if (stages & 1) {
        Stages::template radix2<Inverse>(x, len, span, w + (n - 2 * span));
        span /= 2;
    }
    for (; span >= 16; span /= 4) {
        const int32_t q = span / 2;
        Stages::template radix4<Inverse>(x, len, q, w + (n - 4 * q), w + (n - 2 * q));
    }
    if (span == 8)
        Stages::template leaf16<Inverse>(x, len, w + (n - 16), w + (n - 8));
    else if (span == 2)
        Stages::template radix4Last<Inverse>(x, len);
}

// The stages of stagesInCache in reverse order, each run backwards: from
// bit-reversed input to natural order.
template <class Stages, bool Inverse>
void stagesInCacheTransposed(OsiComplex* x, int32_t len, int32_t n, const OsiComplex* w)
{
    int32_t stages = 0;
    while ((int32_t{1} << stages) < len)
        ++stages;
    const bool odd = stages & 1;
    const int32_t first = odd ? len / 4 : len / 2;
    int32_t last = first;
    while (last >= 16)
        last /= 4;
    if (last == 8)
        Stages::template leaf16<Inverse, true>(x, len, w + (n - 16), w + (n - 8));
    else if (last == 2)
        Stages::template radix4Last<Inverse, true>(x, len);
    for (int32_t span = 4 * last; span >= 16 && span <= first; span *= 4) {
        const int32_t q = span / 2;
        Stages::template radix4<Inverse, true>(x, len, q, w + (n - 4 * q), w + (n - 2 * q));
    }
    if (odd)
        Stages::template radix2<Inverse, true>(x, len, len / 2, w + (n - len));
}

// Depth first: two stages over the whole sub-transform, then its four
// quarters are independent sub-transforms of len / 4 points; transposed
// (backwards), the quarters first, then the two stages over the whole.
template <class Stages, bool Inverse, bool Transposed = false>
void stages(OsiComplex* x, int32_t len, int32_t n, const OsiComplex* w)
{
    if (len <= CacheBlock) {
        if constexpr (Transposed)
            stagesInCacheTransposed<Stages, Inverse>(x, len, n, w);
        else
            stagesInCache<Stages, Inverse>(x, len, n, w);
        return;
    }
    const int32_t q = len / 4;
    auto whole = [&] { Stages::template radix4<Inverse, Transposed>(x, len, q, w + (n - len), w + (n - len / 2)); };
    if constexpr (!Transposed)
        whole();
    for (int32_t k = 0; k < 4; ++k)
        stages<Stages, Inverse, Transposed>(x + k * q, q, n, w);
    if constexpr (Transposed)
        whole();
}

using StageFunction = void (*)(OsiComplex*, int32_t, int32_t, const OsiComplex*);

using SortedFunction = void (*)(OsiComplex*, OsiComplex*, int32_t, const OsiComplex*, double);

struct StageFunctions {
    StageFunction forward;
    StageFunction inverse;
    StageFunction forwardFromBitReversed;
    StageFunction inverseFromBitReversed;
    SortedFunction forwardSorted;
    SortedFunction inverseSorted;
};

template <class Stages, class SortedPasses>
StageFunctions stageFunctionsOf()
{
    return StageFunctions{&stages<Stages, false>,
                          &stages<Stages, true>,
                          &stages<Stages, false, true>,
                          &stages<Stages, true, true>,
                          &sortedStages<SortedPasses, false>,
                          &sortedStages<SortedPasses, true>};
}

// Reordering by the list of pairs; cheap while the array sits in cache.
void reorderByPairs(OsiComplex* x, int32_t order, const int32_t* pairs, double scale)
{
    const int32_t n = int32_t{1} << order;
    const int32_t fixed = int32_t{1} << ((order + 1) / 2);
    const int32_t swapped = n - fixed;
    if (scale == 1.0) {
        for (int32_t p = 0; p < swapped; p += 2) {
            const OsiComplex t = x[pairs[p]];
            x[pairs[p]] = x[pairs[p + 1]];
            x[pairs[p + 1]] = t;
        }
        return;
    }
    for (int32_t p = 0; p < swapped; p += 2) {
        const OsiComplex t = x[pairs[p]];
        x[pairs[p]] = x[pairs[p + 1]] * scale;
        x[pairs[p + 1]] = t * scale;
    }
    for (int32_t p = swapped; p < n; ++p)
        x[pairs[p]] *= scale;
}

// Reordering of large arrays by tiles. An index splits into top bits a,
// middle bits b and low bits c (TileBits each for a and c); its reverse is
// (rev c, rev b, rev a). The 16 x 16 points with middle b are exchanged with
// those of middle rev b through two small tiles, so every access reads or
// writes rows of 16 contiguous points instead of single scattered ones.
constexpr int32_t TileBits = 4;
constexpr int32_t TileSize = 1 << TileBits;

void reorderByTiles(OsiComplex* x, int32_t order, double scale)
{
    static constexpr int32_t reversed[TileSize] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    const int32_t n = int32_t{1} << order;
    const int32_t rowStride = n >> TileBits;
    const int32_t middleCount = int32_t{1} << (order - 2 * TileBits);
    OsiComplex first[TileSize][TileSize];
    OsiComplex second[TileSize][TileSize];

    int32_t reversedMiddle = 0;
    for (int32_t middle = 0; middle < middleCount; ++middle) {
        if (reversedMiddle >= middle) {
            OsiComplex* tile1 = x + middle * TileSize;
            OsiComplex* tile2 = x + reversedMiddle * TileSize;
            for (int32_t a = 0; a < TileSize; ++a)
                for (int32_t c = 0; c < TileSize; ++c)
                    first[a][c] = tile1[a * rowStride + c];
            if (reversedMiddle != middle) {
                for (int32_t a = 0; a < TileSize; ++a)
                    for (int32_t c = 0; c < TileSize; ++c)
                        second[a][c] = tile2[a * rowStride + c];
                for (int32_t a = 0; a < TileSize; ++a)
                    for (int32_t c = 0; c < TileSize; ++c)
                        tile1[a * rowStride + c] = second[reversed[c]][reversed[a]] * scale;
            }
            for (int32_t a = 0; a < TileSize; ++a)
                for (int32_t c = 0; c < TileSize; ++c)
                    tile2[a * rowStride + c] = first[reversed[c]][reversed[a]] * scale;
        }
        // Bit-reversed counter over the middle bits.
        int32_t m = middleCount / 2;
        while (m >= 1 && reversedMiddle >= m) {
            reversedMiddle -= m;
            m /= 2;
        }
        reversedMiddle += m;
    }
}

// re + i im += x * h for the 4 complex values of one planar group.
inline void multiplyAddGroupPortable(double* re, double* im, const double* x, const double* h)
{
    for (int32_t l = 0; l < 4; ++l) {
        re[l] += x[l] * h[l] - x[4 + l] * h[4 + l];
        im[l] += x[l] * h[4 + l] + x[4 + l] * h[l];
    }
}

// Products summed over terms, one planar group (4 complex values) at a time:
// the group's sum stays in registers while every term adds to it.
void productSumPortable(double* sum, bool add, const double* x, int64_t xStride, const double* h,
                        int64_t hStride, int32_t terms, int32_t groups)
{
    for (int32_t g = 0; g < groups; ++g) {
        double re[4];
        double im[4];
        for (int32_t l = 0; l < 4; ++l) {
            re[l] = add ? sum[8 * g + l] : 0.0;
            im[l] = add ? sum[8 * g + 4 + l] : 0.0;
        }
        for (int32_t t = 0; t < terms; ++t)
            multiplyAddGroupPortable(re, im, x + t * xStride + 8 * g, h + t * hStride + 8 * g);
        for (int32_t l = 0; l < 4; ++l) {
            sum[8 * g + l] = re[l];
            sum[8 * g + 4 + l] = im[l];
        }
    }
}

// Crossed products summed over terms, one chunk (the A and B groups of 4
// bins) at a time; the chunk's sums stay in registers.
void crossProductSumPortable(double* sum, bool add, const double* x, int64_t xStride, const double* h,
                             int64_t hStride, int64_t crossOffset, int32_t terms, int32_t chunks)
{
    for (int32_t c = 0; c < chunks; ++c) {
        double s[16];
        for (int32_t l = 0; l < 16; ++l)
            s[l] = add ? sum[16 * c + l] : 0.0;
        for (int32_t t = 0; t < terms; ++t) {
            const double* xc = x + t * xStride + 16 * c;
            const double* d = h + t * hStride + 16 * c;
            const double* q = d + crossOffset;
            multiplyAddGroupPortable(s, s + 4, xc, d);
            multiplyAddGroupPortable(s + 8, s + 12, xc + 8, d + 8);
            multiplyAddGroupPortable(s, s + 4, xc + 8, q);
            multiplyAddGroupPortable(s + 8, s + 12, xc, q + 8);
        }
        for (int32_t l = 0; l < 16; ++l)
            sum[16 * c + l] = s[l];
    }
}

#ifdef QM_FFT_AVX2
// re + i im += x * h for the 4 complex values of one planar group.
QM_AVX2 inline void multiplyAddGroup(__m256d& re, __m256d& im, const double* x, const double* h)
{
    const __m256d xr = _mm256_loadu_pd(x);
    const __m256d xi = _mm256_loadu_pd(x + 4);
    const __m256d hr = _mm256_loadu_pd(h);
    const __m256d hi = _mm256_loadu_pd(h + 4);
    re = _mm256_fnmadd_pd(xi, hi, _mm256_fmadd_pd(xr, hr, re));
    im = _mm256_fmadd_pd(xi, hr, _mm256_fmadd_pd(xr, hi, im));
}

QM_AVX2 void productSumAvx2(double* sum, bool add, const double* x, int64_t xStride, const double* h,
                            int64_t hStride, int32_t terms, int32_t groups)
{
    // Two groups at once, so two independent chains of multiply-adds hide
    // each other's latency.
    int32_t g = 0;
    for (; g + 2 <= groups; g += 2) {
        double* s = sum + 8 * g;
        const __m256d zero = _mm256_setzero_pd();
        __m256d re0 = add ? _mm256_loadu_pd(s) : zero;
        __m256d im0 = add ? _mm256_loadu_pd(s + 4) : zero;
        __m256d re1 = add ? _mm256_loadu_pd(s + 8) : zero;
        __m256d im1 = add ? _mm256_loadu_pd(s + 12) : zero;
        const double* xg = x + 8 * g;
        const double* hg = h + 8 * g;
        for (int32_t t = 0; t < terms; ++t, xg += xStride, hg += hStride) {
            multiplyAddGroup(re0, im0, xg, hg);
            multiplyAddGroup(re1, im1, xg + 8, hg + 8);
        }
        _mm256_storeu_pd(s, re0);
        _mm256_storeu_pd(s + 4, im0);
        _mm256_storeu_pd(s + 8, re1);
        _mm256_storeu_pd(s + 12, im1);
    }
    if (g < groups)
        productSumPortable(sum + 8 * g, add, x + 8 * g, xStride, h + 8 * g, hStride, terms, groups - g);
}

QM_AVX2 void crossProductSumAvx2(double* sum, bool add, const double* x, int64_t xStride, const double* h,
                                 int64_t hStride, int64_t crossOffset, int32_t terms, int32_t chunks)
{
    for (int32_t c = 0; c < chunks; ++c) {
        double* s = sum + 16 * c;
        const __m256d zero = _mm256_setzero_pd();
        __m256d aRe = add ? _mm256_loadu_pd(s) : zero;
        __m256d aIm = add ? _mm256_loadu_pd(s + 4) : zero;
        __m256d bRe = add ? _mm256_loadu_pd(s + 8) : zero;
        __m256d bIm = add ? _mm256_loadu_pd(s + 12) : zero;
        const double* xc = x + 16 * c;
        const double* d = h + 16 * c;
        for (int32_t t = 0; t < terms; ++t, xc += xStride, d += hStride) {
            const double* q = d + crossOffset;
            multiplyAddGroup(aRe, aIm, xc, d);
            multiplyAddGroup(bRe, bIm, xc + 8, d + 8);
            multiplyAddGroup(aRe, aIm, xc + 8, q);
            multiplyAddGroup(bRe, bIm, xc, q + 8);
        }
        _mm256_storeu_pd(s, aRe);
        _mm256_storeu_pd(s + 4, aIm);
        _mm256_storeu_pd(s + 8, bRe);
        _mm256_storeu_pd(s + 12, bIm);
    }
}
#endif

// Split spectra run over the mirror pairs of the bit-reversed order: the
// bins k and N - k sit at positions 0 and 0 (k = 0), 1 and 1 (k = P), and
// for each octave [2^j, 2^(j+1)) of positions at 2^j + i and 2^(j+1) - 1 -
// i. Pair s of the split spectrum is position s + 2^(j-1) against its mirror,
// where 2^(j-1) is the largest power of two not above s (s = 1 .. P - 1),
// so from s = 4 on every chunk is four pairs of one octave: four positions
// going up against four going down.
struct MirrorPair {
    int32_t low;
    int32_t high;
};

inline MirrorPair mirrorPair(int32_t s, int32_t p)
{
    if (s == 0)
        return {0, 0};
    if (s == p)
        return {1, 1};
    int32_t t = 1;
    while (2 * t <= s)
        t *= 2;
    return {s + t, 5 * t - 1 - s};
}

inline void splitPairPortable(double* split, const OsiComplex* x, int32_t s, int32_t p, double half)
{
    const MirrorPair pair = mirrorPair(s, p);
    const OsiComplex& xk = x[pair.low];
    const OsiComplex& xm = x[pair.high];
    double* at = split + (s / FftSplitChunkBins) * FftSplitChunkDoubles + s % FftSplitChunkBins;
    at[0] = (xk.re + xm.re) * half;
    at[FftSplitChunkBins] = (xk.im - xm.im) * half;
    at[2 * FftSplitChunkBins] = (xk.im + xm.im) * half;
    at[3 * FftSplitChunkBins] = (xm.re - xk.re) * half;
}

// y[k] = A + i B and, the signals being real, y[N - k] = conj A + i conj B.
inline void packPairPortable(OsiComplex* y, const double* split, int32_t s, int32_t p)
{
    const MirrorPair pair = mirrorPair(s, p);
    const double* at = split + (s / FftSplitChunkBins) * FftSplitChunkDoubles + s % FftSplitChunkBins;
    const double aRe = at[0];
    const double aIm = at[FftSplitChunkBins];
    const double bRe = at[2 * FftSplitChunkBins];
    const double bIm = at[3 * FftSplitChunkBins];
    y[pair.low] = OsiComplex(aRe - bIm, aIm + bRe);
    if (pair.high != pair.low)
        y[pair.high] = OsiComplex(aRe + bIm, bRe - aIm);
}

void splitPortable(double* split, const OsiComplex* x, int32_t p, double scale)
{
    for (int32_t s = 0; s <= p; ++s)
        splitPairPortable(split, x, s, p, 0.5 * scale);
}

void packPortable(OsiComplex* y, const double* split, int32_t p)
{
    for (int32_t s = 0; s <= p; ++s)
        packPairPortable(y, split, s, p);
}

#ifdef QM_FFT_AVX2
// Four complex values from two registers of interleaved pairs into planar
// real and imaginary registers, in order, and back.
QM_AVX2 inline void deinterleave(__m256d v0, __m256d v1, __m256d& re, __m256d& im)
{
    re = _mm256_permute4x64_pd(_mm256_unpacklo_pd(v0, v1), 0xD8);
    im = _mm256_permute4x64_pd(_mm256_unpackhi_pd(v0, v1), 0xD8);
}

QM_AVX2 inline void interleave(__m256d re, __m256d im, __m256d& v0, __m256d& v1)
{
    const __m256d low = _mm256_unpacklo_pd(re, im);
    const __m256d high = _mm256_unpackhi_pd(re, im);
    v0 = _mm256_permute2f128_pd(low, high, 0x20);
    v1 = _mm256_permute2f128_pd(low, high, 0x31);
}

QM_AVX2 inline __m256d reversed(__m256d v)
{
    return _mm256_permute4x64_pd(v, 0x1B);
}

// Chunk 0 (pairs of the octaves below 3) and pair P one at a time, then
// each octave four pairs at once: positions low .. low + 3 against high - 3
// .. high read backwards.
QM_AVX2 void splitAvx2(double* split, const OsiComplex* x, int32_t p, double scale)
{
    const double half = 0.5 * scale;
    for (int32_t s = 0; s < FftSplitChunkBins; ++s)
        splitPairPortable(split, x, s, p, half);
    splitPairPortable(split, x, p, p, half);
    const __m256d h = _mm256_set1_pd(half);
    const double* d = reinterpret_cast<const double*>(x);
    for (int32_t t = FftSplitChunkBins; t < p; t *= 2) {
        for (int32_t s = t; s < 2 * t; s += FftSplitChunkBins) {
            const int32_t low = s + t;
            const int32_t high = 5 * t - 1 - s;
            __m256d kRe, kIm, mRe, mIm;
            deinterleave(_mm256_loadu_pd(d + 2 * low), _mm256_loadu_pd(d + 2 * low + 4), kRe, kIm);
            deinterleave(_mm256_loadu_pd(d + 2 * (high - 3)), _mm256_loadu_pd(d + 2 * (high - 1)), mRe, mIm);
            mRe = reversed(mRe);
            mIm = reversed(mIm);
            double* at = split + (s / FftSplitChunkBins) * FftSplitChunkDoubles;
            _mm256_storeu_pd(at, _mm256_mul_pd(_mm256_add_pd(kRe, mRe), h));
            _mm256_storeu_pd(at + 4, _mm256_mul_pd(_mm256_sub_pd(kIm, mIm), h));
            _mm256_storeu_pd(at + 8, _mm256_mul_pd(_mm256_add_pd(kIm, mIm), h));
            _mm256_storeu_pd(at + 12, _mm256_mul_pd(_mm256_sub_pd(mRe, kRe), h));
        }
    }
}

QM_AVX2 void packAvx2(OsiComplex* y, const double* split, int32_t p)
{
    for (int32_t s = 0; s < FftSplitChunkBins; ++s)
        packPairPortable(y, split, s, p);
    packPairPortable(y, split, p, p);
    double* d = reinterpret_cast<double*>(y);
    for (int32_t t = FftSplitChunkBins; t < p; t *= 2) {
        for (int32_t s = t; s < 2 * t; s += FftSplitChunkBins) {
            const int32_t low = s + t;
            const int32_t high = 5 * t - 1 - s;
            const double* at = split + (s / FftSplitChunkBins) * FftSplitChunkDoubles;
            const __m256d aRe = _mm256_loadu_pd(at);
            const __m256d aIm = _mm256_loadu_pd(at + 4);
            const __m256d bRe = _mm256_loadu_pd(at + 8);
            const __m256d bIm = _mm256_loadu_pd(at + 12);
            __m256d v0, v1;
            interleave(_mm256_sub_pd(aRe, bIm), _mm256_add_pd(aIm, bRe), v0, v1);
            _mm256_storeu_pd(d + 2 * low, v0);
            _mm256_storeu_pd(d + 2 * low + 4, v1);
            interleave(reversed(_mm256_add_pd(aRe, bIm)), reversed(_mm256_sub_pd(bRe, aIm)), v0, v1);
            _mm256_storeu_pd(d + 2 * (high - 3), v0);
            _mm256_storeu_pd(d + 2 * (high - 1), v1);
        }
    }
}
#endif

using ProductSumFunction = void (*)(double*, bool, const double*, int64_t, const double*, int64_t, int32_t,
                                   int32_t);
using CrossProductSumFunction = void (*)(double*, bool, const double*, int64_t, const double*, int64_t, int64_t,
                                        int32_t, int32_t);

// Every kernel in the form this processor runs best: the AVX2 forms where
// they were built and the processor has AVX2 and FMA, else the portable ones.
struct Kernels {
    StageFunctions stages;
    void (*split)(double*, const OsiComplex*, int32_t, double);
    void (*pack)(OsiComplex*, const double*, int32_t);
    ProductSumFunction productSum;
    CrossProductSumFunction crossProductSum;
};

// Chosen once, on first use.
const Kernels& kernels()
{
    static const Kernels chosen = [] {
#ifdef QM_FFT_AVX2
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
            return Kernels{stageFunctionsOf<Avx2Stages, Avx2SortedPasses>(), &splitAvx2, &packAvx2,
                           &productSumAvx2, &crossProductSumAvx2};
#endif
        return Kernels{stageFunctionsOf<ScalarStages, ScalarSortedPasses>(), &splitPortable, &packPortable,
                       &productSumPortable, &crossProductSumPortable};
    }();
    return chosen;
}

// From this order on the tiles beat the table (the array leaves the cache).
constexpr int32_t TileReorderOrder = 12;

} // namespace

void fftKernelStages(OsiComplex* x, int32_t order, const OsiComplex* stageWeights, bool inverse)
{
    const int32_t n = int32_t{1} << order;
    const StageFunctions& f = kernels().stages;
    (inverse ? f.inverse : f.forward)(x, n, n, stageWeights);
}

void fftKernelStagesPortable(OsiComplex* x, int32_t order, const OsiComplex* stageWeights, bool inverse)
{
    const int32_t n = int32_t{1} << order;
    (inverse ? &stages<ScalarStages, true> : &stages<ScalarStages, false>)(x, n, n, stageWeights);
}

void fftKernelStagesFromBitReversed(OsiComplex* x, int32_t order, const OsiComplex* stageWeights, bool inverse)
{
    const int32_t n = int32_t{1} << order;
    const StageFunctions& f = kernels().stages;
    (inverse ? f.inverseFromBitReversed : f.forwardFromBitReversed)(x, n, n, stageWeights);
}

void fftKernelStagesFromBitReversedPortable(OsiComplex* x, int32_t order, const OsiComplex* stageWeights,
                                            bool inverse)
{
    const int32_t n = int32_t{1} << order;
    (inverse ? &stages<ScalarStages, true, true> : &stages<ScalarStages, false, true>)(x, n, n, stageWeights);
}

void fftKernelSorted(OsiComplex* x, OsiComplex* scratch, int32_t order, const OsiComplex* stageWeights,
                     bool inverse, double scale)
{
    const StageFunctions& f = kernels().stages;
    (inverse ? f.inverseSorted : f.forwardSorted)(x, scratch, order, stageWeights, scale);
}

void fftKernelSortedPortable(OsiComplex* x, OsiComplex* scratch, int32_t order, const OsiComplex* stageWeights,
                             bool inverse, double scale)
{
    (inverse ? &sortedStages<ScalarSortedPasses, true> : &sortedStages<ScalarSortedPasses, false>)(
        x, scratch, order, stageWeights, scale);
}

void fftKernelStagesAfterFirst(OsiComplex* x, int32_t order, const OsiComplex* stageWeights, bool inverse)
{
    const int32_t n = int32_t{1} << order;
    if (n < 4)
        return;
    const StageFunctions& f = kernels().stages;
    const StageFunction run = inverse ? f.inverse : f.forward;
    run(x, n / 2, n, stageWeights);
    run(x + n / 2, n / 2, n, stageWeights);
}

void fftKernelReorder(OsiComplex* x, int32_t order, const int32_t* swapPairs, double scale)
{
    if (order >= TileReorderOrder)
        reorderByTiles(x, order, scale);
    else if (swapPairs)
        reorderByPairs(x, order, swapPairs, scale);
    else if (order == 0 && scale != 1.0)
        x[0] *= scale;
}

void fftKernelProductSum(double* sum, bool add, const double* x, int64_t xStride, const double* h,
                         int64_t hStride, int32_t terms, int32_t groups)
{
    kernels().productSum(sum, add, x, xStride, h, hStride, terms, groups);
}

void fftKernelProductSumPortable(double* sum, bool add, const double* x, int64_t xStride, const double* h,
                                 int64_t hStride, int32_t terms, int32_t groups)
{
    productSumPortable(sum, add, x, xStride, h, hStride, terms, groups);
}

void fftKernelCrossProductSum(double* sum, bool add, const double* x, int64_t xStride, const double* h,
                              int64_t hStride, int64_t crossOffset, int32_t terms, int32_t chunks)
{
    kernels().crossProductSum(sum, add, x, xStride, h, hStride, crossOffset, terms, chunks);
}

void fftKernelCrossProductSumPortable(double* sum, bool add, const double* x, int64_t xStride, const double* h,
                                      int64_t hStride, int64_t crossOffset, int32_t terms, int32_t chunks)
{
    crossProductSumPortable(sum, add, x, xStride, h, hStride, crossOffset, terms, chunks);
}

void fftKernelSplit(double* split, const OsiComplex* x, int32_t p, double scale)
{
    kernels().split(split, x, p, scale);
}

void fftKernelSplitPortable(double* split, const OsiComplex* x, int32_t p, double scale)
{
    splitPortable(split, x, p, scale);
}

void fftKernelPack(OsiComplex* y, const double* split, int32_t p)
{
    kernels().pack(y, split, p);
}

void fftKernelPackPortable(OsiComplex* y, const double* split, int32_t p)
{
    packPortable(y, split, p);
}

void fftKernelSwapPairs(int32_t* pairs, int32_t order)
{
    const int32_t n = int32_t{1} << order;
    int32_t swapped = 0;
    int32_t fixed = n - (int32_t{1} << ((order + 1) / 2));
    int32_t j = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (j > i) {
            pairs[swapped++] = i;
            pairs[swapped++] = j;
        } else if (j == i) {
            pairs[fixed++] = i;
        }
        int32_t m = n / 2;
        while (m >= 1 && j >= m) {
            j -= m;
            m /= 2;
        }
        j += m;
    }
}
