/*
 * Defines the interface's virtual destructor out of line, in one translation unit.
 */
#include "VPrintable.h"

VPrintable::~VPrintable() = default;
