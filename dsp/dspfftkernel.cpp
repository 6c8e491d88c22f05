#include "dspfftkernel.h"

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

// Portable stages, one complex value at a time.
struct ScalarStages {
    // One radix-2 stage of span h over blocks of 2h points; w = W_2h table.
    template <bool Inverse>
    static void radix2(OsiComplex* x, int32_t len, int32_t h, const OsiComplex* w)
    {
        for (int32_t b = 0; b < len; b += 2 * h) {
            OsiComplex* p0 = x + b;
            OsiComplex* p1 = p0 + h;
            for (int32_t j = 0; j < h; ++j) {
                const OsiComplex a = p0[j];
                const OsiComplex c = p1[j];
                p0[j] = a + c;
                p1[j] = (a - c) * twiddle<Inverse>(w[j]);
            }
        }
    }

    // Two stages fused (spans 2q and q) over blocks of 4q points; w1 is the
    // W_4q table and w2 the W_2q table. The twiddle of the second quarter is
    // W^(j + q) = W^j * W^(N/4), a quarter turn.
    template <bool Inverse>
    static void radix4(OsiComplex* x, int32_t len, int32_t q, const OsiComplex* w1, const OsiComplex* w2)
    {
        if (q == 1) {
            radix4Last<Inverse>(x, len);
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
                const OsiComplex t3 = t1 * t2;
                const OsiComplex a0 = p0[j] + p2[j];
                const OsiComplex a1 = p1[j] + p3[j];
                const OsiComplex b0 = p0[j] - p2[j];
                const OsiComplex b1 = quarterTurn<Inverse>(p1[j] - p3[j]);
                p0[j] = a0 + a1;
                p1[j] = (a0 - a1) * t2;
                p2[j] = (b0 + b1) * t1;
                p3[j] = (b0 - b1) * t3;
            }
        }
    }

    // The last two stages (spans 2 and 1), whose twiddles are 1 and a
    // quarter turn.
    template <bool Inverse>
    static void radix4Last(OsiComplex* x, int32_t len)
    {
        for (int32_t b = 0; b < len; b += 4) {
            const OsiComplex a0 = x[b] + x[b + 2];
            const OsiComplex a1 = x[b + 1] + x[b + 3];
            const OsiComplex b0 = x[b] - x[b + 2];
            const OsiComplex b1 = quarterTurn<Inverse>(x[b + 1] - x[b + 3]);
            x[b] = a0 + a1;
            x[b + 1] = a0 - a1;
            x[b + 2] = b0 + b1;
            x[b + 3] = b0 - b1;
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

    template <bool Inverse>
    QM_AVX2 static void radix2(OsiComplex* x, int32_t len, int32_t h, const OsiComplex* w)
    {
        if (h < 2) {
            ScalarStages::radix2<Inverse>(x, len, h, w);
            return;
        }
        double* d = reinterpret_cast<double*>(x);
        const double* wd = reinterpret_cast<const double*>(w);
        for (int32_t b = 0; b < 2 * len; b += 4 * h) {
            double* p0 = d + b;
            double* p1 = p0 + 2 * h;
            for (int32_t j = 0; j < 2 * h; j += 4) {
                const __m256d a = _mm256_loadu_pd(p0 + j);
                const __m256d c = _mm256_loadu_pd(p1 + j);
                _mm256_storeu_pd(p0 + j, _mm256_add_pd(a, c));
                _mm256_storeu_pd(p1 + j, multiply<Inverse>(_mm256_sub_pd(a, c), _mm256_loadu_pd(wd + j)));
            }
        }
    }

    template <bool Inverse>
    QM_AVX2 static void radix4(OsiComplex* x, int32_t len, int32_t q, const OsiComplex* w1, const OsiComplex* w2)
    {
        if (q == 1) {
            radix4Last<Inverse>(x, len);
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
                const __m256d t3 = multiply<false>(t1, t2);
                const __m256d x0 = _mm256_loadu_pd(p0 + j);
                const __m256d x1 = _mm256_loadu_pd(p1 + j);
                const __m256d x2 = _mm256_loadu_pd(p2 + j);
                const __m256d x3 = _mm256_loadu_pd(p3 + j);
                const __m256d a0 = _mm256_add_pd(x0, x2);
                const __m256d a1 = _mm256_add_pd(x1, x3);
                const __m256d b0 = _mm256_sub_pd(x0, x2);
                const __m256d b1 = quarterTurn<Inverse>(_mm256_sub_pd(x1, x3));
                _mm256_storeu_pd(p0 + j, _mm256_add_pd(a0, a1));
                _mm256_storeu_pd(p1 + j, multiply<Inverse>(_mm256_sub_pd(a0, a1), t2));
                _mm256_storeu_pd(p2 + j, multiply<Inverse>(_mm256_add_pd(b0, b1), t1));
                _mm256_storeu_pd(p3 + j, multiply<Inverse>(_mm256_sub_pd(b0, b1), t3));
            }
        }
    }

    template <bool Inverse>
    QM_AVX2 static void radix4Last(OsiComplex* x, int32_t len)
    {
        double* d = reinterpret_cast<double*>(x);
        const __m128d signs = Inverse ? _mm_set_pd(0.0, -0.0) : _mm_set_pd(-0.0, 0.0);
        for (int32_t b = 0; b < 2 * len; b += 8) {
            const __m128d x0 = _mm_loadu_pd(d + b);
            const __m128d x1 = _mm_loadu_pd(d + b + 2);
            const __m128d x2 = _mm_loadu_pd(d + b + 4);
            const __m128d x3 = _mm_loadu_pd(d + b + 6);
            const __m128d a0 = _mm_add_pd(x0, x2);
            const __m128d a1 = _mm_add_pd(x1, x3);
            const __m128d b0 = _mm_sub_pd(x0, x2);
            const __m128d d1 = _mm_sub_pd(x1, x3);
            const __m128d b1 = _mm_xor_pd(_mm_shuffle_pd(d1, d1, 1), signs);
            _mm_storeu_pd(d + b, _mm_add_pd(a0, a1));
            _mm_storeu_pd(d + b + 2, _mm_sub_pd(a0, a1));
            _mm_storeu_pd(d + b + 4, _mm_add_pd(b0, b1));
            _mm_storeu_pd(d + b + 6, _mm_sub_pd(b0, b1));
        }
    }
};
#endif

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
    for (; span >= 2; span /= 4) {
        const int32_t q = span / 2;
        Stages::template radix4<Inverse>(x, len, q, w + (n - 4 * q), w + (n - 2 * q));
    }
}

// Depth first: two stages over the whole sub-transform, then its four
// quarters are independent sub-transforms of len / 4 points.
template <class Stages, bool Inverse>
void stages(OsiComplex* x, int32_t len, int32_t n, const OsiComplex* w)
{
    if (len <= CacheBlock) {
        stagesInCache<Stages, Inverse>(x, len, n, w);
        return;
    }
    const int32_t q = len / 4;
    Stages::template radix4<Inverse>(x, len, q, w + (n - len), w + (n - len / 2));
    for (int32_t k = 0; k < 4; ++k)
        stages<Stages, Inverse>(x + k * q, q, n, w);
}

using StageFunction = void (*)(OsiComplex*, int32_t, int32_t, const OsiComplex*);

struct StageFunctions {
    StageFunction forward;
    StageFunction inverse;
};

const StageFunctions& stageFunctions()
{
    static const StageFunctions chosen = [] {
#ifdef QM_FFT_AVX2
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
            return StageFunctions{&stages<Avx2Stages, false>, &stages<Avx2Stages, true>};
#endif
        return StageFunctions{&stages<ScalarStages, false>, &stages<ScalarStages, true>};
    }();
    return chosen;
}

// Reordering by the swap table; cheap while the array sits in cache.
void reorderByTable(OsiComplex* x, int32_t n, const int32_t* swapTable, double scale)
{
    if (scale == 1.0) {
        for (int32_t i = 0; i < n; ++i) {
            const int32_t j = swapTable[i];
            if (j > i) {
                const OsiComplex t = x[i];
                x[i] = x[j];
                x[j] = t;
            }
        }
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        const int32_t j = swapTable[i];
        if (j < 0)
            continue;
        const OsiComplex t = x[i];
        x[i] = x[j] * scale;
        if (j != i)
            x[j] = t * scale;
    }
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

// From this order on the tiles beat the table (the array leaves the cache).
constexpr int32_t TileReorderOrder = 12;

} // namespace

void fftKernelStages(OsiComplex* x, int32_t order, const OsiComplex* stageWeights, bool inverse)
{
    const int32_t n = int32_t{1} << order;
    const StageFunctions& f = stageFunctions();
    (inverse ? f.inverse : f.forward)(x, n, n, stageWeights);
}

void fftKernelStagesPortable(OsiComplex* x, int32_t order, const OsiComplex* stageWeights, bool inverse)
{
    const int32_t n = int32_t{1} << order;
    (inverse ? &stages<ScalarStages, true> : &stages<ScalarStages, false>)(x, n, n, stageWeights);
}

void fftKernelStagesAfterFirst(OsiComplex* x, int32_t order, const OsiComplex* stageWeights, bool inverse)
{
    const int32_t n = int32_t{1} << order;
    if (n < 4)
        return;
    const StageFunctions& f = stageFunctions();
    const StageFunction run = inverse ? f.inverse : f.forward;
    run(x, n / 2, n, stageWeights);
    run(x + n / 2, n / 2, n, stageWeights);
}

void fftKernelReorder(OsiComplex* x, int32_t order, const int32_t* swapTable, double scale)
{
    const int32_t n = int32_t{1} << order;
    if (order >= TileReorderOrder)
        reorderByTiles(x, order, scale);
    else if (swapTable)
        reorderByTable(x, n, swapTable, scale);
    else if (n == 1 && scale != 1.0)
        x[0] *= scale;
}
