/*
 * Takes the tick from veTickCount; one shared clock serves as default.
 */
#include "veTickClock.h"

#include "veTickCount.h"

uint32_t veTickClock::now() const
{
    return veTickCount();
}

veTickClock& veTickClock::system()
{
    static veTickClock clock;
    return clock;
}
