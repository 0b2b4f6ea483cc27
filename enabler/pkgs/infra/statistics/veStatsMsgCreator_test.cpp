/*
 * Checks the message factory against a hand-driven clock and fake connections. The tests cover
 * three rules: nothing is created or announced while statistics are off, request events carry
 * monotonic time only, and a serial belongs to a connection's ownership rather than to its
 * address. Messages come back as base pointers, so the tests cast them to the expected concrete
 * type before reading their fields.
 */
#include "veStatsMsgCreator.h"

#include "veFakeConnection.h"
#include "veManualClock.h"
#include "veStatsMsgProcessEnded.h"
#include "veStatsMsgProcessReqEnded.h"
#include "veStatsMsgProcessReqStarted.h"
#include "veStatsMsgProcessStarted.h"
#include "veStatsMsgRequestEnded.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>

namespace {

std::shared_ptr<veManualClock> makeClock()
{
    // Both clocks start at known values, 5000 ms and 09:30:00, so the expected stamps below can be
    // written as constants.
    return std::make_shared<veManualClock>(5000, QDateTime(QDate(2026, 12, 15), QTime(9, 30, 0)));
}

template <typename T>
const T* as(const std::unique_ptr<veStatsMsgBase>& message)
{
    // Gives null for a null message as well as for one of another type, so a single check against
    // null covers both.
    return dynamic_cast<const T*>(message.get());
}

} // namespace

TEST(veStatsMsgCreatorTest, CreatesNothingWhileDisabled)
{
    veStatsMsgCreator creator(makeClock());
    auto connection = std::make_shared<veFakeConnection>();
    // The lambdas hold the creator and connection by reference, so the same list can run twice,
    // first with statistics off and then on.
    const std::function<std::unique_ptr<veStatsMsgBase>()> factories[] = {
        [&] { return creator.createEnablerStarted(); },
        [&] { return creator.createEnablerEnded(); },
        [&] { return creator.createNewRequest(1); },
        [&] { return creator.createRequestInQueue(1); },
        [&] { return creator.createRequestInProcess(1); },
        [&] { return creator.createRequestEnded(1); },
        [&] { return creator.createProcessStarted(connection, 42); },
        [&] { return creator.createProcessEnded(connection, 0, veStatsProcessEnd::AskedToEnd); },
        [&] { return creator.createProcessReqStarted(connection); },
        [&] { return creator.createProcessReqEnded(connection); },
    };
    for (const auto& factory : factories)
        EXPECT_EQ(factory(), nullptr);
    // Nothing was announced either.
    EXPECT_EQ(creator.processSerial(connection), 0u);

    creator.setEnabled(true);
    // A process message is created even for a connection without a serial; it then carries 0 and
    // is not null.
    for (const auto& factory : factories)
        EXPECT_NE(factory(), nullptr);
}

TEST(veStatsMsgCreatorTest, StampsRequestEventsWithTheMonotonicClockOnly)
{
    auto clock = makeClock();
    veStatsMsgCreator creator(clock);
    creator.setEnabled(true);
    auto connection = std::make_shared<veFakeConnection>();

    clock->advanceMs(250);
    const auto ended = creator.createRequestEnded(17);
    // ASSERT stops the test here, because the next line dereferences the result of the cast.
    ASSERT_NE(as<veStatsMsgRequestEnded>(ended), nullptr);
    EXPECT_EQ(as<veStatsMsgRequestEnded>(ended)->requestId(), 17);
    // 5000 ms at the start plus the 250 ms advance.
    EXPECT_EQ(ended->stamp().monotonicMs, 5250);
    EXPECT_FALSE(ended->stamp().dateTime.isValid());

    const auto started = creator.createProcessStarted(connection, 4321);
    ASSERT_NE(as<veStatsMsgProcessStarted>(started), nullptr);
    EXPECT_EQ(as<veStatsMsgProcessStarted>(started)->pid(), 4321);
    // Process events do carry the wall clock, which moved by the same 250 ms.
    EXPECT_EQ(started->stamp().dateTime, QDateTime(QDate(2026, 12, 15), QTime(9, 30, 0, 250)));
}

TEST(veStatsMsgCreatorTest, ProcessesAreToldApartBySerialNotByAddress)
{
    veStatsMsgCreator creator(makeClock());
    creator.setEnabled(true);

    // Two connections built one after the other at the same address, as the
    // allocator does once the first is freed.
    alignas(veFakeConnection) static unsigned char storage[sizeof(veFakeConnection)];
    // The deleter runs the destructor but frees nothing, because the object lives in the static
    // buffer. That lets the next call build in the same place.
    auto placed = [] {
        return std::shared_ptr<veProcessConnection>(new (storage) veFakeConnection,
                                                    [](veProcessConnection* c) { c->~veProcessConnection(); });
    };

    veConnectionRef first = placed();
    const auto firstStarted = creator.createProcessStarted(first, 100);
    const veStatsProcessSerial firstSerial = as<veStatsMsgProcessStarted>(firstStarted)->serial();
    EXPECT_NE(firstSerial, 0u);
    // Later messages of the same connection carry its serial.
    EXPECT_EQ(as<veStatsMsgProcessReqStarted>(creator.createProcessReqStarted(first))->serial(), firstSerial);
    // The temporary message lives until the end of the full expression, so its serial can be read
    // through the cast pointer.
    EXPECT_EQ(as<veStatsMsgProcessEnded>(creator.createProcessEnded(first, 0, veStatsProcessEnd::ExitedByItself))
                  ->serial(),
              firstSerial);
    // Destroys the connection, but the creator's weak key keeps the control block allocated, so
    // the second connection cannot receive the same one.
    first.reset();

    veConnectionRef second = placed();
    // Confirms the premise of the test: without an equal address the checks below would prove
    // nothing.
    ASSERT_EQ(second.get(), reinterpret_cast<veProcessConnection*>(storage));
    // Not announced yet: unknown, not mistaken for the first.
    EXPECT_EQ(as<veStatsMsgProcessReqEnded>(creator.createProcessReqEnded(second))->serial(), 0u);
    // This announcement also drops the expired entry of the first connection.
    const auto secondStarted = creator.createProcessStarted(second, 200);
    const veStatsProcessSerial secondSerial = as<veStatsMsgProcessStarted>(secondStarted)->serial();
    EXPECT_NE(secondSerial, 0u);
    EXPECT_NE(secondSerial, firstSerial);
    EXPECT_EQ(creator.processSerial(second), secondSerial);

    // Announcing the same connection again starts a new record.
    const auto again = creator.createProcessStarted(second, 201);
    EXPECT_NE(as<veStatsMsgProcessStarted>(again)->serial(), secondSerial);

    EXPECT_EQ(creator.processSerial(nullptr), 0u);
    second.reset();
}
