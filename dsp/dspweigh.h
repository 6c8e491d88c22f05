// Frequency weightings (see MdlGenericWeighting) and the process-wide cache
// of their curves: each curve, a table of power factors for bins k x
// baseFrequency Hz, is computed once per kind, spacing and bin count and
// shared by every weighting that asks for it.
#pragma once

#include <cstdint>

#include "colist.h"
#include "corefcount.h"
#include "mdlanalysis.h"
#include "modmain.h"

// One computed curve: numberOfSamples power factors, bin k standing for
// k x baseFrequency Hz. Filled before it enters the cache and never changed
// afterwards, so it is read without a lock.
class OsiWeightingFunction {
public:
    // Values for `numberOfSamples` bins (not yet filled); none when the
    // count is not positive or memory is short (check values()).
    OsiWeightingFunction(MdlWeightingFunctionType type, double baseFrequency, int32_t numberOfSamples);
    // Duplicates the values.
    OsiWeightingFunction(const OsiWeightingFunction& other);
    OsiWeightingFunction& operator=(const OsiWeightingFunction&) = delete;
    virtual ~OsiWeightingFunction();

    MdlWeightingFunctionType type() const { return type_; }
    // Hz per bin.
    double baseFrequency() const { return baseFrequency_; }
    int32_t numberOfSamples() const { return numberOfSamples_; }
    double* values() { return values_; }
    const double* values() const { return values_; }

private:
    MdlWeightingFunctionType type_;
    double baseFrequency_;
    int32_t numberOfSamples_;
    double* values_ = nullptr;
};

class OsiGenericWeighting;

// A handle onto the shared curve list. The list lives while any handle does;
// the library's own handle (made at load, ended at unload) keeps it for the
// library's lifetime. Lock guards Instance, FunctionList, the list's
// contents and Weightings.
class OsiWeightingFunctionCache {
public:
    // Starts the shared list when there is none. The library's own handle.
    OsiWeightingFunctionCache();
    // Finds the curve of that kind, spacing and size, or makes it with the
    // maker's synthesize() and puts it at the front of the list. The handle
    // holds null when there is no list or the maker refuses the values.
    OsiWeightingFunctionCache(OsiGenericWeighting* maker, MdlWeightingFunctionType type, double baseFrequency,
                              int32_t numberOfSamples);
    OsiWeightingFunctionCache(const OsiWeightingFunctionCache& other);
    OsiWeightingFunctionCache& operator=(const OsiWeightingFunctionCache&) = delete;
    // The last handle deletes every curve and the list.
    virtual ~OsiWeightingFunctionCache();

    OsiWeightingFunction* function() const { return function_; }

    // The first curve of the list with exactly these values, or null. The
    // caller holds Lock.
    OsiWeightingFunction* find(MdlWeightingFunctionType type, double baseFrequency, int32_t numberOfSamples) const;
    // Makes, fills and inserts a curve without searching; null when there is
    // no list, the count is negative, memory is short or the maker refuses.
    // The caller holds Lock.
    OsiWeightingFunction* create(OsiGenericWeighting* maker, MdlWeightingFunctionType type, double baseFrequency,
                                 int32_t numberOfSamples);
    // Deletes every curve of the list. Weightings hold curves without a
    // reference, so the list is kept (false) while any weighting lives.
    static bool flush();

    static int32_t Lock;
    // Live handles.
    static int32_t Instance;
    static OsiWeightingFunctionList* FunctionList;
    // Live weighting objects.
    static int32_t Weightings;

private:
    static void deleteFunctions();

    OsiWeightingFunction* function_ = nullptr;
};

// What every weighting implementation shares: the curve it is attached to,
// owned by the cache, and the formula that fills a curve of its kind.
class OsiGenericWeighting : public OsiReferenceCount {
public:
    OsiGenericWeighting();
    OsiGenericWeighting(const OsiGenericWeighting&) = delete;
    OsiGenericWeighting& operator=(const OsiGenericWeighting&) = delete;
    ~OsiGenericWeighting() override;

    // Fills the curve's values from its spacing and size by the class's
    // formula. False for a null curve or values it cannot fill (a spacing
    // that is not a positive number, too few bins).
    virtual bool synthesize(OsiWeightingFunction* function) = 0;

protected:
    // Attaches the cached curve of that kind; false, and nothing changed,
    // when none could be had.
    bool attach(MdlWeightingFunctionType type, double baseFrequency, int32_t numberOfSamples);
    // The common refusals of synthesize(): a null curve, a spacing that is
    // not a positive finite number, fewer than minimumSamples bins.
    static bool fillable(const OsiWeightingFunction* function, int32_t minimumSamples);

    const OsiWeightingFunction* function_ = nullptr;
};

// The weighting operations over the attached curve, for the class of kind
// Type implementing Interface.
template <class Interface, MdlWeightingFunctionType Type>
class OsiWeightingObject : public OsiModuleObject<Interface, OsiGenericWeighting> {
public:
    MdlWeightingFunctionType type() const override
    {
        return this->function_ ? this->function_->type() : MdlWeightingNull;
    }
    double baseFrequency() const override { return this->function_ ? this->function_->baseFrequency() : 1.0; }
    int32_t numberOfSamples() const override { return this->function_ ? this->function_->numberOfSamples() : 0; }
    double weight(int32_t bin) const override
    {
        if (!this->function_ || bin < 0 || bin >= this->function_->numberOfSamples())
            return 1.0;
        return this->function_->values()[bin];
    }
    bool initialise(double baseFrequency, int32_t numberOfSamples) override
    {
        return this->attach(Type, baseFrequency, numberOfSamples);
    }

protected:
    OsiWeightingObject() = default;
    // A copy shares the other's curve and takes its own hold on the module
    // instance.
    OsiWeightingObject(const OsiWeightingObject& other) : OsiModuleObject<Interface, OsiGenericWeighting>()
    {
        this->function_ = other.function_;
    }

    // A weighting's own name and version 1, or else the answer of
    // MdlGenericWeighting.
    bool answersAsWeighting(const char* name, int32_t version, const char* ownName) const
    {
        return this->answersTo(name, version, ownName, 1) || MdlGenericWeighting::hasClassNameAndVersion(name, version);
    }
};

class OsiNull_Weighting : public OsiWeightingObject<MdlNull_Weighting, MdlWeightingNull> {
public:
    OsiNull_Weighting() = default;
    OsiNull_Weighting(double baseFrequency, int32_t numberOfSamples) { initialise(baseFrequency, numberOfSamples); }
    OsiNull_Weighting(const OsiNull_Weighting& other) = default;
    const char* className() const override { return "MdlNull_Weighting"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersAsWeighting(name, version, "MdlNull_Weighting");
    }
    bool synthesize(OsiWeightingFunction* function) override;
};

class OsiA_Weighting : public OsiWeightingObject<MdlA_Weighting, MdlWeightingA> {
public:
    OsiA_Weighting() = default;
    OsiA_Weighting(double baseFrequency, int32_t numberOfSamples) { initialise(baseFrequency, numberOfSamples); }
    OsiA_Weighting(const OsiA_Weighting& other) = default;
    const char* className() const override { return "MdlA_Weighting"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersAsWeighting(name, version, "MdlA_Weighting");
    }
    bool synthesize(OsiWeightingFunction* function) override;
};

class OsiB_Weighting : public OsiWeightingObject<MdlB_Weighting, MdlWeightingB> {
public:
    OsiB_Weighting() = default;
    OsiB_Weighting(double baseFrequency, int32_t numberOfSamples) { initialise(baseFrequency, numberOfSamples); }
    OsiB_Weighting(const OsiB_Weighting& other) = default;
    const char* className() const override { return "MdlB_Weighting"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersAsWeighting(name, version, "MdlB_Weighting");
    }
    bool synthesize(OsiWeightingFunction* function) override;
};

class OsiC_Weighting : public OsiWeightingObject<MdlC_Weighting, MdlWeightingC> {
public:
    OsiC_Weighting() = default;
    OsiC_Weighting(double baseFrequency, int32_t numberOfSamples) { initialise(baseFrequency, numberOfSamples); }
    OsiC_Weighting(const OsiC_Weighting& other) = default;
    const char* className() const override { return "MdlC_Weighting"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersAsWeighting(name, version, "MdlC_Weighting");
    }
    bool synthesize(OsiWeightingFunction* function) override;
};

class OsiF_Weighting : public OsiWeightingObject<MdlF_Weighting, MdlWeightingF> {
public:
    OsiF_Weighting() = default;
    OsiF_Weighting(double baseFrequency, int32_t numberOfSamples) { initialise(baseFrequency, numberOfSamples); }
    OsiF_Weighting(const OsiF_Weighting& other) = default;
    const char* className() const override { return "MdlF_Weighting"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersAsWeighting(name, version, "MdlF_Weighting");
    }
    bool synthesize(OsiWeightingFunction* function) override;
};
