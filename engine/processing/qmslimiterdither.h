// The final stage's triangular dither, a run of frames at a time: per
// sample, A then B of each frame, the amplitude times a triangular value in
// -1 .. 1 from the limiter's own generator. The generator's steps are
// inlined into the frame loop that draws them (randomRun); the folding of
// its values to triangular ones is a call of its own (triangularNoise). The
// arithmetic, step by step: qmslimiterdither.cpp.
#pragma once

#include <cstdint>

namespace qmslimiter {

// Frames whose dither one run makes, at most.
constexpr int DitherRun = 32;

// The limiter's own generator (rand() locks): a 32-bit xorshift. Each value
// is the state after one more step; its top 31 bits give a uniform value in
// 0 .. 2^31 - 1, the range of the C library's rand().
constexpr uint32_t xorshiftStep(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The step is linear in the state's bits (over exclusive or), and so are
// eight of them: the state eight steps on is the exclusive or of what each
// byte of the state becomes on its own, looked up per byte.
struct EightSteps {
    uint32_t byte[4][256];
};

constexpr EightSteps eightStepTable()
{
    EightSteps t{};
    for (int b = 0; b < 4; ++b)
        for (uint32_t v = 0; v < 256; ++v) {
            uint32_t x = v << (8 * b);
            for (int i = 0; i < 8; ++i)
                x = xorshiftStep(x);
            t.byte[b][v] = x;
        }
    return t;
}

inline constexpr EightSteps EightStepTable = eightStepTable();

[[gnu::always_inline]] inline uint32_t eightSteps(uint32_t x)
{
    const auto& t = EightStepTable.byte;
    return t[0][x & 255] ^ t[1][(x >> 8) & 255] ^ t[2][(x >> 16) & 255] ^ t[3][x >> 24];
}

// Values of a run: the generator's next `Count` (a multiple of 8) states in
// order; the state moves on by `used` (1 .. Count) steps. One step after
// another, each value waits for the one before it; here the run splits into
// stretches of eight, whose first states come by table, so the stretches
// go side by side and give the same values. Inlined into the caller's loop,
// the steps overlap the work around them there.
template <int Count>
[[gnu::always_inline]] inline void randomRun(uint32_t& state, int used, uint32_t* values)
{
    constexpr int Stretches = Count / 8;
    uint32_t x[Stretches];
    x[0] = state;
    for (int j = 1; j < Stretches; ++j)
        x[j] = eightSteps(x[j - 1]);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < Stretches; ++j) {
            x[j] = xorshiftStep(x[j]);
            values[8 * j + i] = x[j];
        }
    state = values[used - 1];
}

// The triangular dither of `frames` (1 .. DitherRun) frames into noise (A
// and B of each frame interleaved) from the generator's values of randomRun
// (two a frame, A then B), times `amplitude` (linear); `values` and `noise`
// reach to 2 * frames rounded up to a multiple of eight.
void triangularNoise(const uint32_t* values, int frames, double amplitude, double* noise);

} // namespace qmslimiter
