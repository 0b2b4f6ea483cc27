// The handler of an asynchronous request waits on a completion record that
// the worker finishes; the handler's own state is gone as soon as it wakes.
// Run under ThreadSanitizer, a worker touching the record after the waiter
// dropped it shows as a race or a use after free.
#include "veRequestCompletion.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

// What the handler keeps on its stack, as the Apache adapter does.
struct HandlerState
{
    veRequestCompletionRef completion = std::make_shared<veRequestCompletion>();
    int payload = 0;
};

TEST(veRequestCompletionTest, WaiterMayDropItsStateWhileTheWorkerFinishes)
{
    for (int round = 0; round < 2000; ++round) {
        std::thread worker;
        {
            auto state = std::make_unique<HandlerState>();
            HandlerState* seen = state.get();
            worker = std::thread([seen, round] {
                seen->payload = round;
                // The worker holds the record itself until it is done.
                const veRequestCompletionRef completion = seen->completion;
                completion->markFinished(round);
            });
            EXPECT_EQ(state->completion->waitUntilFinished(), round);
            EXPECT_EQ(state->payload, round);
        } // the handler's state is gone here, the worker may still run
        worker.join();
    }
}

} // namespace
