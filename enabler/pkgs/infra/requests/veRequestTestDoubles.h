#pragma once

// A tick clock for tests of the request path.

#include "veTickClock.h"

#include <cstdint>

// A clock that stays where it is set.
class veManualTickClock : public veTickClock
{
public:
    explicit veManualTickClock(uint32_t tick = 0) : tick(tick) {}
    uint32_t now() const override { return tick; }
    uint32_t tick;
};
