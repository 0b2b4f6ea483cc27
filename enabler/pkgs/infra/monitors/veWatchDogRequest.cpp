/*
 * Passes a watch request to its placer and returns the answer unchanged.
 */
#include "veWatchDogRequest.h"

#include "veMonitorPlacer.h"

bool veWatchDogRequestAdd::execute(veMonitorPlacer* watchdog)
{
    return watchdog->placeProcess(this);
}
