/*
 * Runs a subclass whose step counts and then sleeps or throws, and checks which phases ran, the
 * final state and the text on standard error. The failure mode picks the path: an exception from a
 * step reaches handleError(), which passes it to the base class or swallows it. Final results are
 * read after join(), when the thread can no longer change them.
 */
#include "VStatefulIterativeThread.h"

#include "VException.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

class Stepper : public VStatefulIterativeThread
{
public:
    enum Failure { None, ThrowInStep, ThrowAndSwallow };
    explicit Stepper(Failure failure) : VStatefulIterativeThread("stepper"), _failure(failure) {}
    ~Stepper() override
    {
        // Done here because the thread uses this class's members and overrides, which are gone
        // once the base destructor runs.
        stop();
        join();
    }

    std::atomic<int> steps{0};
    std::atomic<bool> pre{false};
    std::atomic<bool> post{false};
    std::atomic<bool> handled{false};

protected:
    void preProcess() override { pre = true; }
    void postProcess() override { post = true; }
    void iterate() override
    {
        ++steps;
        if (_failure != None)
            throw VException("step failed", "stepper.cpp", 9);
        VThread::sleepMilli(1);
    }
    void handleError(const VException& e) override
    {
        handled = true;
        // The base method throws again, which leads to the error line; returning instead lets
        // run() end normally.
        if (_failure == ThrowInStep)
            VStatefulIterativeThread::handleError(e);
    }

private:
    Failure _failure;
};

TEST(VStatefulIterativeThread, StepsUntilStopped)
{
    Stepper stepper(Stepper::None);
    EXPECT_EQ(stepper.getState(), VStatefulIterativeThread::NOT_STARTED);
    stepper.start();
    while (stepper.steps < 3)
        VThread::sleepMilli(1);
    EXPECT_FALSE(stepper.isStopping());
    stepper.stop();
    EXPECT_TRUE(stepper.isStopping());
    stepper.join();
    EXPECT_TRUE(stepper.pre);
    EXPECT_TRUE(stepper.post);
    EXPECT_EQ(stepper.getState(), VStatefulIterativeThread::FINISHED);
}

TEST(VStatefulIterativeThread, FailingStepEndsTheThreadNotTheProcess)
{
    struct Case
    {
        Stepper::Failure failure;
        bool errorLine;
    };
    for (const Case c : {Case{Stepper::ThrowInStep, true}, Case{Stepper::ThrowAndSwallow, false}}) {
        // Capture starts before the thread does, so its error line cannot be missed.
        testing::internal::CaptureStderr();
        Stepper stepper(c.failure);
        stepper.start();
        stepper.join();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(stepper.handled);
        EXPECT_EQ(stepper.steps, 1);
        EXPECT_FALSE(stepper.post);
        // Swallowing the exception does not count as finishing: it has already skipped the line
        // that sets FINISHED.
        EXPECT_EQ(stepper.getState(), VStatefulIterativeThread::RUNNING);
        EXPECT_EQ(err.find("ERROR] VThread stepper ended by an exception: stepper.cpp:9 step failed")
                      != std::string::npos,
                  c.errorLine)
            << err;
    }
}

} // namespace
