// The radix kernels behind OsiFourierTransform: decimation-in-frequency
// stages on an array of 2^order complex points (natural-order input,
// bit-reversed output) and the reordering into natural order.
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

// The bit-reversal permutation of 2^order points as N indices: first the
// pairs (i, j) with j the reverse of i and i < j, then the indices that are
// their own reverse (2^ceil(order / 2) of them). Small arrays are reordered
// by walking it, without a test per index.
void fftKernelSwapPairs(int32_t* pairs, int32_t order);
