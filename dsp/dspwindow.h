// Window functions: a table of 2^order points with its mean and mean square.
// Four fixed periodic shapes (Bartlett, Blackman, Hamming, Hanning) and a
// custom window taken from an array, a text file or another custom window.
#pragma once

#include <cstdint>

#include "corefcount.h"
#include "costring.h"
#include "mdldsp.h"
#include "modmain.h"

// The table every window keeps, and its statistics.
class OsiWindowFunction : public OsiReferenceCount {
public:
    OsiWindowFunction() = default;
    OsiWindowFunction(const OsiWindowFunction&) = delete;
    OsiWindowFunction& operator=(const OsiWindowFunction&) = delete;
    ~OsiWindowFunction() override;

    // Orders whose point count fits 32 bits.
    static constexpr int32_t MaximumOrder = 30;

protected:
    // Takes a new table of 2^order points whose values the caller has
    // written; frees the old one and computes mean and mean square.
    void adopt(double* table, int32_t order);
    static double* allocate(int32_t order);

    double* table_ = nullptr;
    int32_t size_ = 0;
    int32_t order_ = 0;
    double mean_ = 0.0;
    double meanSquare_ = 0.0;
};

// The window operations common to every window class over its table.
template <class Interface>
class OsiWindowObject : public OsiModuleObject<Interface, OsiWindowFunction> {
public:
    const double* data() const override { return this->table_; }
    int32_t size() const override { return this->size_; }
    int32_t order() const override { return this->order_; }
    double mean() const override { return this->mean_; }
    double meanSquare() const override { return this->meanSquare_; }
    bool valid(int32_t order) const override { return this->table_ && this->order_ == order; }

protected:
    // A window's own name and version 1, or else the answer of
    // MdlWindowFunction.
    bool answersAsWindow(const char* name, int32_t version, const char* ownName) const
    {
        return this->answersTo(name, version, ownName, 1) || MdlWindowFunction::hasClassNameAndVersion(name, version);
    }
};

// A window computed from a formula w(n) for n = 0 .. N - 1.
template <class Interface>
class OsiFixedWindow : public OsiWindowObject<Interface> {
public:
    // Rebuilds the table unless it already has that order. False for orders
    // outside 0 to 30 and when memory is short; the old table stays.
    bool initialise(int32_t order) override;

protected:
    virtual double value(int32_t n, int32_t points) const = 0;
};

class OsiBartlettWindow : public OsiFixedWindow<MdlBartlettWindow> {
public:
    OsiBartlettWindow() = default;
    explicit OsiBartlettWindow(int32_t order) { initialise(order); }
    const char* className() const override { return "MdlBartlettWindow"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersAsWindow(name, version, "MdlBartlettWindow");
    }
    int32_t type() const override { return MdlWindowBartlett; }
    const char* windowName() const override { return "Bartlett"; }

private:
    double value(int32_t n, int32_t points) const override;
};

class OsiBlackmanWindow : public OsiFixedWindow<MdlBlackmanWindow> {
public:
    OsiBlackmanWindow() = default;
    explicit OsiBlackmanWindow(int32_t order) { initialise(order); }
    const char* className() const override { return "MdlBlackmanWindow"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersAsWindow(name, version, "MdlBlackmanWindow");
    }
    int32_t type() const override { return MdlWindowBlackman; }
    const char* windowName() const override { return "Blackman"; }

private:
    double value(int32_t n, int32_t points) const override;
};

class OsiHammingWindow : public OsiFixedWindow<MdlHammingWindow> {
public:
    OsiHammingWindow() = default;
    explicit OsiHammingWindow(int32_t order) { initialise(order); }
    const char* className() const override { return "MdlHammingWindow"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersAsWindow(name, version, "MdlHammingWindow");
    }
    int32_t type() const override { return MdlWindowHamming; }
    const char* windowName() const override { return "Hamming"; }

private:
    double value(int32_t n, int32_t points) const override;
};

class OsiHanningWindow : public OsiFixedWindow<MdlHanningWindow> {
public:
    OsiHanningWindow() = default;
    explicit OsiHanningWindow(int32_t order) { initialise(order); }
    const char* className() const override { return "MdlHanningWindow"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersAsWindow(name, version, "MdlHanningWindow");
    }
    int32_t type() const override { return MdlWindowHanning; }
    const char* windowName() const override { return "Hanning"; }

private:
    double value(int32_t n, int32_t points) const override;
};

// A window from an array, from a text file of 2^k numbers (one table of that
// order), or decimated from a source window of a higher order, which it
// holds a reference on.
class OsiCustomWindow : public OsiWindowObject<MdlCustomWindow> {
public:
    OsiCustomWindow() = default;
    explicit OsiCustomWindow(const char* path) { initialise(path); }
    OsiCustomWindow(const double* values, int32_t order, const char* name) { initialise(values, order, name); }
    OsiCustomWindow(int32_t order, MdlCustomWindow* source) { initialise(order, source); }
    ~OsiCustomWindow() override;

    const char* className() const override { return "MdlCustomWindow"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersAsWindow(name, version, "MdlCustomWindow");
    }
    int32_t type() const override { return MdlWindowCustom; }
    const char* windowName() const override { return windowName_.c_str(); }

    // Every 2^(source order - order)-th value of the source's table; false
    // without a source of at least that order.
    bool initialise(int32_t order) override;
    // False for a null source and for the window itself.
    bool initialise(int32_t order, MdlCustomWindow* source) override;
    bool initialise(const double* values, int32_t order, const char* name) override;
    bool initialise(const char* path) override;
    const char* fileName() const override { return fileName_.c_str(); }

private:
    void releaseSource();

    string_ext<char> windowName_;
    string_ext<char> fileName_;
    MdlCustomWindow* source_ = nullptr;
    // Set when the table must be rebuilt whatever its order (a new source).
    bool stale_ = false;
};
