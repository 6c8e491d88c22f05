// The DSP module library's entry unit: its four exported entry points, its
// module-wide data, and OsiModuleObject, the object model that every class
// the library hands out follows.
#pragma once

#include <cstdint>

#include "corefcount.h"
#include "mdlinterface.h"
#include "module.h"

// The entry points a host binds by name. They never throw: a failed
// creation answers null.
extern "C" {
__attribute__((visibility("default"))) MdlInterface* MdlCreateClass(const char* classIdentifier, int32_t version);
__attribute__((visibility("default"))) void MdlRegisterModuleInstance(MdlModuleInstance* instance);
__attribute__((visibility("default"))) void MdlRegisterModulePath(const char* path);
__attribute__((visibility("default"))) const char* MdlModuleID();
}

// The library file's absolute path as the host registered it; empty before.
const char* modulePath();
// The platform's module handle slot; stays null on this platform.
void* handleInstance();
// Clear the module handle slot; module_free runs when the library unloads.
void module_init();
void module_free();

// Operations 0 to 2 of a module object and its hold on the host's module
// instance: every live object keeps the instance (and so the library)
// loaded. Interface is the class's Mdl interface, Counted its reference-
// counted implementation base. A class adds className(), classVersion()
// and hasClassNameAndVersion().
// A module object's last unlock() does not delete it: the holder calls
// destroy() for that.
template <class Interface, class Counted = OsiReferenceCount>
class OsiModuleObject : public Interface, public Counted {
public:
    OsiModuleObject(const OsiModuleObject&) = delete;
    OsiModuleObject& operator=(const OsiModuleObject&) = delete;

    void lock() const override { Counted::addReference(); }
    bool unlock() const override { return Counted::releaseReference(); }
    void destroy() const override
    {
        // The extra hold keeps the destructor's release from being the last
        // one: the instance is released only after this object is gone.
        MdlModuleInstance* instance = instance_;
        if (instance)
            instance->lock();
        delete this;
        if (instance && instance->unlock())
            instance->destroy();
    }

protected:
    // The object holds the instance registered when it is made and releases
    // that one, even if a host registers another instance meanwhile.
    OsiModuleObject() : instance_(ParentModuleInstance)
    {
        if (instance_)
            instance_->lock();
    }
    ~OsiModuleObject() override
    {
        if (instance_ && instance_->unlock())
            instance_->destroy();
    }

    // The common test of hasClassNameAndVersion: the version first, then the
    // name. Classes chain to their parent interface when it fails.
    static bool answersTo(const char* name, int32_t version, const char* ownName, int32_t ownVersion)
    {
        return version == ownVersion && OsiClass::isMatch(ownName, name);
    }

private:
    MdlModuleInstance* const instance_;
};
