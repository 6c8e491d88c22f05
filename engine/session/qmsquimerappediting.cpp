// The engine's editing of the session's filter and its undo replay.
#include "qmsquimerapp.h"

void QMsQuimerApp::undoRedoCallback(OsiStructuredFile&, int, const QMsUndoRedoState&, void*, int,
                                    bool, bool, void*, int, void*)
{
    // The engine records no undo steps of its own and holds no editing
    // operations yet, so there is nothing to replay.
}
