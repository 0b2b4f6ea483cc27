/*
 * Tests the life of a VThread from start to join or destruction, together with the registry that
 * holds each thread's event backtrace. Bodies run as lambdas or runnables and write what they saw
 * into locals of the test, which are read after join(). Ids are copied before join(), since
 * joining drops the handle they come from. Error and warning lines are checked by capturing
 * standard error around the thread's whole life.
 */
#include "VThread.h"

#include "VException.h"
#include "VRunnable.h"
#include "VexoTestSupport.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

// A thread whose body is a function, joined before its members go away.
class FunctionThread : public VThread
{
public:
    explicit FunctionThread(std::function<void()> body, const char* name = "worker")
        : VThread(name), _body(std::move(body))
    {
    }
    // The join cannot be left to ~VThread(): by then _body is destroyed, and a body still running
    // would be cancelled instead of awaited.
    ~FunctionThread() override { join(); }
    void run() override { _body(); }

private:
    std::function<void()> _body;
};

TEST(VThread, StartReturnsOnceTheThreadIsRegistered)
{
    VThread* seen = nullptr;
    unsigned long idInBody = 0;
    FunctionThread thread([&] {
        seen = VThread::getCurrentThread();
        idInBody = VThread::currentThreadId();
    });
    EXPECT_EQ(thread.getId(), 0u);
    EXPECT_EQ(thread.getName(), QStringLiteral("worker"));
    thread.start();
    // No polling is needed: start() blocks on a semaphore that the new thread releases only after
    // entering itself in the registry and storing its id.
    EXPECT_NE(thread.getId(), 0u);
    EXPECT_NE(thread.getId(), VThread::currentThreadId());
    const unsigned long id = thread.getId();
    thread.join();
    EXPECT_EQ(seen, &thread);
    EXPECT_EQ(idInBody, id);
    // join() ends in forget(), which drops the handle, and getId() returns 0 without one.
    EXPECT_EQ(thread.getId(), 0u);
    thread.join(); // harmless
    EXPECT_EQ(thread.getId(), 0u);
}

TEST(VThread, RunsARunnableAndRefusesASecondStart)
{
    struct Counter : VRunnable
    {
        void run() override { ++runs; }
        std::atomic<int> runs{0};
    } counter;
    VThread thread(&counter, "runnable");
    thread.start();
    // The handle stays set until join(), so this throws even if the body has already finished.
    EXPECT_THROW(thread.start(), VException);
    thread.join();
    EXPECT_EQ(counter.runs.load(), 1);
    thread.start(); // joined threads may start again
    thread.join();
    EXPECT_EQ(counter.runs.load(), 2);
}

TEST(VThread, TraceFunctionsNeedARegisteredThread)
{
    std::string error;
    bool externalOk = false;
    // A plain std::thread does not pass through VThread::entry(), so it has no registry entry and
    // currentEntry() throws.
    std::thread outsider([&] {
        try {
            VThread::pushTraceElement(VTraceElement("f", "file.cpp", 1));
        } catch (const VException& e) {
            error = e.what();
        }
        const std::string expected = "Thread " + std::to_string(VThread::currentThreadId())
                                     + " was not registered. Please call the developers";
        if (error != expected)
            error = "unexpected: " + error;
        // This inserts an entry with a null thread pointer, which is why getCurrentThread()
        // returns null below while the trace functions work.
        VThread::registerExternalThread(VThread::currentThreadId());
        VThread::pushTraceElement(VTraceElement("f", "file.cpp", 1));
        externalOk = VThread::getCurrentThread() == nullptr && VThread::getTraceCount() == 1;
    });
    outsider.join();
    EXPECT_EQ(error.rfind("Thread ", 0), 0u) << error;
    EXPECT_TRUE(externalOk);
}

TEST(VThread, EventBacktraceOfTheCallingThread)
{
    QString trace;
    // Trace count after each step: two pushes give 2, one pop gives 1, the clear gives 0, and a
    // pop on the empty trace leaves 0.
    int counts[4] = {};
    FunctionThread thread([&] {
        VThread::pushTraceElement(VTraceElement("open", "store.cpp", 10, QStringLiteral("key a")));
        VThread::pushTraceElement(VTraceElement("read", "store.cpp", 20));
        counts[0] = VThread::getTraceCount();
        // Has to be called inside the body, as false selects only the calling thread's entry.
        trace = VThread::getStackTrace(false);
        VThread::popTraceElement();
        counts[1] = VThread::getTraceCount();
        VThread::clearStackTrace();
        counts[2] = VThread::getTraceCount();
        VThread::popTraceElement(); // on an empty backtrace: nothing happens
        counts[3] = VThread::getTraceCount();
    });
    thread.start();
    const unsigned long id = thread.getId();
    thread.join();
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[1], 1);
    EXPECT_EQ(counts[2], 0);
    EXPECT_EQ(counts[3], 0);
    // The newest event comes first with the highest number, so "read" is (2) and "open" is (1).
    // The stream adds no spaces, hence the id directly after "thread", and an event without text
    // ends in empty brackets.
    EXPECT_EQ(trace, QStringLiteral("\nEvent Backtrace for thread%1- CURRENT THREAD\n"
                                    "-----------------------------------\n"
                                    "(2)\nread (store.cpp:20) []\n"
                                    "(1)\nopen (store.cpp:10) [key a]\n\n")
                         .arg(id));
}

TEST(VThread, BacktraceOfAllThreadsShowsEachOnce)
{
    std::atomic<bool> release{false};
    std::atomic<bool> pushed{false};
    FunctionThread other([&] {
        VThread::pushTraceElement(VTraceElement("wait", "other.cpp", 5));
        pushed = true;
        while (!release)
            VThread::sleepMilli(1);
    });
    other.start();
    // Without this wait the reporter could run before the event is pushed and print "No events"
    // for the other thread.
    while (!pushed)
        VThread::sleepMilli(1);
    QString all;
    FunctionThread reporter([&] { all = VThread::getStackTrace(true); });
    reporter.start();
    // Taken before join(), after which getId() would return 0.
    const unsigned long reporterId = reporter.getId();
    reporter.join();
    // Must precede the join below, which would otherwise wait forever for the loop in the body.
    release = true;
    const unsigned long otherId = other.getId();
    other.join();

    // The line break right after the id shows that this thread is not marked as the current one.
    EXPECT_TRUE(all.contains(QStringLiteral("Event Backtrace for thread%1\n---").arg(otherId)));
    EXPECT_TRUE(all.contains(QStringLiteral("(1)\nwait (other.cpp:5) []\n")));
    EXPECT_TRUE(all.contains(QStringLiteral("Event Backtrace for thread%1- CURRENT THREAD\n-----------------------------------\nNo events\n").arg(reporterId)));
    // Only the reporter, which made the call, may carry the mark.
    EXPECT_EQ(all.count(QStringLiteral("- CURRENT THREAD")), 1);
}

TEST(VThread, EscapingExceptionEndsOnlyThatThreadWithAnErrorLine)
{
    // Capture surrounds the scope, so the thread has been joined and its error line written before
    // the text is fetched.
    testing::internal::CaptureStderr();
    {
        FunctionThread thread([] { throw VException("step failed"); }, "thrower");
        thread.start();
        thread.join();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR] VThread thrower ended by an exception: step failed"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    {
        // An int does not derive from std::exception, so it reaches the catch-all clause, which
        // has no message to print.
        FunctionThread thread([] { throw 42; }, "oddity");
        thread.start();
        thread.join();
    }
    const std::string odd = testing::internal::GetCapturedStderr();
    EXPECT_NE(odd.find("ERROR] VThread oddity ended by an exception of unknown type"), std::string::npos) << odd;
}

// A body may destroy its own VThread; the thread then ends on its own
// without touching the freed object (AddressSanitizer reports otherwise).
TEST(VThread, BodyMayDestroyItsOwnThreadObject)
{
    struct SelfDeleting : VThread
    {
        explicit SelfDeleting(std::atomic<unsigned long>* id) : VThread("self"), id(id) {}
        void run() override
        {
            id->store(VThread::currentThreadId());
            // The destructor sees that it runs on its own thread, so it detaches instead of
            // joining and removes the registry entry. After this, entry() works only with its own
            // copies of the handle and the name.
            delete this;
        }
        std::atomic<unsigned long>* id;
    };
    std::atomic<unsigned long> id{0};
    (new SelfDeleting(&id))->start();
    ASSERT_TRUE(vexotest::waitFor([&] { return id.load() != 0; }));
    // The kernel lists the thread until it has left the library's code.
    const QString task = QStringLiteral("/proc/self/task/%1").arg(id.load());
    // The id is stored before the deletion, so seeing it does not yet mean that the object is
    // gone. Once the task has vanished, the body has returned and the registry can be checked.
    EXPECT_TRUE(vexotest::waitFor([&] { return !QFileInfo::exists(task); }));
    EXPECT_FALSE(VThread::getStackTrace(true).contains(QStringLiteral("thread%1\n").arg(id.load())));
}

// The body lives in a runnable that outlives the thread object, so nothing
// of it is destroyed while the thread still runs.
TEST(VThread, DestroyingARunningThreadCancelsAndWaitsForIt)
{
    struct Sleeper : VRunnable
    {
        void run() override
        {
            started = true;
            // Cancellation is deferred by default and takes effect in the nanosleep() behind
            // sleepMilli(), so the endless loop can still be ended.
            for (;;)
                VThread::sleepMilli(10);
            finishedNormally = true;
        }
        std::atomic<bool> started{false};
        std::atomic<bool> finishedNormally{false};
    } sleeper;
    unsigned long id = 0;
    testing::internal::CaptureStderr();
    {
        VThread thread(&sleeper, "sleeper");
        thread.start();
        id = thread.getId();
        // Makes sure the cancellation hits the body itself and not a thread that has yet to reach
        // it.
        while (!sleeper.started)
            VThread::sleepMilli(1);
    }
    // ~VThread() joins after cancelling, so the thread has ended and the warning is complete here.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(sleeper.finishedNormally.load());
    EXPECT_NE(err.find("VThread sleeper destroyed while running"), std::string::npos) << err;
    // Its registry entry is gone with it.
    EXPECT_FALSE(VThread::getStackTrace(true).contains(QStringLiteral("thread%1\n").arg(id)));
}

} // namespace
