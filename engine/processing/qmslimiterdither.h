// The final stage's triangular dither, a run of frames at a time: per
// sample, A then B of each frame, the amplitude times a triangular value in
// -1 .. 1 from the limiter's own generator. The arithmetic, step by step:
// qmslimiterdither.cpp.
#pragma once

#include <cstdint>

namespace qmslimiter {

// Frames whose dither one call makes, at most.
constexpr int DitherRun = 32;

// The dither of `frames` (1 .. DitherRun) frames into noise (A and B of
// each frame interleaved; room for 2 * frames values rounded up to a
// multiple of eight), times `amplitude` (linear), from the generator at
// `state`; gives the generator's state after the 2 * frames values used.
uint32_t triangularDither(uint32_t state, int frames, double amplitude, double* noise);

} // namespace qmslimiter
