/*
 * Anchors the interface: its destructor is defined here once instead of inline in every user.
 */
#include "VParameterValuesManager.h"

VParameterValuesManager::~VParameterValuesManager() = default;
