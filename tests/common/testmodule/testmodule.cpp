// A stand-in for the DSP module library in the loader's tests: the four entry
// points (each one can be left out when building a variant), one class whose
// objects hold the host's module instance, and a log of the host's calls.
#include <cstring>

#include "testmodule.h"

#define TEST_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

TestModuleLog Log = {};

class TestObject final : public MdlInterface {
public:
    TestObject() : parent_(__atomic_load_n(&Log.instance, __ATOMIC_ACQUIRE))
    {
        parent_->lock();
        __atomic_add_fetch(&Log.objectsAlive, 1, __ATOMIC_RELAXED);
    }
    ~TestObject()
    {
        __atomic_sub_fetch(&Log.objectsAlive, 1, __ATOMIC_RELAXED);
        if (parent_->unlock())
            parent_->destroy();
    }

    void lock() const override { __atomic_add_fetch(&references_, 1, __ATOMIC_RELAXED); }
    bool unlock() const override { return __atomic_sub_fetch(&references_, 1, __ATOMIC_ACQ_REL) < 1; }
    // Deleting the object may release the last hold on the instance, which
    // closes the library while this code is still running.
    void destroy() const override { delete this; }
    const char* className() const override { return "TestObject"; }
    int32_t classVersion() const override { return 1; }

private:
    MdlModuleInstance* parent_;
    mutable int32_t references_ = 1;
};

} // namespace

TEST_MODULE_EXPORT TestModuleLog* TestModuleLogOf()
{
    return &Log;
}

#ifndef TEST_MODULE_WITHOUT_CREATE
TEST_MODULE_EXPORT MdlInterface* MdlCreateClass(const char* classIdentifier, int32_t version)
{
    if (classIdentifier && std::strcmp(classIdentifier, MdlClosingLibraryIdentifier) == 0)
        __atomic_add_fetch(&Log.closingCalls, 1, __ATOMIC_RELAXED);
    if (!__atomic_load_n(&Log.instance, __ATOMIC_ACQUIRE) || !classIdentifier || std::strcmp(classIdentifier, TestObjectClassId) != 0 || version != 1)
        return nullptr;
    return new TestObject;
}
#endif

#ifndef TEST_MODULE_WITHOUT_INSTANCE
TEST_MODULE_EXPORT void MdlRegisterModuleInstance(MdlModuleInstance* instance)
{
    __atomic_add_fetch(&Log.instanceCalls, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&Log.instance, instance, __ATOMIC_RELEASE);
}
#endif

#ifndef TEST_MODULE_WITHOUT_PATH
TEST_MODULE_EXPORT void MdlRegisterModulePath(const char* path)
{
    __atomic_add_fetch(&Log.pathCalls, 1, __ATOMIC_RELAXED);
    std::strncpy(Log.path, path, sizeof Log.path - 1);
}
#endif

#ifndef TEST_MODULE_WITHOUT_ID
TEST_MODULE_EXPORT const char* MdlModuleID()
{
    return TEST_MODULE_ID;
}
#endif
