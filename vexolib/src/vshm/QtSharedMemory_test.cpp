/*
 * Follows QtSharedMemory inside one process, where two objects with the same key stand for two
 * users of a segment. The tests cover the initial error, the derived names, the count and size in
 * the record, the error each refused call leaves, and the lock's depth. Each object has its own
 * handles and depth, so what one does shows in the other only through the named objects.
 */
#include "QtSharedMemory.h"

#include "ShmTestDirectory.h"
#include "VNamedSegment.h"

#include <cstring>

namespace {

using QtSharedMemoryTest = ShmTest;

TEST_F(QtSharedMemoryTest, NewObjectsReportPermissionDenied)
{
    QtSharedMemory plain;
    EXPECT_EQ(plain.error(), 8);
    EXPECT_EQ(plain.errorString(), QStringLiteral("permission denied"));
    QtSharedMemory keyed(QStringLiteral("ab"));
    EXPECT_EQ(keyed.error(), 8);
    EXPECT_EQ(keyed.errorString(), QStringLiteral("permission denied with key ab"));
    EXPECT_EQ(keyed.key(), QStringLiteral("ab"));
    EXPECT_FALSE(keyed.isValid());
    EXPECT_FALSE(keyed.exists());
    EXPECT_EQ(keyed.numAttachments(), 0);
    // "a" gives 61, U+0100 keeps only its low byte and gives 00, and "-" gives 2d.
    EXPECT_EQ(QtSharedMemory::segmentName(QString::fromUtf8("a\xc4\x80-")), QStringLiteral("qtsharedmemory-61002d"));
}

TEST_F(QtSharedMemoryTest, CreateAttachDetachDestroyWithTheDerivedNames)
{
    QtSharedMemory owner(QStringLiteral("ab"));
    ASSERT_TRUE(owner.create(100)) << owner.errorString().toStdString();
    EXPECT_EQ(owner.error(), QtSharedMemory::NoError);
    EXPECT_FALSE(owner.isValid()) << "create does not attach";
    EXPECT_TRUE(owner.exists());
    EXPECT_TRUE(entries().contains(QStringLiteral("shm.qtsharedmemory-6162")));
    EXPECT_TRUE(entries().contains(QStringLiteral("shm.qtsharedmemory-6162-refcount")));

    QtSharedMemory again(QStringLiteral("ab"));
    // The refused create() closes only this object's handles, so `again` can still attach to the
    // owner's segment below.
    EXPECT_FALSE(again.create(100));
    EXPECT_EQ(again.error(), QtSharedMemory::AlreadyExists);

    ASSERT_TRUE(owner.attach());
    EXPECT_EQ(owner.size(), 100);
    // Seven bytes: the six letters and the terminating null that the string comparison needs.
    std::memcpy(owner.data(), "shared", 7);
    ASSERT_TRUE(again.attach(QtSharedMemory::ReadOnly)) << again.errorString().toStdString();
    EXPECT_STREQ(static_cast<const char*>(again.data()), "shared");
    EXPECT_EQ(again.size(), 100);
    EXPECT_EQ(owner.numAttachments(), 2);
    VNamedSegment recordSegment(QStringLiteral("qtsharedmemory-6162-refcount"), 8, 0660,
                                VNamedSegment::Open::Existing);
    ASSERT_TRUE(recordSegment.isOk());
    auto* record = static_cast<const qint32*>(recordSegment.data());
    EXPECT_EQ(record[0], 2);
    EXPECT_EQ(record[1], 100);

    ASSERT_TRUE(again.detach());
    EXPECT_FALSE(again.detach());
    EXPECT_EQ(again.error(), QtSharedMemory::NotAttached);
    EXPECT_EQ(again.errorString(), QStringLiteral("not attached"));
    // detach() kept the handles, so this object can still count, and only the owner's unit is
    // missing.
    EXPECT_EQ(again.numAttachments(), 1) << "not attached: the others";

    // The owner destroys while attached: waiting for others only.
    ASSERT_TRUE(owner.destroy(QtSharedMemory::DestroyWhenDetached));
    EXPECT_FALSE(owner.isValid());
    EXPECT_TRUE(again.exists()) << "still held by the other object's handles";
    ASSERT_TRUE(again.destroy(QtSharedMemory::DestroyUnlocked));
    // recordSegment still has the count segment open here, but exists() asks only for the data
    // segment.
    EXPECT_FALSE(again.exists());
}

TEST_F(QtSharedMemoryTest, AttachingNothingFailsAndLeavesNothing)
{
    QtSharedMemory memory(QStringLiteral("none"));
    EXPECT_FALSE(memory.attach());
    // attach() locks first, and lock() fails without a segment, so the error is LockError and not
    // NotFound.
    EXPECT_EQ(memory.error(), QtSharedMemory::LockError);
    EXPECT_FALSE(memory.lock());
    EXPECT_FALSE(memory.destroy(QtSharedMemory::DestroyLocked));
    EXPECT_EQ(memory.errorString(), QStringLiteral("unable to acquire lock"));
    for (const int size : {0, -5}) {
        // The size is checked before the lock is taken or a segment opened.
        EXPECT_FALSE(memory.create(size));
        EXPECT_EQ(memory.error(), QtSharedMemory::InvalidSize);
    }
}

TEST_F(QtSharedMemoryTest, LockIsRecursivePerObjectAndUnlockWithoutLockChangesNothing)
{
    QtSharedMemory owner(QStringLiteral("lock"));
    ASSERT_TRUE(owner.create(16));
    QtSharedMemory other(QStringLiteral("lock"));

    EXPECT_FALSE(owner.unlock());
    EXPECT_EQ(owner.error(), QtSharedMemory::LockError);
    // The depth goes 1, 2 and back to 1, so the semaphore is still taken after the one unlock.
    ASSERT_TRUE(owner.lock());
    ASSERT_TRUE(owner.lock());
    ASSERT_TRUE(owner.unlock());
    // Still held once: an unlock at depth 0 must not have released it
    // behind our back, nor may this one.
    EXPECT_FALSE(other.unlock());
    ASSERT_TRUE(owner.unlock());
    EXPECT_FALSE(owner.unlock());
    ASSERT_TRUE(other.lock()) << "free again";
    EXPECT_TRUE(other.unlock());
    ASSERT_TRUE(owner.destroy());
}

} // namespace
