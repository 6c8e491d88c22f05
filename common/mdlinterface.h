// The binding between a program and the DSP module library: the root of every
// module object's interface, the module, module-instance and class-record
// interfaces, the class identifiers and the library's four entry points.
// Hosts include this header only; the library implements it.
#pragma once

#include <cstdint>

// Root of every object the module hands out. Operations 0 to 5 are common to
// all of them; a class interface's own operations follow. A holder releases
// an object with unlock() and, when that answers true, destroy(); it never
// deletes it.
class MdlInterface {
public:
    // Takes one more reference.
    virtual void lock() const = 0;
    // Drops one reference; true when none is left (then call destroy()).
    virtual bool unlock() const = 0;
    // Deletes the object.
    virtual void destroy() const = 0;
    // The class's plain name, e.g. "MdlInterleavedBuffer".
    virtual const char* className() const = 0;
    virtual int32_t classVersion() const = 0;
    // Whether the object answers to that name and version, its own or an
    // interface's further up; the root answers to nothing.
    virtual bool hasClassNameAndVersion(const char*, int32_t) const { return false; }

protected:
    MdlInterface() = default;
    MdlInterface(const MdlInterface&) = default;
    MdlInterface& operator=(const MdlInterface&) = default;
    ~MdlInterface() = default;
};

class MdlModuleInstance;

// A program's view of a loaded module: creates module objects by class
// identifier and version.
class MdlModule {
public:
    // The library's absolute path, or null when nothing is loaded.
    virtual const char* moduleName() const = 0;
    // The module identity text; empty when unknown.
    virtual const char* moduleID() const = 0;
    // A new object with one reference, or null.
    virtual MdlInterface* create(const char* classIdentifier, int32_t version) = 0;
    virtual bool isValid() const = 0;

protected:
    MdlModule() = default;
    MdlModule(const MdlModule&) = default;
    MdlModule& operator=(const MdlModule&) = default;
    ~MdlModule() = default;
};

// One loaded library as the host keeps it. It is reference counted: the host
// and every object the library created hold it, and the last release closes
// the library. The library reaches its host through it.
class MdlModuleInstance {
public:
    // Adds one reference; answers the new count.
    virtual int32_t lock() = 0;
    // Drops one reference; true when none is left (then call destroy()).
    virtual bool unlock() = 0;
    virtual void destroy() = 0;
    virtual const char* moduleName() const = 0;
    virtual const char* moduleID() const = 0;
    // Creates a class registered in the host's own registry.
    virtual MdlInterface* createOnParent(const char* classIdentifier, int32_t version) = 0;
    virtual ~MdlModuleInstance() = default;
};

// A registered class record: names a class and version and creates instances.
class MdlClass {
public:
    virtual const char* className() const = 0;
    virtual int32_t classVersion() const = 0;
    virtual const char* versionName() const = 0;
    // Whether this record answers the class identifier and version.
    virtual bool isClass(const char* classIdentifier, int32_t version) const = 0;
    virtual bool hasVersionName(const char* text) const = 0;
    // A new instance with one reference, or null.
    virtual MdlInterface* create() const = 0;
    virtual ~MdlClass() = default;
};

// The module-wide yield procedure, shared by every yield handler of a library.
class MdlYieldHandler : public MdlInterface {
public:
    using YieldProc = void (*)();
    virtual void setYieldProc(YieldProc proc) = 0;
    virtual YieldProc yieldProc() const = 0;

protected:
    ~MdlYieldHandler() = default;
};

// The library's entry points, bound by name.
extern "C" {
using MdlCreateClassProc = MdlInterface* (*)(const char* classIdentifier, int32_t version);
using MdlRegisterModuleInstanceProc = void (*)(MdlModuleInstance* instance);
using MdlRegisterModulePathProc = void (*)(const char* path);
using MdlModuleIDProc = const char* (*)();
}

inline constexpr const char* MdlCreateClassSymbol = "MdlCreateClass";
inline constexpr const char* MdlRegisterModuleInstanceSymbol = "MdlRegisterModuleInstance";
inline constexpr const char* MdlRegisterModulePathSymbol = "MdlRegisterModulePath";
inline constexpr const char* MdlModuleIDSymbol = "MdlModuleID";

// Passed to MdlCreateClass (version 0) just before the host closes the
// library; no class answers it.
inline constexpr const char* MdlClosingLibraryIdentifier = "MdlClosingLibrary";

// Class identifiers: opaque texts under which the library registers its
// class records and by which hosts create them. The same on both sides.
inline constexpr const char* MdlInterleavedBufferClassId = "qmdsp.9c41e0.InterleavedBuffer";
inline constexpr const char* MdlFourierTransformClassId = "qmdsp.9c41e0.FourierTransform";
inline constexpr const char* MdlBartlettWindowClassId = "qmdsp.9c41e0.BartlettWindow";
inline constexpr const char* MdlBlackmanWindowClassId = "qmdsp.9c41e0.BlackmanWindow";
inline constexpr const char* MdlHammingWindowClassId = "qmdsp.9c41e0.HammingWindow";
inline constexpr const char* MdlHanningWindowClassId = "qmdsp.9c41e0.HanningWindow";
inline constexpr const char* MdlCustomWindowClassId = "qmdsp.9c41e0.CustomWindow";
inline constexpr const char* MdlSpectrumAnalyserBufferClassId = "qmdsp.9c41e0.SpectrumAnalyserBuffer";
inline constexpr const char* MdlSpectrumAnalyserClassId = "qmdsp.9c41e0.SpectrumAnalyser";
inline constexpr const char* MdlTwoChannelFIR_FilterClassId = "qmdsp.9c41e0.TwoChannelFIR_Filter";
inline constexpr const char* MdlGeneralisedTwoChannelFIR_FilterClassId =
    "qmdsp.9c41e0.GeneralisedTwoChannelFIR_Filter";
inline constexpr const char* MdlCrossCoupledFIR_FilterClassId = "qmdsp.9c41e0.CrossCoupledFIR_Filter";
inline constexpr const char* MdlNull_WeightingClassId = "qmdsp.9c41e0.Null_Weighting";
inline constexpr const char* MdlA_WeightingClassId = "qmdsp.9c41e0.A_Weighting";
inline constexpr const char* MdlB_WeightingClassId = "qmdsp.9c41e0.B_Weighting";
inline constexpr const char* MdlC_WeightingClassId = "qmdsp.9c41e0.C_Weighting";
inline constexpr const char* MdlF_WeightingClassId = "qmdsp.9c41e0.F_Weighting";
inline constexpr const char* MdlQuimerSpectrumAnalyserClassId = "qmdsp.9c41e0.QuimerSpectrumAnalyser";
inline constexpr const char* MdlSndStreamClassId = "qmdsp.9c41e0.SndStream";
// The yield handler is registered under its plain name.
inline constexpr const char* MdlYieldHandlerClassId = "MdlYieldHandler";
