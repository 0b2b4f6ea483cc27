/*
 * Checks that values are separate per thread, shared by objects with the same key, and dropped
 * with the key's last user.
 */
#include "VThreadStoragePrivate.h"

#include "VThread.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

class FunctionThread : public VThread
{
public:
    explicit FunctionThread(std::function<void()> body) : VThread("tls"), _body(std::move(body)) {}
    // Joins here because _body is destroyed before the base destructor runs.
    ~FunctionThread() override { join(); }
    void run() override { _body(); }

private:
    std::function<void()> _body;
};

TEST(VThreadStoragePrivate, ValuesArePerThreadAndSharedPerKey)
{
    int mainValue = 1;
    int otherValue = 2;
    VThreadStoragePrivate a(7);
    VThreadStoragePrivate sameKey(7);
    VThreadStoragePrivate otherKey(8);
    a.setData(&mainValue);
    EXPECT_EQ(sameKey.data(), &mainValue);
    EXPECT_EQ(otherKey.data(), nullptr);

    // Starts non-null, so the later null check proves that the new thread read an empty slot.
    void* seenBeforeSet = &otherValue;
    void* seenAfterSet = nullptr;
    FunctionThread thread([&] {
        seenBeforeSet = a.data();
        sameKey.setData(&otherValue);
        seenAfterSet = a.data();
    });
    thread.start();
    thread.join();
    EXPECT_EQ(seenBeforeSet, nullptr);
    EXPECT_EQ(seenAfterSet, &otherValue);
    EXPECT_EQ(a.data(), &mainValue);
}

TEST(VThreadStoragePrivate, KeyLivesWhileAnObjectUsesIt)
{
    int value = 3;
    {
        VThreadStoragePrivate first(21);
        first.setData(&value);
        {
            VThreadStoragePrivate copy(first);
            VThreadStoragePrivate assigned(22);
            // Key 22 loses its only user and is deleted, while key 21 goes from two users to
            // three.
            assigned = first;
            EXPECT_EQ(assigned.key(), 21);
            EXPECT_EQ(assigned.data(), &value);
        }
        // The copies are gone, the first object still holds the key.
        EXPECT_EQ(first.data(), &value);
    }
    // The last user freed the key: a new object starts from a fresh key.
    VThreadStoragePrivate fresh(21);
    // POSIX gives a new key a null value in every thread, even when the index number is reused.
    EXPECT_EQ(fresh.data(), nullptr);
}

} // namespace
