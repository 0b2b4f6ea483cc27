#pragma once

// Marks a class or function as part of libVexoLib's exported interface. The
// library is built with hidden visibility; only what carries this macro is
// visible to the programs and libraries that link against it.
#define VEXOLIB_EXPORT __attribute__((visibility("default")))
