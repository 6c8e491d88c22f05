// A counted reference (OsiReferenceCount) held by a test and released when
// the holder goes.
#pragma once

#include <memory>

#include "corefcount.h"

namespace qmtest {

struct Unreference {
    void operator()(const OsiReferenceCount* object) const
    {
        if (object)
            object->removeReference();
    }
};
template <class T>
using Ref = std::unique_ptr<T, Unreference>;

}  // namespace qmtest
