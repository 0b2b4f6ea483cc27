/*
 * Tries the monitors in creation order and creates another only when all refuse, so places freed
 * by ended processes are used first.
 */
#include "veWatchDogRequest.h"

#include "veProcessMonitor.h"
#include "veWatchDog.h"

bool veWatchDogRequestAdd::execute(veWatchDog* watchdog)
{
    for (int i = 0; i < watchdog->monitorCount(); ++i)
        if (watchdog->monitorAt(i)->addProcess(this))
            return true;
    veProcessMonitor* monitor = watchdog->createMonitor();
    if (!monitor)
        return false;
    monitor->start();
    return monitor->addProcess(this);
}
