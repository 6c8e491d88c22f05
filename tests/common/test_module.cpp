// Module loader (OsiModule, OsdModuleInstance) against small stand-in
// libraries, and the class records and registry (OsiClass, OsiClassRegistry).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "copath.h"
#include "module.h"
#include "testmodule.h"

namespace {

// Builds the path of a test library in QM_TEST_MODULE_DIR, so "qmtestmodule" becomes that folder
// plus "/libqmtestmodule.so".
std::string libraryPath(const char* name)
{
    return std::string(QM_TEST_MODULE_DIR) + "/lib" + name + ".so";
}

// The stand-in library's log of its host's calls. Like the loader, this keeps
// the library mapped once opened, so the log runs on across tests: tests
// compare counts.
TestModuleLog* logOf(const std::string& path)
{
    // RTLD_NODELETE keeps the library mapped after the dlclose below, so the returned log pointer
    // stays usable; an unopenable path gives nullptr.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle)
        return nullptr;
    // TestModuleLogOf hands back the library's own log; a library without that export yields
    // nullptr instead of a log.
    auto logProc = reinterpret_cast<TestModuleLogProc>(dlsym(handle, "TestModuleLogOf"));
    TestModuleLog* log = logProc ? logProc() : nullptr;
    // Drops only this handle's reference; the mapping and its log outlive it because of
    // RTLD_NODELETE.
    dlclose(handle);
    return log;
}

// References held on an instance, read by taking and dropping one.
int32_t referencesOf(MdlModuleInstance* instance)
{
    // lock() answers the count after taking the extra hold, so one is subtracted: with three
    // modules holding, lock() gives 4 and the result is 3.
    const int32_t count = instance->lock() - 1;
    instance->unlock();
    return count;
}

class ModuleLoaderTest : public ::testing::Test {
protected:
    // Declared before log on purpose: members initialise in declaration order, and logOf needs
    // this path already built.
    const std::string full = libraryPath("qmtestmodule");
    TestModuleLog* log = logOf(full);
};

TEST_F(ModuleLoaderTest, EverySpellingOfOnePathSharesOneInstance)
{
    ASSERT_NE(log, nullptr);
    // The log persists across tests, so only growth from this baseline is checked.
    const int32_t registered = log->instanceCalls;
    {
        // From the folder above the modules: "./" and "../" spellings.
        OsiWorkingDir inTests(QM_TEST_MODULE_DIR "/..");
        // The relative spellings below only reach the library if the working directory really
        // changed.
        ASSERT_TRUE(inTests.changed());
        OsiModule a, b, c;
        ASSERT_TRUE(a.load("./modules/libqmtestmodule.so"));
        ASSERT_TRUE(b.load("../tests/modules/libqmtestmodule.so"));
        ASSERT_TRUE(c.load(full.c_str()));

        // Three loads under three spellings register the library exactly once.
        EXPECT_EQ(log->instanceCalls, registered + 1);
        ASSERT_NE(a.moduleName(), nullptr);
        const std::string name = a.moduleName();
        // The shared name is absolute and has no "." or ".." segments left, which is what lets the
        // three spellings meet.
        EXPECT_EQ(name.front(), '/');
        EXPECT_EQ(name.find("/./"), std::string::npos);
        EXPECT_EQ(name.find("/../"), std::string::npos);
        EXPECT_STREQ(b.moduleName(), name.c_str());
        EXPECT_STREQ(c.moduleName(), name.c_str());
        EXPECT_STREQ(log->path, name.c_str());
        EXPECT_STREQ(a.moduleID(), "7E570001");

        MdlModuleInstance* instance = log->instance;
        // Each of the three modules holds one reference on the shared instance.
        EXPECT_EQ(referencesOf(instance), 3);
        EXPECT_TRUE(a.free());
        // A second free on a module that no longer holds anything reports false.
        EXPECT_FALSE(a.free());
        EXPECT_TRUE(b.free());
        // Only c's hold remains after a and b are released.
        EXPECT_EQ(referencesOf(instance), 1);

        const int32_t closings = log->closingCalls;
        EXPECT_TRUE(c.free());
        // Releasing the last hold tells the library it is closing, exactly once.
        EXPECT_EQ(log->closingCalls, closings + 1);
    }
    // Closed: the next load opens the library again.
    OsiModule again(full.c_str());
    // After the scope ends the instance is gone, so this load registers anew and the count reaches
    // registered + 2.
    EXPECT_TRUE(again.isValid());
    EXPECT_EQ(log->instanceCalls, registered + 2);
}

TEST_F(ModuleLoaderTest, LoadOnAHeldModuleChangesNothing)
{
    OsiModule module(full.c_str());
    ASSERT_TRUE(module.isValid());
    const std::string name = module.moduleName();
    // Loading into a module that already holds a library fails, and the first library's name and
    // ID stay.
    EXPECT_FALSE(module.load(libraryPath("qmtestmodule_noid").c_str()));
    EXPECT_STREQ(module.moduleName(), name.c_str());
    EXPECT_STREQ(module.moduleID(), "7E570001");
}

TEST_F(ModuleLoaderTest, PrintsTheLoadedPaths)
{
    OsiWorkingDir inModules(QM_TEST_MODULE_DIR);
    OsiModule module;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(module.load("./libqmtestmodule.so"));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The loader prints the path as given and then the absolute path it resolved.
    EXPECT_EQ(printed, std::string("Module loaded. Module path is\n ./libqmtestmodule.so\nAbsolute path is ") +
                           module.moduleName() + "\n");
}

TEST_F(ModuleLoaderTest, LibrariesThatCannotBeBoundAreRefused)
{
    const std::string missing = std::string(QM_TEST_MODULE_DIR) + "/libnothing.so";
    // A file that does not exist, plus two libraries that open but cannot be bound by the loader.
    const std::string cases[] = {missing, libraryPath("qmtestmodule_nocreate"),
                                 libraryPath("qmtestmodule_noinstance")};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        OsiModule module;
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(module.load(path.c_str()));
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(module.isValid());
        EXPECT_EQ(module.moduleName(), nullptr);
        EXPECT_STREQ(module.moduleID(), "");
        // A module whose load failed creates nothing and has nothing to free.
        EXPECT_EQ(module.create(TestObjectClassId, 1), nullptr);
        EXPECT_FALSE(module.free());
        if (path == missing) {
            // rfind with position 0 is a prefix test: the dlopen error must start the output.
            EXPECT_EQ(printed.rfind("dlopen() of " + missing + " failed: ", 0), 0u) << printed;
            EXPECT_NE(printed.find("Module load failed. Module path is\n " + missing + "\n"), std::string::npos);
        }
    }
    // The one without "MdlRegisterModuleInstance" was told it is closing.
    TestModuleLog* noInstance = logOf(libraryPath("qmtestmodule_noinstance"));
    ASSERT_NE(noInstance, nullptr);
    // At least one closing call, since the log accumulates over every refused load in the process.
    EXPECT_GE(noInstance->closingCalls, 1);
    EXPECT_EQ(noInstance->instanceCalls, 0);
}

TEST_F(ModuleLoaderTest, LibrariesWithoutAPathAreNeverShared)
{
    const std::string first = libraryPath("qmtestmodule_nopath");
    TestModuleLog* firstLog = logOf(first);
    ASSERT_NE(firstLog, nullptr);
    const int32_t registered = firstLog->instanceCalls;

    ::testing::internal::CaptureStdout();
    // These libraries report an empty path, so the loader cannot find an existing instance by name
    // and c opens first again.
    OsiModule a(first.c_str());
    OsiModule b(libraryPath("qmtestmodule_nopath2").c_str());
    OsiModule c(first.c_str());
    const std::string printed = ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(a.isValid());
    ASSERT_TRUE(b.isValid());
    ASSERT_TRUE(c.isValid());
    EXPECT_STREQ(a.moduleName(), "");
    EXPECT_STREQ(b.moduleName(), "");
    EXPECT_STREQ(a.moduleID(), "7E5700A1");
    EXPECT_STREQ(b.moduleID(), "7E5700B1");
    // Loaded again, not recognised: a second instance.
    EXPECT_EQ(firstLog->instanceCalls, registered + 2);
    // Nothing is printed for libraries that report no path.
    EXPECT_EQ(printed.find("Module loaded."), std::string::npos);
}

TEST_F(ModuleLoaderTest, LibraryWithoutIdentityAnswersTheEmptyText)
{
    OsiModule module(libraryPath("qmtestmodule_noid").c_str());
    ASSERT_TRUE(module.isValid());
    EXPECT_STREQ(module.moduleID(), "");

    OsiModule empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(empty.moduleName(), nullptr);
    EXPECT_STREQ(empty.moduleID(), "");
    EXPECT_EQ(empty.create(TestObjectClassId, 1), nullptr);
    EXPECT_FALSE(empty.free());
}

TEST_F(ModuleLoaderTest, ObjectsKeepTheLibraryLoadedUntilTheirDestroy)
{
    OsiModule module(full.c_str());
    ASSERT_TRUE(module.isValid());
    // An unknown class name and a wrong version both give null.
    EXPECT_EQ(module.create("NoSuchClass", 1), nullptr);
    EXPECT_EQ(module.create(TestObjectClassId, 2), nullptr);
    MdlInterface* object = module.create(TestObjectClassId, 1);
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->className(), "TestObject");
    // The created object holds its own reference on the instance beside the module's.
    EXPECT_EQ(referencesOf(log->instance), 2);

    const int32_t closings = log->closingCalls;
    EXPECT_TRUE(module.free());
    // Freeing the module does not close the library while the object still holds it.
    EXPECT_EQ(log->closingCalls, closings);
    EXPECT_EQ(log->objectsAlive, 1);

    object->lock();
    // unlock() answers false while another hold remains and true when the last one goes, telling
    // the caller to destroy.
    EXPECT_FALSE(object->unlock());
    ASSERT_TRUE(object->unlock());
    // The last hold goes inside the library's own destroy(), which must
    // return into code that is still there.
    object->destroy();
    // destroy() drops the object's hold on the instance, which is the last, so the library is told
    // it is closing.
    EXPECT_EQ(log->objectsAlive, 0);
    EXPECT_EQ(log->closingCalls, closings + 1);
}

TEST_F(ModuleLoaderTest, ThreadsLoadingAndReleasingShareOneLibrary)
{
    ASSERT_NE(log, nullptr);
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    // Four threads, each loading, creating and releasing fifty times against the same library.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 50; ++i) {
                OsiModule module(full.c_str());
                MdlInterface* object = module.create(TestObjectClassId, 1);
                // The module is released before the object, so for a while only the object keeps
                // the library loaded.
                module.free();
                // create may fail and give null; destroy only follows an unlock that released the
                // last reference.
                if (object && object->unlock())
                    object->destroy();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    ::testing::internal::GetCapturedStdout();
    // Every object created across the threads was destroyed.
    EXPECT_EQ(log->objectsAlive, 0);
}

TEST(ModuleLibraryFunctions, WrapThePlatformLoader)
{
    // A null name is refused without calling the platform loader.
    EXPECT_EQ(MdlLoadLibrary(nullptr), nullptr);
    ::testing::internal::CaptureStdout();
    // A failed open prints the dlopen error, checked as a prefix below.
    EXPECT_EQ(MdlLoadLibrary("/no/such/library.so"), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("dlopen() of /no/such/library.so failed: ", 0), 0u);

    void* handle = MdlLoadLibrary(libraryPath("qmtestmodule").c_str());
    ASSERT_NE(handle, nullptr);
    // The library exports MdlModuleID, so its lookup succeeds while an unknown, null symbol or
    // null handle gives null.
    EXPECT_NE(MdlGetProcAddress(handle, "MdlModuleID", 0), nullptr);
    EXPECT_EQ(MdlGetProcAddress(handle, "NoSuchSymbol", 0), nullptr);
    EXPECT_EQ(MdlGetProcAddress(handle, nullptr, 0), nullptr);
    EXPECT_EQ(MdlGetProcAddress(nullptr, "MdlModuleID", 0), nullptr);
    // Closing the handle returns 0 here.
    EXPECT_EQ(MdlFreeLibrary(handle), 0);
}

// ---- class records and registry ----

// A module object that only counts itself.
class Probe final : public MdlInterface {
public:
    explicit Probe(int tag) : tag(tag) {}
    // Holds are not counted: lock does nothing and unlock always reports the last reference, so
    // callers destroy at once.
    void lock() const override {}
    bool unlock() const override { return true; }
    void destroy() const override { delete this; }
    const char* className() const override { return "Probe"; }
    int32_t classVersion() const override { return 1; }
    const int tag;
};

// A record whose create() answers a probe with its tag, or null when the tag
// is negative; it can also answer an alias besides its name.
class ProbeRecord : public OsiClass {
public:
    ProbeRecord(const char* name, int32_t version, int tag, const char* alias = nullptr, bool numbered = true,
                const char* versionName = nullptr)
        : OsiClass(name, version, numbered, versionName), tag_(tag), alias_(alias)
    {
    }
    // Matches by the base rule, or by the alias when the version is the record's own.
    bool isClass(const char* identifier, int32_t version) const override
    {
        return OsiClass::isClass(identifier, version) ||
               (alias_ && version == classVersion() && isMatch(alias_, identifier));
    }
    // A negative tag models a record that is found but refuses to create.
    MdlInterface* create() const override { return tag_ < 0 ? nullptr : new Probe(tag_); }

private:
    int tag_;
    const char* alias_;
};

// Each test starts and ends with an empty registry.
class ClassRegistryTest : public ::testing::Test {
protected:
    // Records live on each test's stack, so the registry is emptied before and after to hold no
    // record from elsewhere.
    void SetUp() override { OsiClassRegistry::flush(); }
    void TearDown() override { OsiClassRegistry::flush(); }

    // The tag of the probe created, -1 for none.
    static int created(const char* identifier, int32_t version)
    {
        // The registry searches its records for a match and asks it to create.
        MdlInterface* object = OsiClassRegistry::create(identifier, version);
        if (!object)
            return -1;
        // The cast relies on these tests registering only ProbeRecord, whose objects are all
        // Probe.
        const int tag = static_cast<Probe*>(object)->tag;
        object->destroy();
        return tag;
    }
};

TEST(OsiClassText, MatchAndLength)
{
    // longA and longB differ only at index 1024, and the case list expects them to match, so
    // comparison looks at the first 1024 characters only.
    const std::string longA = std::string(1024, 'x') + "a";
    const std::string longB = std::string(1024, 'x') + "b";
    // early differs at index 1023, inside the compared range, so it does not match longA.
    const std::string early = std::string(1023, 'x') + "b";
    struct Case {
        const char* a;
        const char* b;
        bool match;
    } const cases[] = {
        {"MdlSndStream", "MdlSndStream", true}, {"MdlSndStream", "MdlSndStreamWave", false},
        {"", "", true},                         {nullptr, "a", false},
        {"a", nullptr, false},                  {longA.c_str(), longB.c_str(), true},
        {longA.c_str(), early.c_str(), false},  {"mdlsndstream", "MdlSndStream", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OsiClass::isMatch(c.a, c.b), c.match) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");

    EXPECT_EQ(OsiClass::length(nullptr), 0u);
    EXPECT_EQ(OsiClass::length(""), 0u);
    // "MdlFourierTransform" has 19 characters; null and empty both count as 0.
    EXPECT_EQ(OsiClass::length("MdlFourierTransform"), 19u);
}

TEST_F(ClassRegistryTest, RecordsAreNumberedInConstructionOrder)
{
    ProbeRecord first("Numbered", 1, 1);
    ProbeRecord unnumbered("Unnumbered", 1, 2, nullptr, false);
    ProbeRecord nameless(nullptr, 1, 3);
    ProbeRecord second("Numbered", 2, 4);
    // An unnumbered record gets number 0 and takes none from the sequence.
    EXPECT_EQ(unnumbered.classNumber(), 0);
    // The numbers stay consecutive across the unnumbered and nameless records built in between, so
    // neither consumed one.
    EXPECT_EQ(second.classNumber(), first.classNumber() + 1);
    EXPECT_EQ(nameless.className(), nullptr);

    // The nameless record was not registered.
    int visited = 0;
    OsiClassRegistry::forAllClassesDo(
        [](OsiClass*, void* user) {
            ++*static_cast<int*>(user);
            return false;
        },
        &visited);
    // Three visits: both "Numbered" records and "Unnumbered"; the nameless one is absent.
    EXPECT_EQ(visited, 3);
}

TEST_F(ClassRegistryTest, RecordFieldsAndVersionNames)
{
    ProbeRecord plain("MdlThing", 3, 0);
    ProbeRecord named("MdlThing", 4, 0, nullptr, true, "Fourth");
    EXPECT_STREQ(plain.className(), "MdlThing");
    EXPECT_EQ(plain.classVersion(), 3);
    EXPECT_EQ(plain.versionName(), nullptr);
    // A record without a version name matches no version name.
    EXPECT_FALSE(plain.hasVersionName("Fourth"));
    EXPECT_TRUE(named.hasVersionName("Fourth"));
    EXPECT_FALSE(named.hasVersionName("Third"));
    // A null version name never matches, even on a named record.
    EXPECT_FALSE(named.hasVersionName(nullptr));
    EXPECT_TRUE(plain.isClass("MdlThing", 3));
    EXPECT_FALSE(plain.isClass("MdlThing", 4));
    EXPECT_FALSE(plain.isClass(nullptr, 3));

    OsiClass base("MdlBase", 1, false, nullptr);
    // The base record creates nothing; only overrides such as ProbeRecord do.
    EXPECT_EQ(base.create(), nullptr);
}

TEST_F(ClassRegistryTest, CreateTriesRecordsUnderTheIdentifierThenAll)
{
    // After the flush in SetUp the registry is empty, so any lookup gives null.
    EXPECT_EQ(created("Anything", 1), -1);  // no table yet

    ProbeRecord one("Shared", 1, 10);
    ProbeRecord two("Shared", 2, 20);
    // Registered before its twin under the same name and version, so its refusal ends the search
    // and the twin's 30 is never reached.
    ProbeRecord refusing("Refusing", 1, -1);
    ProbeRecord refusingTwin("Refusing", 1, 30);
    // "Alias" has no records under that name; only the pass over all records finds it through
    // isClass.
    ProbeRecord aliased("Real", 1, 40, "Alias");

    struct Case {
        const char* identifier;
        int32_t version;
        int tag;
    } const cases[] = {
        {"Shared", 1, 10}, {"Shared", 2, 20}, {"Shared", 3, -1},
        // The first record that answers decides, also when it refuses.
        {"Refusing", 1, -1},
        // Found by the pass over all records.
        {"Alias", 1, 40}, {"Real", 1, 40}, {"Alias", 2, -1},
        {"Unknown", 1, -1}, {nullptr, 1, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(created(c.identifier, c.version), c.tag) << (c.identifier ? c.identifier : "null") << " "
                                                           << c.version;
}

TEST_F(ClassRegistryTest, WalksStopAtTheFirstRecordTheCallbackAccepts)
{
    ProbeRecord a("Walk", 1, 1);
    ProbeRecord b("Walk", 2, 2);
    ProbeRecord c("Walk", 3, 3);
    ProbeRecord other("Other", 1, 4);

    struct Walk {
        int visits = 0;
        int acceptAt = 2;
    };
    auto acceptNth = [](OsiClass*, void* user) {
        auto* walk = static_cast<Walk*>(user);
        // Accepts the visit whose running count reaches acceptAt, which ends the walk.
        return ++walk->visits == walk->acceptAt;
    };

    Walk named;
    OsiClass* found = OsiClassRegistry::forAllNamedClassesDo("Walk", acceptNth, &named);
    // Of the three "Walk" records the second visit is b, so same-named records come in
    // registration order.
    EXPECT_EQ(found, &b);  // records under one name keep their order
    EXPECT_EQ(named.visits, 2);

    Walk all;
    all.acceptAt = 100;
    // With no visit accepted the walk returns null after visiting all four records.
    EXPECT_EQ(OsiClassRegistry::forAllClassesDo(acceptNth, &all), nullptr);
    EXPECT_EQ(all.visits, 4);

    Walk second;
    found = OsiClassRegistry::forAllClassesDo(acceptNth, &second);
    EXPECT_NE(found, nullptr);
    EXPECT_EQ(second.visits, 2);

    // A null callback returns null.
    EXPECT_EQ(OsiClassRegistry::forAllClassesDo(nullptr, nullptr), nullptr);
    Walk none;
    EXPECT_EQ(OsiClassRegistry::forAllNamedClassesDo("Nobody", acceptNth, &none), nullptr);
    EXPECT_EQ(none.visits, 0);

    OsiClassRegistry::flush();
    // After a flush a walk finds nothing and no class can be created.
    EXPECT_EQ(OsiClassRegistry::forAllClassesDo(acceptNth, &all), nullptr);
    EXPECT_EQ(created("Walk", 1), -1);
}

TEST_F(ClassRegistryTest, ALibraryAsksItsHostThroughTheParentModule)
{
    ProbeRecord hosted("HostClass", 1, 7);
    OsiModule module(libraryPath("qmtestmodule").c_str());
    ASSERT_TRUE(module.isValid());
    TestModuleLog* log = logOf(libraryPath("qmtestmodule"));
    ASSERT_NE(log, nullptr);

    // The library's instance passes the request to the host registry, which holds the hosted
    // record.
    MdlInterface* object = log->instance->createOnParent("HostClass", 1);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(static_cast<Probe*>(object)->tag, 7);
    object->destroy();
    // No record has version 2, so the host answers null.
    EXPECT_EQ(log->instance->createOnParent("HostClass", 2), nullptr);

    // In a host no parent instance is registered.
    EXPECT_FALSE(OsiParentModule().isValid());
    EXPECT_EQ(OsiParentModule().create("HostClass", 1), nullptr);
    // OsiParentModule reads ParentModuleInstance when constructed, so setting it just around the
    // construction gives one valid parent while later code sees none.
    ParentModuleInstance = log->instance;
    OsiParentModule parent;
    ParentModuleInstance = nullptr;
    EXPECT_TRUE(parent.isValid());
    object = parent.create("HostClass", 1);
    ASSERT_NE(object, nullptr);
    object->destroy();
}

} // namespace
