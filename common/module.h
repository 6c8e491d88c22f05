// Loading the DSP module library and creating its classes: the host's module
// handle and module instances, and the class records with the process-wide
// class registry that both the host and the library keep.
#pragma once

#include <cstdint>

#include "cohash.h"
#include "mdlinterface.h"

// Thin wrappers over the platform loader. MdlLoadLibrary opens with lazy
// binding and local symbols and prints the loader's message on failure.
void* MdlLoadLibrary(const char* path);
int MdlFreeLibrary(void* handle);
// Null when handle or name is null; the third argument is ignored.
void* MdlGetProcAddress(void* handle, const char* name, int);

// Inside a loaded library: the host's module instance, set when the host
// registers it (null in a host and before registration).
extern MdlModuleInstance* ParentModuleInstance;

// Loaded module instances by absolute library path; several may share a key.
class OsdModuleInstanceHashTable : public OsiHashTable {
public:
    OsdModuleInstanceHashTable() : OsiHashTable(false, 100) {}
};

// One opened library with its four entry points. Reference counted: the
// host's module objects and every object the library created each hold one
// reference; the last release deletes it, which closes the library.
class OsdModuleInstance : public MdlModuleInstance {
public:
    // Size of the module name, terminating zero included.
    static constexpr int ModuleNameSize = 2048;

    // Opens the library and binds its entry points; a library that does not
    // open leaves every entry point null.
    explicit OsdModuleInstance(const char* path);
    OsdModuleInstance(const OsdModuleInstance&) = delete;
    OsdModuleInstance& operator=(const OsdModuleInstance&) = delete;
    // Tells the library it is about to close, leaves the table, closes it.
    ~OsdModuleInstance() override;

    int32_t lock() override;
    bool unlock() override;
    void destroy() override;
    // The library's absolute path; empty when it could not be registered.
    const char* moduleName() const override { return moduleName_; }
    // The library's identity text; empty without the entry point.
    const char* moduleID() const override;
    // Creates a class from this process's own registry.
    MdlInterface* createOnParent(const char* classIdentifier, int32_t version) override;

    // The library's class of that identifier and version, or null.
    MdlInterface* create(const char* classIdentifier, int32_t version) const;
    // Enters the instance in the table and hands it to the library; false
    // when an essential entry point is missing or there is no table.
    bool registerModuleInstance(OsdModuleInstanceHashTable* table);

private:
    int32_t references_ = 1;
    void* handle_ = nullptr;
    MdlCreateClassProc createClass_ = nullptr;
    MdlRegisterModuleInstanceProc registerModuleInstance_ = nullptr;
    MdlRegisterModulePathProc registerModulePath_ = nullptr;
    MdlModuleIDProc moduleIDProc_ = nullptr;
    char moduleName_[ModuleNameSize];
    OsdModuleInstanceHashTable* table_ = nullptr;
};

// A program's handle on the module library. All module objects of a process
// share one table of loaded instances, so a library opened through several
// of them (by the same absolute path) is loaded once.
class OsiModule : public MdlModule {
public:
    OsiModule();
    // Loads the library at path (see load).
    explicit OsiModule(const char* path);
    OsiModule(const OsiModule&) = delete;
    OsiModule& operator=(const OsiModule&) = delete;
    virtual ~OsiModule();

    // Opens the library, or shares the instance already loaded from the same
    // absolute path. False when this object already holds an instance or the
    // library could not be bound.
    bool load(const char* path);
    // Drops this object's reference on its instance; true when it held one.
    bool free();

    // Null without an instance.
    const char* moduleName() const override;
    // Empty without an instance.
    const char* moduleID() const override;
    // A new object of the library's class, or null; the caller releases it
    // with its unlock() and destroy().
    MdlInterface* create(const char* classIdentifier, int32_t version) override;
    bool isValid() const override { return instance_ != nullptr; }

private:
    OsdModuleInstance* instance_ = nullptr;
};

// The module object of code that runs inside a loaded library: it creates
// classes through the host that loaded the library.
class OsiParentModule : public MdlModule {
public:
    OsiParentModule() : instance_(ParentModuleInstance) {}

    const char* moduleName() const override { return instance_ ? instance_->moduleName() : nullptr; }
    const char* moduleID() const override { return instance_ ? instance_->moduleID() : ""; }
    MdlInterface* create(const char* classIdentifier, int32_t version) override;
    bool isValid() const override { return instance_ != nullptr; }

private:
    MdlModuleInstance* instance_;
};

// A registered class record. Construction with a name registers the record
// in the process's class registry; concrete records override create().
class OsiClass : public MdlClass {
public:
    // Texts are copied; a numbered record takes the next class number.
    OsiClass(const char* className, int32_t version, bool numbered, const char* versionName);
    OsiClass(const OsiClass&) = delete;
    OsiClass& operator=(const OsiClass&) = delete;
    ~OsiClass() override;

    const char* className() const override { return className_; }
    int32_t classVersion() const override { return version_; }
    const char* versionName() const override { return versionName_; }
    // The record's name matches the identifier and its version is equal.
    bool isClass(const char* classIdentifier, int32_t version) const override;
    bool hasVersionName(const char* text) const override;
    MdlInterface* create() const override { return nullptr; }

    int32_t classNumber() const { return number_; }

    // Equal texts, comparing at most the first 1024 characters; false when
    // either is null.
    static bool isMatch(const char* a, const char* b);
    // Characters of the text; 0 for null.
    static unsigned length(const char* text);

private:
    char* className_ = nullptr;
    int32_t version_ = 0;
    char* versionName_ = nullptr;
    int32_t number_ = 0;
};

// Class records by copied class name; several records may share a name.
class OsiClassHashTable : public OsiHashTable {
public:
    OsiClassHashTable() : OsiHashTable(false, 100) {}
};
using OsiClassHashTableIter = OsiHashTableIter;
using OsiClassKeylessHashTableIter = OsiKeylessHashTableIter;

// The process-wide table of class records, searched by name and version.
// Every operation runs under the registry's spin lock; callbacks must not
// call the registry.
class OsiClassRegistry {
public:
    using ClassCallback = bool (*)(OsiClass* record, void* user);

    OsiClassRegistry() = delete;

    static void registerClass(OsiClass* record);
    // A new object from the first record that answers identifier and version
    // (records registered under the identifier first), or null.
    static MdlInterface* create(const char* classIdentifier, int32_t version);
    // Visits records in table order until the callback answers true and
    // answers that record; null when none does.
    static OsiClass* forAllClassesDo(ClassCallback callback, void* user);
    static OsiClass* forAllNamedClassesDo(const char* name, ClassCallback callback, void* user);
    // Forgets every record (the records are not deleted).
    static void flush();
};
