// Objects of the DSP module library created through the process-wide module
// by class identifier and held by the runtime's holder for counted objects,
// which releases them with unlock() and, after the last reference, destroy().
#pragma once

#include <cstdint>

#include "coheld.h"
#include "qmsmodule.h"

template <class T>
using QMsModuleObject = OsiHeld<T>;

// A new object of the module's class (version 1 unless named), or an empty
// holder when no module is loaded or the class is unknown.
template <class T>
QMsModuleObject<T> QMsCreateModuleObject(const char* classIdentifier, int32_t version = 1)
{
    return QMsModuleObject<T>(static_cast<T*>(Module->create(classIdentifier, version)));
}
