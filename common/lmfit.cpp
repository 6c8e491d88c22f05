/*
 * Provides the lmfit entry points on top of MINPACK's lmdif. lm_initialize_control fills in
 * default tolerances and limits. lm_minimize allocates lmdif's work arrays, packs the caller's
 * callbacks and data pointer into a Call record that lmdif passes back as its opaque pointer, and
 * copies the outcome into the control record. evaluateForLmdif converts between the two callback
 * conventions and keeps the iteration and evaluation counts in the Call.
 */
#include "lmfit.h"

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <cminpack.h>

namespace {

// Tolerances a little above the machine precision, as lmfit uses them.
constexpr double DefaultTolerance = 30.0 * DBL_EPSILON;

// Per-run state shared by lm_minimize and evaluateForLmdif; both counters start at 0.
struct Call {
    lm_evaluate_ftype* evaluate;
    lm_print_ftype* printout;
    void* data;
    int iterations;
    int evaluations;
};

// lmdif's callback: iflag 1 and 2 ask for residuals, 0 for a progress report.
int evaluateForLmdif(void* p, int m, int n, const double* x, double* fvec, int iflag)
{
    Call& call = *static_cast<Call*>(p);
    if (iflag == 0) {
        ++call.iterations;
        if (call.printout)
            call.printout(n, x, m, fvec, call.data, 0, call.iterations, call.evaluations);
        return 0;
    }
    int info = 0;
    ++call.evaluations;
    call.evaluate(x, m, fvec, call.data, &info);
    // A negative info goes back to lmdif, which stops and reports it as its result; any other
    // value lets the run go on.
    return info < 0 ? info : 0;
}

}  // namespace

void lm_initialize_control(lm_control_type* control)
{
    if (!control)
        return;
    control->ftol = DefaultTolerance;
    control->xtol = DefaultTolerance;
    control->gtol = DefaultTolerance;
    control->epsilon = DefaultTolerance;
    control->stepbound = 100.0;
    control->maxcall = 100;
    control->nfev = 0;
    control->info = 0;
}

void lm_minimize(int m_dat, int n_par, double* par, lm_evaluate_ftype* evaluate, lm_print_ftype* printout,
                 void* data, lm_control_type* control)
{
    if (!control)
        return;
    control->info = 0;
    control->nfev = 0;
    // These returns leave info at 0, the improper-input result.
    if (!par || !evaluate || n_par < 1 || m_dat < n_par || control->maxcall < 1)
        return;

    const std::size_t m = std::size_t(m_dat);
    const std::size_t n = std::size_t(n_par);
    std::vector<double> fvec(m), fjac(m * n), diag(n), qtf(n), wa1(n), wa2(n), wa3(n), wa4(m);
    std::vector<int> ipvt(n);
    Call call{evaluate, printout, data, 0, 0};
    // Evaluations allowed per parameter plus one: maxcall 100 with 3 parameters gives 400. It is
    // computed in 64 bits and clamped to INT32_MAX.
    const long long maxfev = (long long)control->maxcall * (n_par + 1);
    const int mode = 1;  // scale the parameters internally
    int nfev = 0;         // lmdif's own count; ours also covers a stopped run
    const int info = lmdif(evaluateForLmdif, &call, m_dat, n_par, par, fvec.data(), control->ftol, control->xtol,
                           control->gtol, maxfev > INT32_MAX ? INT32_MAX : int(maxfev), control->epsilon,
                           diag.data(), mode, control->stepbound, printout ? 1 : 0, &nfev, fjac.data(), m_dat,
                           ipvt.data(), qtf.data(), wa1.data(), wa2.data(), wa3.data(), wa4.data());
    control->info = info;
    // The Call count includes the evaluation that asked to stop.
    control->nfev = call.evaluations;
    if (printout)
        printout(n_par, par, m_dat, fvec.data(), data, -1, call.iterations, call.evaluations);
}
