#include "BackgroundThreads.h"

#include "VException.h"
#include "VexoTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <csignal>
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>

namespace {

// Waits for the stop descriptor, as a well-behaved body does.
void waitForStop(int stop)
{
    pollfd fd{stop, POLLIN, 0};
    while (poll(&fd, 1, -1) < 0) {
    }
}

TEST(BackgroundThreadsTest, ThreadsEndWhenStoppedWithSignalsBlocked)
{
    std::atomic<int> blockedEverywhere{0};
    BackgroundThreads threads(nullptr);
    for (const char* name : {"termination", "config watcher"}) {
        threads.start(name, [&](int stop) {
            sigset_t mask;
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            if (sigismember(&mask, SIGTERM) && sigismember(&mask, SIGINT) && sigismember(&mask, SIGUSR1))
                ++blockedEverywhere;
            waitForStop(stop);
        });
    }
    EXPECT_EQ(threads.threadCount(), 2u);
    EXPECT_TRUE(threads.stopAndJoin(10000));
    EXPECT_EQ(blockedEverywhere.load(), 2);
    EXPECT_EQ(threads.threadCount(), 0u);
    EXPECT_FALSE(threads.libraryPinned());
    // The starting thread's own mask is as it was.
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGUSR1));
    EXPECT_THROW(threads.start("late", [](int) {}), VException);
}

// A body that ignores the stop descriptor is abandoned after the time limit:
// its state lives on, and the library holding the given address stays
// mapped although it is closed as often as it was opened.
TEST(BackgroundThreadsTest, AThreadThatWillNotEndIsLeftWithItsLibraryPinned)
{
    // Loaded here only, so that closing it would unmap it.
    void* library = dlopen(VEXOUTILS_PIN_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const void* address = dlsym(library, "vexoutilsPinFixture");
    ASSERT_NE(address, nullptr);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ended{false};
    {
        BackgroundThreads threads(address);
        threads.start("stuck", [released, &ended](int) {
            released.wait();
            ended = true;
        });
        EXPECT_FALSE(threads.stopAndJoin(50));
        EXPECT_TRUE(threads.libraryPinned());
        EXPECT_EQ(threads.threadCount(), 0u);
        EXPECT_FALSE(threads.stopAndJoin(50)); // asked again: the same answer
    }
    dlclose(library);
    Dl_info info{};
    EXPECT_NE(dladdr(address, &info), 0) << "the library was unloaded";

    release.set_value();
    EXPECT_TRUE(vexotest::waitFor([&] { return ended.load(); }, 10000));
}

} // namespace
