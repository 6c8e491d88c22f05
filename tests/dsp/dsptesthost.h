// The host side of the module tests: the staged module library loaded once
// per test program, and module objects held and released as a program does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "coheld.h"
#include "mdldsp.h"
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

// A new buffer of the staged module, channels x frames and zeroed, or null
// when it cannot be created or sized.
inline Held<MdlInterleavedBuffer> newBuffer(int32_t channels, int32_t frames)
{
    Held<MdlInterleavedBuffer> b = create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
    if (b && !b->initialise(channels, frames))
        b.reset();
    if (b)
        b->reset();
    return b;
}

} // namespace dsptest
