// The final stage's triangular dither.
//
// What it computes, per sample (A, then B, of each frame):
//   r = the generator's next value, uniform in 0 .. 2^31 - 1 (rand()'s range)
//   u = 2 (r - (2^30 - 1)) / (2^31 - 1)          uniform in -1 .. 1
//   t = 1 - sqrt(u)  for u >= 0,  sqrt(-u) - 1  for u < 0     triangular in -1 .. 1
//   dither = D t, D the amplitude: threshold 1 / 2^(bits - 1), one step of
//   the word length.
// The generator is the limiter's own 32-bit xorshift (rand() locks). Below,
// the generator's values of a run come in stretches side by side, and the
// folding takes eight values at a time in the widest vectors the processor
// has; both give exactly the values of the steps above, one after another.
#include "qmslimiterdither.h"

#include <cmath>
#include <cstring>

#include "covectorclones.h"
#include "qmslimitervectors.h"

using namespace qmslimiter;

namespace {

// rand()'s range is 0 .. RandomMaximum; (RandomMaximum + 1) / 2 - 1 centres it.
constexpr double RandomMaximum = 2147483647.0;
constexpr double RandomCentre = 1073741823.0;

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

constexpr EightSteps EightStepTable = eightStepTable();

[[gnu::always_inline]] inline uint32_t eightSteps(uint32_t x)
{
    const auto& t = EightStepTable.byte;
    return t[0][x & 255] ^ t[1][(x >> 8) & 255] ^ t[2][(x >> 16) & 255] ^ t[3][x >> 24];
}

// Values of a run: the generator's next `Count` (a multiple of 8) states in
// order; the state moves on by `used` (1 .. Count) steps. One step after
// another, each value waits for the one before it; here the run splits into
// stretches of eight, whose first states come by table, so the stretches
// go side by side and give the same values.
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

// The triangular dither of `frames` frames from the generator's values (two
// a frame, A then B), times the amplitude; `values` and `noise` reach to a
// whole number of stretches of eight. A uniform u in -1 .. 1 is folded to
// 1 - sqrt(u) for u >= 0 and sqrt(-u) - 1 below, without a branch: the sign
// bit of u goes onto 1 - sqrt(|u|) with its own sign cleared, as copysign
// does. Eight values go side by side: a division and a square root each
// wait on the processor's one divider, which takes a vector of eight about
// as fast as a pair, and both round exactly, at any width.
[[gnu::always_inline]] inline void triangularNoise(const uint32_t* values, int frames, double amplitude, double* noise)
{
    for (int first = 0; first < 2 * frames; first += 8) {
        Quad r;
        for (int i = 0; i < 8; ++i)
            r[i] = double(int32_t(values[first + i] >> 1));
        const Quad u = 2.0 * (r - RandomCentre) / RandomMaximum;
        Quad root = u;
        clearSigns(root);
        for (int i = 0; i < 8; ++i)
            root[i] = std::sqrt(root[i]);
        Quad folded = 1.0 - root;
        clearSigns(folded);
        BitsOf<Quad>::Type uBits, foldedBits;
        std::memcpy(&uBits, &u, sizeof uBits);
        std::memcpy(&foldedBits, &folded, sizeof foldedBits);
        foldedBits |= uBits & INT64_MIN;
        std::memcpy(&folded, &foldedBits, sizeof folded);
        const Quad t = amplitude * folded;
        std::memcpy(noise + first, &t, sizeof t);
    }
}

} // namespace

QM_VECTOR_CLONES uint32_t qmslimiter::triangularDither(uint32_t state, int frames, double amplitude, double* noise)
{
    uint32_t values[2 * DitherRun];
    randomRun<2 * DitherRun>(state, 2 * frames, values);
    triangularNoise(values, frames, amplitude, noise);
    return state;
}
