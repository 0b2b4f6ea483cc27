/*
 * Allocates each pool on the shared clock and sets its descriptor before handing it over.
 */
#include "veProcessPoolCreatorImpl.h"

#include "vePHPProcessPoolImpl.h"

vePHPProcessPool* veProcessPoolCreatorImpl::createPool(veProcessPoolDescriptor* descriptor)
{
    auto* pool = new vePHPProcessPoolImpl(m_clock);
    pool->setDescriptor(descriptor);
    return pool;
}
