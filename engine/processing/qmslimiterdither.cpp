// The final stage's triangular dither.
//
// What it computes, per sample (A, then B, of each frame):
//   r = the generator's next value, uniform in 0 .. 2^31 - 1 (rand()'s range)
//   u = 2 (r - (2^30 - 1)) / (2^31 - 1)          uniform in -1 .. 1
//   t = 1 - sqrt(u)  for u >= 0,  sqrt(-u) - 1  for u < 0     triangular in -1 .. 1
//   dither = D t, D the amplitude: threshold 1 / 2^(bits - 1), one step of
//   the word length.
// The generator is the limiter's own 32-bit xorshift (rand() locks); its
// values of a run come in stretches side by side (randomRun, in the
// header), and the folding below takes eight values at a time in the
// widest vectors the processor has; both give exactly the values of the
// steps above, one after another.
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

} // namespace

// A uniform u in -1 .. 1 is folded to 1 - sqrt(u) for u >= 0 and
// sqrt(-u) - 1 below, without a branch: the sign bit of u goes onto
// 1 - sqrt(|u|) with its own sign cleared, as copysign does. Eight values go side by side: a division and a square root each
// wait on the processor's one divider, which takes a vector of eight about
// as fast as a pair, and both round exactly, at any width.
QM_VECTOR_CLONES void qmslimiter::triangularNoise(const uint32_t* values, int frames, double amplitude,
                                                  double* noise)
{
    for (int first = 0; first < 2 * frames; first += 8) {
        Double8 r;
        for (int i = 0; i < 8; ++i)
            r[i] = double(int32_t(values[first + i] >> 1));
        const Double8 u = 2.0 * (r - RandomCentre) / RandomMaximum;
        Double8 root = u;
        clearSigns(root);
        for (int i = 0; i < 8; ++i)
            root[i] = std::sqrt(root[i]);
        Double8 folded = 1.0 - root;
        clearSigns(folded);
        BitsOf<Double8>::Type uBits, foldedBits;
        std::memcpy(&uBits, &u, sizeof uBits);
        std::memcpy(&foldedBits, &folded, sizeof foldedBits);
        foldedBits |= uBits & INT64_MIN;
        std::memcpy(&folded, &foldedBits, sizeof folded);
        const Double8 t = amplitude * folded;
        std::memcpy(noise + first, &t, sizeof t);
    }
}

