// One holder for the two kinds of counted objects: the runtime's shared
// objects (OsiReferenceCount, released with removeReference) and the DSP
// module's objects (MdlInterface, released with unlock and, when that was
// the last reference, destroy). A holder owns one reference and releases it
// when it goes, on every return path.
#pragma once

#include <memory>
#include <type_traits>

#include "corefcount.h"
#include "mdlinterface.h"

struct OsiCountedRelease {
    void operator()(const OsiReferenceCount* object) const
    {
        if (object)
            object->removeReference();
    }
    void operator()(const MdlInterface* object) const
    {
        if (object && object->unlock())
            object->destroy();
    }
};

template <class T>
using OsiHeld = std::unique_ptr<T, OsiCountedRelease>;

// A holder of one more reference to an object that others hold too.
template <class T>
OsiHeld<T> OsiHoldShared(T* object)
{
    if constexpr (std::is_base_of_v<MdlInterface, T>) {
        if (object)
            object->lock();
    } else {
        if (object)
            object->addReference();
    }
    return OsiHeld<T>(object);
}

// Drops the reference a plain pointer member holds and clears it.
template <class T>
void OsiReleaseCounted(T*& object)
{
    OsiCountedRelease()(object);
    object = nullptr;
}
