#pragma once

#include "PhpEngine.h"

// The PHP functions of the utilities extension, in registration order.
namespace vexoutils {

extern const zend_function_entry utilsFunctions[];

} // namespace vexoutils
