/*
 * Routes each setting to the held time selection and, when that selection reports a change, has
 * the app re-realise the edit. select must run first: without a time selection every setting
 * answers false and reaches nothing.
 */
#include "qmsquimersettings.h"

#include "qmasubanalysis.h"
#include "qmatimeselection.h"
#include "qmsquimerapp.h"

void QMsQuimerSettings::select(QMaSubAnalysis* node)
{
    SubAnalysis = node;
    // A null node clears both pointers, so isRootSelected then answers true.
    TimeSelection = node ? node->timeSelection() : nullptr;
}

bool QMsQuimerSettings::isRootSelected() const
{
    return !SubAnalysis || !SubAnalysis->parent();
}

bool QMsQuimerSettings::realiseWhen(bool changed) const
{
    if (changed && App)
        App->realiseEdit();
    return changed;
}

bool QMsQuimerSettings::air(double total)
{
    return TimeSelection && realiseWhen(TimeSelection->air(total));
}

bool QMsQuimerSettings::gain(double total)
{
    return TimeSelection && realiseWhen(TimeSelection->gain(total));
}

bool QMsQuimerSettings::airOn(bool on)
{
    return TimeSelection && realiseWhen(TimeSelection->airOn(on));
}

bool QMsQuimerSettings::filterOn(bool on)
{
    return TimeSelection && realiseWhen(TimeSelection->filterOn(on));
}

bool QMsQuimerSettings::compressorOn(bool on)
{
    return TimeSelection && realiseWhen(TimeSelection->compressorOn(on));
}
