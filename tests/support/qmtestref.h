// A counted reference held by a test and released when the holder goes: the
// runtime's one holder for counted objects.
#pragma once

#include "coheld.h"

namespace qmtest {

template <class T>
using Ref = OsiHeld<T>;

}  // namespace qmtest
