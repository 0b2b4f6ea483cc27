#include "vePlatformToolkit.h"

// Linked into test programs that run real threads and processes: the
// platform is installed before any test starts one.
namespace {
const bool g_installed = [] {
    vePlatformToolkit::install();
    return true;
}();
}
