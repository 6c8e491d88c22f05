// The radix kernels behind OsiFourierTransform: decimation-in-frequency
// stages on an array of 2^order complex points (natural-order input,
// bit-reversed output) and the reordering into natural order, and the
// self-sorting passes that go from natural order to natural order.
//
// Twiddles come from a stage table of N - 1 values: for every sub-transform
// length L = N, N/2, ..., 2 the L/2 values W_L^j = e^(-2 pi i j / L) at offset
// N - L, so each stage reads its twiddles contiguously. Its first N/2 values
// are the order's own weights W_N^k.
#pragma once

#include <cstdint>

#include "mdlcomplex.h"

// Every stage of an N-point transform in place; the result is left in
// bit-reversed order, unscaled. The inverse uses the conjugate twiddles.
void fftKernelStages(OsiComplex* x, int32_t order, const OsiComplex* stageWeights, bool inverse);

// The same stages one complex value at a time, as they run on processors
// without AVX2 and FMA (fftKernelStages picks the fastest at run time).
void fftKernelStagesPortable(OsiComplex* x, int32_t order, const OsiComplex* stageWeights, bool inverse);

// Every stage run backwards (decimation in time): input in bit-reversed
// order, as fftKernelStages leaves it, result in natural order, unscaled.
void fftKernelStagesFromBitReversed(OsiComplex* x, int32_t order, const OsiComplex* stageWeights, bool inverse);
void fftKernelStagesFromBitReversedPortable(OsiComplex* x, int32_t order, const OsiComplex* stageWeights,
                                            bool inverse);

// The whole transform into natural order, every value multiplied by scale,
// without a reordering pass: self-sorting passes that go from x to scratch
// (N points of the caller's) and back, ending in x. Transforms take it up to
// FftSortedMaxOrder, whose scratch is 128 KB; larger ones, as long filter
// responses use, run the stages in place and fftKernelReorder and so need
// no second array.
constexpr int32_t FftSortedMaxOrder = 13;
void fftKernelSorted(OsiComplex* x, OsiComplex* scratch, int32_t order, const OsiComplex* stageWeights,
                     bool inverse, double scale);
void fftKernelSortedPortable(OsiComplex* x, OsiComplex* scratch, int32_t order, const OsiComplex* stageWeights,
                             bool inverse, double scale);

// Every stage but the first (span N/2), for arrays whose first stage was done
// while loading them.
void fftKernelStagesAfterFirst(OsiComplex* x, int32_t order, const OsiComplex* stageWeights, bool inverse);

// Bit-reversal permutation in place, every value multiplied by scale (not
// when scale is exactly 1.0). swapPairs lists the permutation of the order
// as fftKernelSwapPairs builds it.
void fftKernelReorder(OsiComplex* x, int32_t order, const int32_t* swapPairs, double scale);

// Sums of spectrum products in planar groups: each group of 8 doubles holds
// the real parts of 4 complex values, then their imaginary parts. For every
// group g of `groups`, sum[g] = x_t[g] * h_t[g] summed over the terms t = 0
// .. terms - 1 (added to what sum holds when `add`), term t's spectra
// starting at x + t * xStride and h + t * hStride (in doubles; strides may
// be negative).
void fftKernelProductSum(double* sum, bool add, const double* x, int64_t xStride, const double* h,
                         int64_t hStride, int32_t terms, int32_t groups);
void fftKernelProductSumPortable(double* sum, bool add, const double* x, int64_t xStride, const double* h,
                                 int64_t hStride, int32_t terms, int32_t groups);

// Crossed sums over split spectra (see below), one chunk of 16 doubles at a
// time: for every chunk c of `chunks`, with X = x_t's chunk, D = h_t's chunk
// and C = the chunk crossOffset doubles after D, sum's A part = X.A * D.A +
// X.B * C.A and its B part = X.B * D.B + X.A * C.B, summed over the terms
// (added to what sum holds when `add`); strides as fftKernelProductSum's.
// So one input spectrum of two channels meets four responses: D carries
// each channel to itself, C each across to the other.
void fftKernelCrossProductSum(double* sum, bool add, const double* x, int64_t xStride, const double* h,
                              int64_t hStride, int64_t crossOffset, int32_t terms, int32_t chunks);
void fftKernelCrossProductSumPortable(double* sum, bool add, const double* x, int64_t xStride, const double* h,
                                      int64_t hStride, int64_t crossOffset, int32_t terms, int32_t chunks);

// Split spectra. The transform of two real signals a and b packed as a + i b
// (N = 2P points) holds both their spectra: A[k] = (X[k] + conj X[N - k]) / 2
// and B[k] = (X[k] - conj X[N - k]) / 2i, and bins P + 1 .. N - 1 of each are
// the conjugate mirror of bins 1 .. P - 1. A split spectrum keeps P + 1 bins
// of A and B, one of each mirror pair, in chunks of 4 bins, each two planar
// groups as fftKernelProductSum takes them: the real parts of A's four bins,
// their imaginary parts, then B's likewise (P / 4 + 1 chunks, P a power of
// two from 4; the last chunk's bins 1 .. 3 are left as they are). Packed
// spectra are in bit-reversed order, as fftKernelStages leaves them and
// fftKernelStagesFromBitReversed takes them, and the bins of a split
// spectrum in the order of the pairs' positions there; two split spectra
// multiply bin by bin all the same.
constexpr int32_t FftSplitChunkBins = 4;
constexpr int32_t FftSplitChunkDoubles = 4 * FftSplitChunkBins;

// The split spectrum of the packed spectrum x (2P points, bit-reversed),
// every value times scale.
void fftKernelSplit(double* split, const OsiComplex* x, int32_t p, double scale);
void fftKernelSplitPortable(double* split, const OsiComplex* x, int32_t p, double scale);

// The packed spectrum y (2P points, bit-reversed) of the two real signals
// whose split spectrum is given: y[k] = A[k] + i B[k].
void fftKernelPack(OsiComplex* y, const double* split, int32_t p);
void fftKernelPackPortable(OsiComplex* y, const double* split, int32_t p);

// The bit-reversal permutation of 2^order points as N indices: first the
// pairs (i, j) with j the reverse of i and i < j, then the indices that are
// their own reverse (2^ceil(order / 2) of them). Small arrays are reordered
// by walking it, without a test per index.
void fftKernelSwapPairs(int32_t* pairs, int32_t order);
