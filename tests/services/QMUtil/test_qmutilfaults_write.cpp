// QMUtil realising designs while the k-th write on the session's files fails,
// and while every one from the k-th on fails (see qmutil_faultsweep.h).
#include "qmutil_faultsweep.h"

namespace {

using qmutilfaults::FaultSweep;

TEST_F(FaultSweep, EveryFailedWriteFailsTheRealisationWithItsCauseOrItEndsWhole)
{
    sweep("write");
}

} // namespace
