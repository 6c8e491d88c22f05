#include "module.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "copath.h"
#include "costring.h"
#include "cosync.h"

MdlModuleInstance* ParentModuleInstance = nullptr;

namespace {

// Shared by every OsiModule of the process.
int32_t ModuleObjectCount = 0;
int32_t ModuleLock = 0;
OsdModuleInstanceHashTable* ModuleInstanceTable = nullptr;

int32_t ClassCounter = 0;
int32_t ClassLock = 0;

int32_t RegistryLock = 0;
OsiClassHashTable* ClassTable = nullptr;

char* copyText(const char* text)
{
    const std::size_t size = std::strlen(text) + 1;
    char* copy = new char[size];
    std::memcpy(copy, text, size);
    return copy;
}

// Called under the module lock: takes the instance table away once neither a
// module object nor a loaded instance needs it any more, for deleting after
// the lock is released. Instances still held by objects of their library
// keep it, so they can leave it when they go and later loads still find
// them.
OsdModuleInstanceHashTable* takeUnusedTable()
{
    OsdModuleInstanceHashTable* table = ModuleInstanceTable;
    if (!table || table->count() != 0 || __atomic_load_n(&ModuleObjectCount, __ATOMIC_ACQUIRE) != 0)
        return nullptr;
    ModuleInstanceTable = nullptr;
    return table;
}

const char* loaderError()
{
    const char* error = dlerror();
    return error ? error : "";
}

// Texts longer than this compare equal when they agree up to it.
constexpr std::size_t MatchLength = 1024;

} // namespace

// ---- plain functions ----

void* MdlLoadLibrary(const char* path)
{
    // dlopen(null) would answer the program itself.
    if (!path)
        return nullptr;
    void* handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (!handle)
        std::printf("dlopen() of %s failed: %s\n", path, loaderError());
    return handle;
}

int MdlFreeLibrary(void* handle)
{
    return dlclose(handle);
}

void* MdlGetProcAddress(void* handle, const char* name, int)
{
    if (!handle || !name)
        return nullptr;
    return dlsym(handle, name);
}

// ---- OsdModuleInstance ----

OsdModuleInstance::OsdModuleInstance(const char* path)
{
    // The last release of an instance may come from an object's destroy()
    // running inside the library itself; RTLD_NODELETE keeps the library's
    // code mapped after that dlclose, so the call can return into it.
    if (path) {
        handle_ = dlopen(path, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle_)
            std::printf("dlopen() of %s failed: %s\n", path, loaderError());
    }
    std::memset(moduleName_, 0, sizeof moduleName_);
    if (!handle_) {
        std::printf("Module load failed. Module path is\n %s\n", path ? path : "");
        return;
    }
    createClass_ = reinterpret_cast<MdlCreateClassProc>(dlsym(handle_, MdlCreateClassSymbol));
    registerModuleInstance_ =
        reinterpret_cast<MdlRegisterModuleInstanceProc>(dlsym(handle_, MdlRegisterModuleInstanceSymbol));
    registerModulePath_ = reinterpret_cast<MdlRegisterModulePathProc>(dlsym(handle_, MdlRegisterModulePathSymbol));
    moduleIDProc_ = reinterpret_cast<MdlModuleIDProc>(dlsym(handle_, MdlModuleIDSymbol));

    string_ext<char> found;
    if (!registerModulePath_ || !OsiWorkingDir().findAbsoluteFilePath(found, path, false))
        return;
    // The lookup joins the working directory and the path as given; resolving
    // "./" and "../" gives every spelling of one file the same name, so the
    // library is shared rather than loaded again.
    string_ext<char> absolute;
    OsiFilePath(found.c_str()).joinAbsolute(absolute);
    registerModulePath_(absolute.c_str());
    Osi_strncpy2(moduleName_, absolute.c_str(), ModuleNameSize);
    std::printf("Module loaded. Module path is\n %s\nAbsolute path is %s\n", path, moduleName_);
}

OsdModuleInstance::~OsdModuleInstance()
{
    if (createClass_)
        createClass_(MdlClosingLibraryIdentifier, 0);
    // The last release may come from any thread, also while another loads.
    OsdModuleInstanceHashTable* unused = nullptr;
    {
        OsiSpinLockHold hold(&ModuleLock);
        if (table_) {
            table_->remove(this, OsiStringHashTableKey(moduleName_, true));
            unused = takeUnusedTable();
        }
    }
    delete unused;
    if (handle_)
        dlclose(handle_);
}

int32_t OsdModuleInstance::lock()
{
    return __atomic_add_fetch(&references_, 1, __ATOMIC_ACQ_REL);
}

bool OsdModuleInstance::unlock()
{
    return __atomic_sub_fetch(&references_, 1, __ATOMIC_ACQ_REL) < 1;
}

void OsdModuleInstance::destroy()
{
    delete this;
}

const char* OsdModuleInstance::moduleID() const
{
    const char* id = moduleIDProc_ ? moduleIDProc_() : nullptr;
    return id ? id : "";
}

MdlInterface* OsdModuleInstance::createOnParent(const char* classIdentifier, int32_t version)
{
    // The caller is the library: no exception may reach it.
    try {
        return OsiClassRegistry::create(classIdentifier, version);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

MdlInterface* OsdModuleInstance::create(const char* classIdentifier, int32_t version) const
{
    return createClass_ ? createClass_(classIdentifier, version) : nullptr;
}

bool OsdModuleInstance::registerModuleInstance(OsdModuleInstanceHashTable* table)
{
    if (!registerModuleInstance_ || !table || !createClass_)
        return false;
    table_ = table;
    table->insert(this, OsiStringHashTableKey(moduleName_, true));
    registerModuleInstance_(this);
    return true;
}

// ---- OsiModule ----

OsiModule::OsiModule()
{
    __atomic_add_fetch(&ModuleObjectCount, 1, __ATOMIC_ACQ_REL);
}

OsiModule::OsiModule(const char* path) : OsiModule()
{
    load(path);
}

OsiModule::~OsiModule()
{
    const bool last = __atomic_sub_fetch(&ModuleObjectCount, 1, __ATOMIC_ACQ_REL) == 0;
    free();
    if (!last)
        return;
    OsdModuleInstanceHashTable* unused = nullptr;
    {
        OsiSpinLockHold hold(&ModuleLock);
        unused = takeUnusedTable();
    }
    delete unused;
}

bool OsiModule::load(const char* path)
{
    OsdModuleInstance* discarded = nullptr;
    {
        OsiSpinLockHold hold(&ModuleLock);
        if (instance_)
            return false;
        if (!ModuleInstanceTable)
            ModuleInstanceTable = new OsdModuleInstanceHashTable;

        auto* loaded = new OsdModuleInstance(path);
        OsdModuleInstance* shared = nullptr;
        // A library without a name could be any library: it is never shared.
        if (loaded->moduleName()[0] != '\0') {
            OsiHashTableIter iter(ModuleInstanceTable, OsiStringHashTableKey(loaded->moduleName(), true));
            for (void* item = iter.first(); item && !shared; item = iter.next()) {
                auto* candidate = static_cast<OsdModuleInstance*>(item);
                // An instance whose last reference has just gone is on its
                // way out on another thread (waiting for this lock to leave
                // the table): it is passed over.
                if (candidate->lock() > 1)
                    shared = candidate;
                else
                    candidate->unlock();
            }
        }
        if (shared) {
            instance_ = shared;
            discarded = loaded;
        } else if (loaded->registerModuleInstance(ModuleInstanceTable)) {
            instance_ = loaded;
        } else {
            discarded = loaded;
        }
    }
    // Destroyed outside the lock, which an instance's destructor takes.
    if (discarded && discarded->unlock())
        discarded->destroy();
    return isValid();
}

bool OsiModule::free()
{
    OsdModuleInstance* instance = nullptr;
    bool last = false;
    {
        OsiSpinLockHold hold(&ModuleLock);
        instance = instance_;
        instance_ = nullptr;
        last = instance && instance->unlock();
    }
    // Destroyed outside the lock: the instance takes it to leave the table.
    if (last)
        instance->destroy();
    return instance != nullptr;
}

const char* OsiModule::moduleName() const
{
    return instance_ ? instance_->moduleName() : nullptr;
}

const char* OsiModule::moduleID() const
{
    return instance_ ? instance_->moduleID() : "";
}

MdlInterface* OsiModule::create(const char* classIdentifier, int32_t version)
{
    return instance_ ? instance_->create(classIdentifier, version) : nullptr;
}

// ---- OsiParentModule ----

MdlInterface* OsiParentModule::create(const char* classIdentifier, int32_t version)
{
    return instance_ ? instance_->createOnParent(classIdentifier, version) : nullptr;
}

// ---- OsiClass ----

OsiClass::OsiClass(const char* className, int32_t version, bool numbered, const char* versionName)
{
    OsiSpinLockHold hold(&ClassLock);
    number_ = numbered ? ClassCounter : 0;
    if (!className)
        return;
    className_ = copyText(className);
    version_ = version;
    if (versionName)
        versionName_ = copyText(versionName);
    // The class lock is taken before the registry lock, never the reverse.
    OsiClassRegistry::registerClass(this);
    if (numbered)
        ++ClassCounter;
}

OsiClass::~OsiClass()
{
    delete[] className_;
    delete[] versionName_;
}

bool OsiClass::isClass(const char* classIdentifier, int32_t version) const
{
    return version == version_ && isMatch(className_, classIdentifier);
}

bool OsiClass::hasVersionName(const char* text) const
{
    if (!text || !versionName_)
        return false;
    return isMatch(versionName_, text);
}

bool OsiClass::isMatch(const char* a, const char* b)
{
    if (!a || !b)
        return false;
    return std::strncmp(a, b, MatchLength) == 0;
}

unsigned OsiClass::length(const char* text)
{
    return text ? static_cast<unsigned>(std::strlen(text)) : 0u;
}

// ---- OsiClassRegistry ----

void OsiClassRegistry::registerClass(OsiClass* record)
{
    OsiSpinLockHold hold(&RegistryLock);
    if (!record || !record->className())
        return;
    if (!ClassTable)
        ClassTable = new OsiClassHashTable;
    ClassTable->insert(record, OsiStringHashTableKey(record->className(), true));
}

MdlInterface* OsiClassRegistry::create(const char* classIdentifier, int32_t version)
{
    OsiSpinLockHold hold(&RegistryLock);
    if (!ClassTable || !classIdentifier)
        return nullptr;

    // Records registered under the identifier first: the first that answers
    // creates; an object ends the search, a refusal only this pass.
    {
        OsiClassHashTableIter iter(ClassTable, OsiStringHashTableKey(classIdentifier, true));
        for (void* item = iter.first(); item; item = iter.next()) {
            const auto* record = static_cast<const OsiClass*>(item);
            if (!record->isClass(classIdentifier, version))
                continue;
            if (MdlInterface* object = record->create())
                return object;
            break;
        }
    }
    // Then every record, for records that answer under another name.
    OsiClassKeylessHashTableIter iter(ClassTable);
    for (void* item = iter.first(); item; item = iter.next()) {
        const auto* record = static_cast<const OsiClass*>(item);
        if (record->isClass(classIdentifier, version))
            return record->create();
    }
    return nullptr;
}

OsiClass* OsiClassRegistry::forAllClassesDo(ClassCallback callback, void* user)
{
    OsiSpinLockHold hold(&RegistryLock);
    if (!callback || !ClassTable)
        return nullptr;
    OsiClassKeylessHashTableIter iter(ClassTable);
    for (void* item = iter.first(); item; item = iter.next()) {
        auto* record = static_cast<OsiClass*>(item);
        if (callback(record, user))
            return record;
    }
    return nullptr;
}

OsiClass* OsiClassRegistry::forAllNamedClassesDo(const char* name, ClassCallback callback, void* user)
{
    OsiSpinLockHold hold(&RegistryLock);
    if (!callback || !ClassTable || !name)
        return nullptr;
    OsiClassHashTableIter iter(ClassTable, OsiStringHashTableKey(name, true));
    for (void* item = iter.first(); item; item = iter.next()) {
        auto* record = static_cast<OsiClass*>(item);
        if (callback(record, user))
            return record;
    }
    return nullptr;
}

void OsiClassRegistry::flush()
{
    OsiSpinLockHold hold(&RegistryLock);
    delete ClassTable;
    ClassTable = nullptr;
}
