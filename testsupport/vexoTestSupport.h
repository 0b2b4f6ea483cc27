#pragma once

// Helpers shared by the test suites.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

// True when running under continuous integration, where nothing a test
// needs may be missing.
inline bool vexoRunningInCi()
{
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

// Skips the current test when `path` is not an executable file, or fails it
// under CI, where the scripts must have installed it.
#define VEXO_REQUIRE_PROGRAM(path)                                                                  \
    do {                                                                                            \
        if (::access((path), X_OK) != 0) {                                                          \
            if (vexoRunningInCi())                                                                  \
                FAIL() << (path) << " is missing: the test scripts must install it";                \
            GTEST_SKIP() << (path) << " is not installed (scripts/install-deps.sh test installs it)"; \
        }                                                                                           \
    } while (0)

// Skips the current test unless it runs as root, or fails it under CI,
// which must run the tests that need root.
#define VEXO_REQUIRE_ROOT(reason)                           \
    do {                                                    \
        if (::geteuid() != 0) {                             \
            if (vexoRunningInCi())                          \
                FAIL() << "needs root on CI: " << (reason); \
            GTEST_SKIP() << (reason);                       \
        }                                                   \
    } while (0)
