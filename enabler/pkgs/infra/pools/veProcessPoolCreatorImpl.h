/*
 * Lets callers obtain concrete pools through the veProcessPoolCreator interface alone.
 */
#pragma once

#include "veProcessPoolCreator.h"

// Builds vePHPProcessPoolImpl pools.
class veProcessPoolCreatorImpl : public veProcessPoolCreator
{
public:
    vePHPProcessPool* createPool(veProcessPoolDescriptor* descriptor) override;
};
