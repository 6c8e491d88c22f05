// The host side of the module tests: the staged module library loaded once
// per test program, and module objects held and released as a program does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "coheld.h"
#include "mdlinterface.h"
#include "module.h"

namespace dsptest {

inline std::string stagedModulePath()
{
    return std::string(QM_STAGE_DIR) + "/lib/libqmdsp.so.0";
}

// A module object released (unlocked, destroyed with its last reference)
// when its holder goes.
template <class T>
using Held = OsiHeld<T>;

// The staged module, loaded at first use and kept for the whole program.
inline OsiModule& stagedModule()
{
    static OsiModule module(stagedModulePath().c_str());
    return module;
}

// A new object of the module's class, or null.
template <class T>
Held<T> create(MdlModule& module, const char* classIdentifier, int32_t version)
{
    return Held<T>(static_cast<T*>(module.create(classIdentifier, version)));
}

template <class T>
Held<T> create(const char* classIdentifier, int32_t version)
{
    return create<T>(stagedModule(), classIdentifier, version);
}

} // namespace dsptest
