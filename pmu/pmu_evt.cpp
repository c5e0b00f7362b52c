/*
 * Frees one resolved event record, which must have been allocated with new.
 */
#include "pmu/pmu_evt.h"

void PmuEvtFree(PmuEvt* evt)
{
    delete evt;
}
