/*
 * Gives storages empty defaults for shutting down and releasing result buffers.
 */
#include "VStorage.h"

VStorage::~VStorage() = default;

void VStorage::shutdown()
{
}

void VStorage::freeResult(char*)
{
}
