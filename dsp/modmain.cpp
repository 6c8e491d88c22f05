#include "modmain.h"

#include <new>

#include "costring.h"
#include "dspstart.h"

// Module-wide data, one set per loaded library.
char ThisModuleName[OsdModuleInstance::ModuleNameSize] = {};
void* HandleInstanceDLL = nullptr;
MdlYieldHandler::YieldProc GlobalYieldProc = nullptr;

namespace {

// This build of the library.
constexpr const char* ModuleIdentity = "5A3C0E71";

// The one yield procedure of the library, reached through any handler.
class OsiYieldHandler : public OsiModuleObject<MdlYieldHandler> {
public:
    OsiYieldHandler() = default;
    ~OsiYieldHandler() override = default;

    const char* className() const override { return "MdlYieldProc"; }
    int32_t classVersion() const override { return 1; }
    bool hasClassNameAndVersion(const char* name, int32_t version) const override
    {
        return answersTo(name, version, "MdlYieldProc", 1);
    }
    void setYieldProc(YieldProc proc) override { *proc_ = proc; }
    YieldProc yieldProc() const override { return *proc_; }

private:
    YieldProc* proc_ = &GlobalYieldProc;
};

// Empties the class table when the library unloads, before the records it
// lists are destroyed.
class OsiClassRegistrySingleton {
public:
    OsiClassRegistrySingleton() = default;
    OsiClassRegistrySingleton(const OsiClassRegistrySingleton&) = delete;
    OsiClassRegistrySingleton& operator=(const OsiClassRegistrySingleton&) = delete;
    ~OsiClassRegistrySingleton() { OsiClassRegistry::flush(); }
};

// The library's start and end. Its records and the registry's singleton are
// function-local statics constructed here in a fixed order (the DSP class
// records, the singleton, the yield handler's record), so they are destroyed
// in the reverse order at unload whatever the link order of the units.
class ModuleLifetime {
public:
    ModuleLifetime()
    {
        dspStartRegisterClassRecords();
        static OsiClassRegistrySingleton ClassRegistrySingleton;
        static OsiClassRecord<OsiYieldHandler> MdlYieldHandlerMdlYieldHandlerVerClass(MdlYieldHandlerClassId, 1,
                                                                                       false);
    }
    ModuleLifetime(const ModuleLifetime&) = delete;
    ModuleLifetime& operator=(const ModuleLifetime&) = delete;
    ~ModuleLifetime() { module_free(); }
};

const ModuleLifetime Lifetime;

} // namespace

const char* modulePath()
{
    return ThisModuleName;
}

void* handleInstance()
{
    return HandleInstanceDLL;
}

void module_init()
{
    HandleInstanceDLL = nullptr;
}

void module_free()
{
    HandleInstanceDLL = nullptr;
}

extern "C" MdlInterface* MdlCreateClass(const char* classIdentifier, int32_t version)
{
    // Every object holds the host's module instance: none can be made before
    // the host has registered it.
    if (!ParentModuleInstance)
        return nullptr;
    try {
        return OsiClassRegistry::create(classIdentifier, version);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

extern "C" void MdlRegisterModuleInstance(MdlModuleInstance* instance)
{
    ParentModuleInstance = instance;
}

extern "C" void MdlRegisterModulePath(const char* path)
{
    if (path)
        Osi_strncpy2(ThisModuleName, path, sizeof ThisModuleName);
}

extern "C" const char* MdlModuleID()
{
    return ModuleIdentity;
}
