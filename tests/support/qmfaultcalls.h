// Which calls a test that fails the k-th file call of a run fails, for
// every k it tries: all of them for a short run or a full sweep, else the
// first and last ones and an even spread between.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "qmtestbuild.h"

namespace qmfault {

// How many calls a sampled sweep fails: those at each end of the run, and
// about how many evenly between them.
struct Sample {
    int64_t ends;
    int64_t between;
};
// The release run checks what every failure leads to on a wide sample.
inline constexpr Sample WideSample{12, 24};
// For runs that each start a program and design a filter anew: the first
// and last calls and an even spread of about 16 in all.
inline constexpr Sample NarrowSample{1, 15};
// A sanitized build, whose runs are many times slower, looks for the memory
// faults along the same paths, which the first and last calls and a few
// between show; it takes this sample whatever the test asks for.
inline constexpr Sample SanitizedSample{1, 4};

// The calls a sweep fails: every one of `calls` when QM_IOFAULT_EVERY is set
// in the environment (the full sweep) or when they are few; otherwise the
// first and last ones and an even spread between them.
inline std::vector<int64_t> sweptCalls(int64_t calls, Sample sample = WideSample)
{
    if (qmtest::SanitizedBuild)
        sample = SanitizedSample;
    const char* every = std::getenv("QM_IOFAULT_EVERY");
    const int64_t stride = std::max<int64_t>(1, (calls - 2 * sample.ends) / sample.between);
    std::vector<int64_t> chosen;
    for (int64_t k = 1; k <= calls; ++k) {
        const bool atAnEnd = k <= sample.ends || k > calls - sample.ends;
        if ((every && *every) || atAnEnd || (k - sample.ends) % stride == 0)
            chosen.push_back(k);
    }
    return chosen;
}

// The same for a run whose calls are of several kinds (kinds[k - 1] the
// kind of call k): the first and last call of each kind are failed as well,
// so that a sample leaves no kind out.
template <class Kind>
std::vector<int64_t> sweptCalls(const std::vector<Kind>& kinds)
{
    std::vector<int64_t> chosen = sweptCalls(int64_t(kinds.size()));
    std::map<Kind, std::pair<int64_t, int64_t>> ends;
    for (int64_t k = 1; k <= int64_t(kinds.size()); ++k) {
        ends.try_emplace(kinds[size_t(k - 1)], k, k).first->second.second = k;
    }
    for (const auto& [kind, firstAndLast] : ends) {
        chosen.push_back(firstAndLast.first);
        chosen.push_back(firstAndLast.second);
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
}

} // namespace qmfault
