#pragma once

// Marks what libShelf exports. The library is built with hidden visibility;
// only what carries this macro is visible to the programs that link it.
#define SHELF_EXPORT __attribute__((visibility("default")))
