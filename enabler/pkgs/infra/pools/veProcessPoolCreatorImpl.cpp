/*
 * Allocates each pool on the heap and sets its descriptor before returning it.
 */
#include "veProcessPoolCreatorImpl.h"

#include "vePHPProcessPoolImpl.h"

vePHPProcessPool* veProcessPoolCreatorImpl::createPool(veProcessPoolDescriptor* descriptor)
{
    auto* pool = new vePHPProcessPoolImpl();
    pool->setDescriptor(descriptor);
    return pool;
}
