/*
 * The creator keeps only a reference to its clock and hands that clock to each pool, so the clock
 * must outlive it.
 */
#pragma once

#include "veClock.h"
#include "veProcessPoolCreator.h"

// Builds vePHPProcessPoolImpl pools.
class veProcessPoolCreatorImpl : public veProcessPoolCreator
{
public:
    // The pools' clock, borrowed.
    explicit veProcessPoolCreatorImpl(const veClock& clock = veSystemClock::shared()) : m_clock(clock) {}

    vePHPProcessPool* createPool(veProcessPoolDescriptor* descriptor) override;

private:
    const veClock& m_clock;
};
