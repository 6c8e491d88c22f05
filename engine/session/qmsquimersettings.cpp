#include "qmsquimersettings.h"

#include "qmasubanalysis.h"

void QMsQuimerSettings::select(QMaSubAnalysis* node)
{
    SubAnalysis = node;
    TimeSelection = node ? node->timeSelection() : nullptr;
}
