// How the session engine's "new filter" request changes the filters of a
// session's sub-analysis tree; passed through unchanged to the tree, which
// alone interprets it.
#pragma once

#include <cstdint>

enum QMsNewFilterType : int32_t {
    SingleNewFilter = 0,       // the tree is cut back to its root, which gets the new filter
    NewFilterForAll = 1,       // every node gets a new filter
    NewFilterForSelected = 2,  // only the given node
    NewFilterFromTemplate = 3, // the given node, copying a template node's filter
};
