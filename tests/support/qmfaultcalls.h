// Which calls a test that fails the k-th file call of a run fails, for
// every k it tries: all of them for a short run or a full sweep, else the
// first and last ones and an even spread between.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qmfault {

// The calls a sweep fails: every one of `calls` when QM_IOFAULT_EVERY is set
// in the environment (the full sweep) or when they are few; otherwise the
// first and last ones and an even spread between them.
inline std::vector<int64_t> sweptCalls(int64_t calls)
{
    constexpr int64_t Ends = 12;
    constexpr int64_t Between = 24;
    const char* every = std::getenv("QM_IOFAULT_EVERY");
    std::vector<int64_t> chosen;
    for (int64_t k = 1; k <= calls; ++k) {
        const bool atAnEnd = k <= Ends || k > calls - Ends;
        const int64_t stride = std::max<int64_t>(1, (calls - 2 * Ends) / Between);
        if ((every && *every) || atAnEnd || (k - Ends) % stride == 0)
            chosen.push_back(k);
    }
    return chosen;
}

} // namespace qmfault
