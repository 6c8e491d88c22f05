// The module's entry points, module-wide data and object model, with the
// library's units linked into the test program and a stand-in host instance.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "coheld.h"
#include "modmain.h"

namespace {

// A host's module instance that counts its references and its destroy.
class CountingInstance : public MdlModuleInstance {
public:
    // Each lock raises the count and answers the new value.
    int32_t lock() override { return ++references; }
    // True once the count falls below 1.
    bool unlock() override { return --references < 1; }
    // Counts destroy calls, so tests can see when the last hold has gone.
    void destroy() override { ++destroyed; }
    const char* moduleName() const override { return ""; }
    const char* moduleID() const override { return ""; }
    MdlInterface* createOnParent(const char*, int32_t) override { return nullptr; }

    int32_t references = 1;  // the host's own hold
    int destroyed = 0;
};

class ModuleEntryTest : public ::testing::Test {
protected:
    // Objects are created only while an instance is registered.
    void SetUp() override { MdlRegisterModuleInstance(&host); }
    void TearDown() override { MdlRegisterModuleInstance(nullptr); }

    static MdlYieldHandler* newYieldHandler()
    {
        // Created at version 1; a request for version 2 is refused (below).
        return static_cast<MdlYieldHandler*>(MdlCreateClass(MdlYieldHandlerClassId, 1));
    }
    CountingInstance host;
};

// Runs without the fixture, so no instance is registered and MdlCreateClass answers null.
TEST(ModuleEntry, RefusesObjectsBeforeTheHostRegistered)
{
    ASSERT_EQ(ParentModuleInstance, nullptr);
    EXPECT_EQ(MdlCreateClass(MdlYieldHandlerClassId, 1), nullptr);
}

TEST(ModuleEntry, IdentityIsEightHexDigits)
{
    // MdlModuleID gives eight characters, each a hex digit.
    const std::string id = MdlModuleID();
    ASSERT_EQ(id.size(), 8u);
    for (char c : id)
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << id;
}

TEST(ModuleEntry, RegisteredPathIsKeptToItsFirst2047Characters)
{
    EXPECT_EQ(handleInstance(), nullptr);
    MdlRegisterModulePath("/stage/lib/libqmdsp.so.0");
    EXPECT_STREQ(modulePath(), "/stage/lib/libqmdsp.so.0");
    // A null path leaves the registered one unchanged.
    MdlRegisterModulePath(nullptr);
    EXPECT_STREQ(modulePath(), "/stage/lib/libqmdsp.so.0");

    // A path of 3000 characters is cut to its first 2047.
    const std::string longPath = "/" + std::string(2999, 'p');
    MdlRegisterModulePath(longPath.c_str());
    EXPECT_EQ(std::string(modulePath()), longPath.substr(0, 2047));
}

TEST_F(ModuleEntryTest, UnknownClassesAndTheClosingCallCreateNothing)
{
    // The closing identifier, a second version, the object's own class name in place of the
    // identifier, an unknown name and a null pointer each make no object.
    struct Case {
        const char* identifier;
        int32_t version;
    } const cases[] = {
        {MdlClosingLibraryIdentifier, 0}, {MdlYieldHandlerClassId, 2}, {"MdlYieldProc", 1}, {"NoSuchClass", 1},
        {nullptr, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MdlCreateClass(c.identifier, c.version), nullptr) << (c.identifier ? c.identifier : "null");
    // The refused requests neither take nor drop a hold on the host, and none destroys it.
    EXPECT_EQ(host.references, 1);
    EXPECT_EQ(host.destroyed, 0);
}

TEST_F(ModuleEntryTest, YieldHandlersShareOneProcedure)
{
    MdlYieldHandler* first = newYieldHandler();
    MdlYieldHandler* second = newYieldHandler();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    // The object calls itself "MdlYieldProc", though its registry record is named
    // "MdlYieldHandler" (below), and it answers only to its own name.
    EXPECT_STREQ(first->className(), "MdlYieldProc");
    EXPECT_EQ(first->classVersion(), 1);
    EXPECT_TRUE(first->hasClassNameAndVersion("MdlYieldProc", 1));
    EXPECT_FALSE(first->hasClassNameAndVersion("MdlYieldProc", 2));
    EXPECT_FALSE(first->hasClassNameAndVersion("MdlYieldHandler", 1));
    EXPECT_FALSE(first->hasClassNameAndVersion(nullptr, 1));

    // Static so that the capture-less lambda, which converts to a plain function pointer, can
    // reach it.
    static int calls = 0;
    auto proc = [] { ++calls; };
    EXPECT_EQ(second->yieldProc(), nullptr);
    first->setYieldProc(proc);
    // A procedure set through one handler is seen through the other, and clearing it works the
    // same way.
    EXPECT_EQ(second->yieldProc(), proc);
    second->setYieldProc(nullptr);
    EXPECT_EQ(first->yieldProc(), nullptr);

    OsiReleaseCounted(first);
    OsiReleaseCounted(second);
}

TEST_F(ModuleEntryTest, EveryObjectHoldsTheHostInstance)
{
    // Each object takes one hold on the host instance.
    MdlYieldHandler* object = newYieldHandler();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(host.references, 2);

    // The object's own lock and unlock leave the host count alone; unlock answers false while a
    // lock remains.
    object->lock();
    EXPECT_FALSE(object->unlock());
    EXPECT_EQ(host.references, 2);
    // The second unlock drops the object's last reference, and destroy then gives back its hold on
    // the host.
    ASSERT_TRUE(object->unlock());
    object->destroy();
    EXPECT_EQ(host.references, 1);
    // The host still holds itself, so it is not destroyed.
    EXPECT_EQ(host.destroyed, 0);
}

TEST_F(ModuleEntryTest, TheLastObjectReleasesTheInstanceAfterItIsGone)
{
    MdlYieldHandler* object = newYieldHandler();
    ASSERT_NE(object, nullptr);
    // The host lets go first; the object's hold is then the last one.
    EXPECT_FALSE(host.unlock());
    OsiReleaseCounted(object);
    EXPECT_EQ(host.references, 0);
    // Releasing the object drops the count to 0 and destroys the host exactly once.
    EXPECT_EQ(host.destroyed, 1);
}

TEST_F(ModuleEntryTest, TheYieldHandlerRecordIsRegisteredUnderItsPlainName)
{
    // The callback accepts every record it is given, so the call answers the record found under
    // the identifier.
    OsiClass* record = OsiClassRegistry::forAllNamedClassesDo(
        MdlYieldHandlerClassId, [](OsiClass*, void*) { return true; }, nullptr);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->className(), "MdlYieldHandler");
    EXPECT_EQ(record->classVersion(), 1);
    EXPECT_EQ(record->classNumber(), 0);
    EXPECT_EQ(record->versionName(), nullptr);
}

// A record whose object cannot be allocated.
class ExhaustedRecord : public OsiClass {
public:
    ExhaustedRecord() : OsiClass("Exhausted", 1, false, nullptr) {}
    // Throws as an exhausted allocator would.
    MdlInterface* create() const override { throw std::bad_alloc(); }
};

TEST_F(ModuleEntryTest, AllocationFailuresAnswerNull)
{
    // Registered for the rest of the program, as the library's records are.
    static ExhaustedRecord record;
    // MdlCreateClass answers null when creation throws.
    EXPECT_EQ(MdlCreateClass("Exhausted", 1), nullptr);
    // The registry is not left locked.
    MdlInterface* object = MdlCreateClass(MdlYieldHandlerClassId, 1);
    ASSERT_NE(object, nullptr);
    OsiReleaseCounted(object);
}

} // namespace
