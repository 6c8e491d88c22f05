// Points handed to the spline and fitting initialisers from two plain
// arrays, as the tests and benchmarks build them.
#pragma once

#include <vector>

namespace qmtest {

struct Points {
    std::vector<double> x;
    std::vector<double> y;
};

// The initialisers' point callback over a Points given as user; never aborts.
inline bool pointCallback(int i, double& x, double& y, void* user)
{
    auto* p = static_cast<Points*>(user);
    x = p->x[i];
    y = p->y[i];
    return false;
}

} // namespace qmtest
