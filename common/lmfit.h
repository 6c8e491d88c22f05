// Levenberg-Marquardt least-squares minimisation with the lmfit calling
// convention (a control record, an evaluation callback and an opaque data
// pointer), carried out by MINPACK's lmdif with a forward-difference Jacobian.
#pragma once

// Settings (filled by lm_initialize_control) and results of one minimisation.
struct lm_control_type {
    double ftol;       // relative error wanted in the sum of squares
    double xtol;       // relative error wanted between two approximations
    double gtol;       // orthogonality wanted between residuals and Jacobian
    double epsilon;    // relative step of the forward differences
    double stepbound;  // bound of the first step, relative to the scaled parameters
    int maxcall;       // evaluations allowed, per parameter plus one
    int nfev;          // result: evaluations made
    // Result: 0 improper input; 1 to 3 the sum of squares or the parameters
    // converged; 4 residuals orthogonal to the Jacobian; 5 maxcall reached;
    // 6 to 8 tolerances too small for further progress; negative: the
    // evaluation asked to stop (the value it set).
    int info;
};

// Fills fvec[0 .. m_dat - 1] with the residuals at par. Setting *info to a
// negative value stops the minimisation.
using lm_evaluate_ftype = void(const double* par, int m_dat, double* fvec, void* data, int* info);
// Progress report: iflag 0 at the start of every iteration, -1 once at the
// end; iter counts iterations and nfev evaluations.
using lm_print_ftype = void(int n_par, const double* par, int m_dat, const double* fvec, void* data,
                            int iflag, int iter, int nfev);

void lm_initialize_control(lm_control_type* control);
// Minimises the sum of squares of m_dat residuals over the n_par parameters
// par, which hold the starting values and receive the result. printout may be
// null. The outcome is in control->info and control->nfev.
void lm_minimize(int m_dat, int n_par, double* par, lm_evaluate_ftype* evaluate, lm_print_ftype* printout,
                 void* data, lm_control_type* control);
