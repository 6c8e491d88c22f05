/*
 * Builds weighting curves, which are tables of power factors for frequency bins, and shares them
 * between weightings through one process-wide list guarded by a spin lock. A weighting's attach()
 * opens a short-lived cache handle; under the lock it finds the curve with the same kind, spacing
 * and bin count, or has the weighting's synthesize() fill a new one and inserts it. The weighting
 * keeps only the bare pointer. Curves stay alive because the library's own handle keeps the handle
 * count above zero, and flush() refuses while any weighting is counted in Weightings.
 */
#include "dspweigh.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "cosync.h"

// The spin-lock word taken by every OsiSpinLockHold in this file; the three statics below change
// only while it is held.
int32_t OsiWeightingFunctionCache::Lock = 0;
int32_t OsiWeightingFunctionCache::Instance = 0;
OsiWeightingFunctionList* OsiWeightingFunctionCache::FunctionList = nullptr;
int32_t OsiWeightingFunctionCache::Weightings = 0;

namespace {

// The library's own handle: it keeps the curve list from load to unload, so
// curves made for one weighting outlive it and serve the next.
OsiWeightingFunctionCache InstanceCache;

// The A, B and C curves as levels in dB at a frequency in Hz: polynomials
// in the decimal logarithm of the frequency that approximate the weightings
// of sound level meters. B and C are flat (0 dB) over a middle band.
double aWeightingLevel(double frequency)
{
    const double x = std::log10(frequency);
    return (((((-0.46257 * x + 7.48418) * x - 49.8225) * x + 175.8629) * x - 361.39) * x + 451.6243) * x - 296.53;
}

double bWeightingLevel(double frequency)
{
    // Below 710 Hz and above 1570 Hz a polynomial applies; in between the level is 0 dB, which
    // gives the factor 1.
    if (frequency < 710.0) {
        const double x = std::log10(frequency);
        return ((3.357174 * x - 33.5026) * x + 109.1986) * x - 116.807;
    }
    if (frequency > 1570.0) {
        const double x = std::log10(frequency);
        return ((-9.00982 * x + 88.09598) * x - 287.951) * x + 314.5661;
    }
    return 0.0;
}

double cWeightingLevel(double frequency)
{
    // Same cubic form as the B curve, but the logarithm is taken of the frequency scaled by 4
    // below 170 Hz and by 1.021 above 1600 Hz.
    if (frequency < 170.0) {
        const double x = std::log10(4.0 * frequency);
        return ((3.357174 * x - 33.5026) * x + 109.1986) * x - 116.8055;
    }
    if (frequency > 1600.0) {
        const double x = std::log10(1.021 * frequency);
        return ((-9.00982 * x + 88.09598) * x - 287.951) * x + 314.5844;
    }
    return 0.0;
}

// Bins 1 .. n-1 take the power factor 10^(L/10) of the level at their
// frequency; bin 0 (0 Hz, where the logarithm has no value) copies bin 1.
void fillFromLevels(OsiWeightingFunction* function, double (*level)(double frequency))
{
    double* values = function->values();
    const double spacing = function->baseFrequency();
    // Example: at a spacing of 10 Hz, bin 100 is 1000 Hz. A level of -10 dB there gives 10^(-1) =
    // 0.1, and 0 dB gives 1.0.
    for (int32_t k = 1; k < function->numberOfSamples(); ++k)
        values[k] = std::pow(10.0, level(k * spacing) / 10.0);
    values[0] = values[1];
}

} // namespace

// ---------------------------------------------------------------------------
// Curves

OsiWeightingFunction::OsiWeightingFunction(MdlWeightingFunctionType type, double baseFrequency,
                                           int32_t numberOfSamples)
    : type_(type), baseFrequency_(baseFrequency), numberOfSamples_(0)
{
    // values_ starts null, so a non-positive count or a failed allocation leaves values() null and
    // the count 0; fillable() then refuses the curve.
    if (numberOfSamples > 0)
        values_ = new (std::nothrow) double[numberOfSamples];
    if (values_)
        numberOfSamples_ = numberOfSamples;
}

OsiWeightingFunction::OsiWeightingFunction(const OsiWeightingFunction& other)
    : type_(other.type_), baseFrequency_(other.baseFrequency_), numberOfSamples_(0)
{
    // A source without values gives a copy without values and a count of 0.
    if (other.values_ && other.numberOfSamples_ > 0)
        values_ = new (std::nothrow) double[other.numberOfSamples_];
    if (values_) {
        numberOfSamples_ = other.numberOfSamples_;
        std::copy_n(other.values_, numberOfSamples_, values_);
    }
}

OsiWeightingFunction::~OsiWeightingFunction()
{
    delete[] values_;
}

// ---------------------------------------------------------------------------
// Cache

OsiWeightingFunctionCache::OsiWeightingFunctionCache()
{
    OsiSpinLockHold hold(&OsiWeightingFunctionCache::Lock);
    ++Instance;
    if (!FunctionList)
        FunctionList = new OsiWeightingFunctionList;
}

OsiWeightingFunctionCache::OsiWeightingFunctionCache(OsiGenericWeighting* maker, MdlWeightingFunctionType type,
                                                     double baseFrequency, int32_t numberOfSamples)
{
    // The lock covers both find and create, so two weightings asking at once for the same missing
    // curve cannot both insert it.
    OsiSpinLockHold hold(&OsiWeightingFunctionCache::Lock);
    ++Instance;
    function_ = find(type, baseFrequency, numberOfSamples);
    if (!function_)
        function_ = create(maker, type, baseFrequency, numberOfSamples);
}

OsiWeightingFunctionCache::OsiWeightingFunctionCache(const OsiWeightingFunctionCache& other)
{
    OsiSpinLockHold hold(&OsiWeightingFunctionCache::Lock);
    ++Instance;
    function_ = other.function_;
}

OsiWeightingFunctionCache::~OsiWeightingFunctionCache()
{
    OsiSpinLockHold hold(&OsiWeightingFunctionCache::Lock);
    // Handles made by attach() end right after use; the list outlives them only because the
    // library's own handle keeps Instance above zero until unload.
    if (--Instance == 0 && FunctionList) {
        deleteFunctions();
        delete FunctionList;
        FunctionList = nullptr;
    }
}

OsiWeightingFunction* OsiWeightingFunctionCache::find(MdlWeightingFunctionType type, double baseFrequency,
                                                      int32_t numberOfSamples) const
{
    if (!FunctionList)
        return nullptr;
    const OsiWeightingFunctionListIter iter(*static_cast<const OsiList*>(FunctionList));
    for (void* item = iter.first(); item; item = iter.next()) {
        // A plain linear search; the first match wins.
        auto* function = static_cast<OsiWeightingFunction*>(item);
        // Curves of the same spacing only: a spacing one bit away is another curve.
        if (function->type() == type && function->baseFrequency() == baseFrequency &&
            function->numberOfSamples() == numberOfSamples)
            return function;
    }
    return nullptr;
}

OsiWeightingFunction* OsiWeightingFunctionCache::create(OsiGenericWeighting* maker, MdlWeightingFunctionType type,
                                                        double baseFrequency, int32_t numberOfSamples)
{
    if (!FunctionList || !maker || numberOfSamples < 0)
        return nullptr;
    // The curve is filled before it is inserted, and a refused curve is deleted here, so the list
    // holds only filled curves.
    auto* function = new (std::nothrow) OsiWeightingFunction(type, baseFrequency, numberOfSamples);
    // Only a completely filled curve enters the list: readers never lock.
    if (!function || !maker->synthesize(function)) {
        delete function;
        return nullptr;
    }
    FunctionList->insert(function);
    return function;
}

bool OsiWeightingFunctionCache::flush()
{
    OsiSpinLockHold hold(&OsiWeightingFunctionCache::Lock);
    if (Weightings > 0)
        return false;
    // Only the curves go; the list itself stays for later handles.
    if (FunctionList)
        deleteFunctions();
    return true;
}

void OsiWeightingFunctionCache::deleteFunctions()
{
    // The loop ends when removeFirst yields null, that is, when the list is empty.
    while (void* item = FunctionList->removeFirst())
        delete static_cast<OsiWeightingFunction*>(item);
}

// ---------------------------------------------------------------------------
// Weightings

OsiGenericWeighting::OsiGenericWeighting()
{
    OsiSpinLockHold hold(&OsiWeightingFunctionCache::Lock);
    // flush() reads this count and refuses while it is above zero.
    ++OsiWeightingFunctionCache::Weightings;
}

OsiGenericWeighting::~OsiGenericWeighting()
{
    OsiSpinLockHold hold(&OsiWeightingFunctionCache::Lock);
    --OsiWeightingFunctionCache::Weightings;
}

bool OsiGenericWeighting::attach(MdlWeightingFunctionType type, double baseFrequency, int32_t numberOfSamples)
{
    // The handle ends when attach returns, but its curve stays in the list, so function_ may keep
    // pointing at it.
    const OsiWeightingFunctionCache cache(this, type, baseFrequency, numberOfSamples);
    // On failure function_ keeps whatever curve it held before.
    if (!cache.function())
        return false;
    function_ = cache.function();
    return true;
}

bool OsiGenericWeighting::fillable(const OsiWeightingFunction* function, int32_t minimumSamples)
{
    if (!function || !function->values())
        return false;
    const double spacing = function->baseFrequency();
    // A NaN, infinite, zero or negative spacing is refused. With a spacing of 0, every bin would
    // stand for 0 Hz, where the logarithm has no value.
    return std::isfinite(spacing) && spacing > 0.0 && function->numberOfSamples() >= minimumSamples;
}

bool OsiNull_Weighting::synthesize(OsiWeightingFunction* function)
{
    if (!fillable(function, 1))
        return false;
    // Every bin gets the factor 1.0, the same value weight() gives for a bin out of range.
    std::fill_n(function->values(), function->numberOfSamples(), 1.0);
    return true;
}

bool OsiA_Weighting::synthesize(OsiWeightingFunction* function)
{
    // Two bins are needed because bin 0 copies bin 1.
    if (!fillable(function, 2))
        return false;
    fillFromLevels(function, aWeightingLevel);
    return true;
}

bool OsiB_Weighting::synthesize(OsiWeightingFunction* function)
{
    if (!fillable(function, 2))
        return false;
    fillFromLevels(function, bWeightingLevel);
    return true;
}

bool OsiC_Weighting::synthesize(OsiWeightingFunction* function)
{
    if (!fillable(function, 2))
        return false;
    fillFromLevels(function, cWeightingLevel);
    return true;
}

bool OsiF_Weighting::synthesize(OsiWeightingFunction* function)
{
    if (!fillable(function, 1))
        return false;
    // 1.0 at 1 kHz.
    double* values = function->values();
    const double spacing = function->baseFrequency();
    // Example: at a spacing of 10 Hz, bin 250 is 2500 Hz and gets 2.5, and bin 0 gets 0.
    for (int32_t k = 0; k < function->numberOfSamples(); ++k)
        values[k] = k * spacing / 1000.0;
    return true;
}
