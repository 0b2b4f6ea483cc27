/*
 * Exercises the allocator against real named regions, each test in its own directory supplied by
 * the fixture, so names cannot clash between tests. The tests follow the used counter through
 * padding, exhaustion and clear(), probe both edges of the data area, and open one region through
 * several allocators. Directory listings show when a region's file exists, and direct writes to
 * the header imitate damage by another process.
 */
#include "VMMapAllocator.h"

#include "ShmTestDirectory.h"

#include <cerrno>
#include <climits>
#include <memory>

namespace {

using VMMapAllocatorTest = ShmTest;

TEST_F(VMMapAllocatorTest, AllocatesPaddedBlocksUntilFullAndNamesEachFailure)
{
    VMMapAllocator allocator;
    // 24 data bytes plus the 8-byte header give the 32 checked below.
    ASSERT_TRUE(allocator.create("alloc", 24)) << allocator.errorString().toStdString();
    EXPECT_EQ(entries(), QStringList{QStringLiteral("shm.allocMmap")});
    EXPECT_EQ(allocator.memSize(), 32);
    EXPECT_EQ(allocator.memUsage(), 8);

    // One byte is padded to 4, taking the used size from 8 to 12. The 5-byte request after it
    // starts at data offset 4, is padded to 8 and brings the used size to 20.
    auto* first = static_cast<char*>(allocator.allocate(1));
    ASSERT_EQ(first, allocator.baseAddress());
    EXPECT_EQ(allocator.memUsage(), 12);
    EXPECT_EQ(allocator.ptrToOffset(allocator.allocate(5)), 4);
    EXPECT_EQ(allocator.memUsage(), 20);

    // Rounding the two huge sizes up in 32 bits would wrap to 0 and look like a request that fits.
    // Size 13 needs 16 bytes while only 12 are left.
    struct Case
    {
        unsigned int size;
        int error;
        const char* text;
    } cases[] = {
        {0, VMMapAllocator::InvalidAllocationSize, "Invalid allocation size"},
        {UINT_MAX, VMMapAllocator::InvalidAllocationSize, "Invalid allocation size"},
        {UINT_MAX - 2, VMMapAllocator::InvalidAllocationSize, "Invalid allocation size"},
        {13, VMMapAllocator::OutOfMemory, "Out of memory"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allocator.allocate(c.size), nullptr) << c.size;
        EXPECT_EQ(allocator.error(), c.error) << c.size;
        EXPECT_EQ(allocator.errorString().toStdString(), c.text) << c.size;
    }
    // Succeeds only if the refused requests above left the used size at 20.
    EXPECT_NE(allocator.allocate(12), nullptr) << "the last 12 bytes still fit";
    EXPECT_EQ(allocator.memUsage(), 32);

    allocator.clear();
    EXPECT_EQ(allocator.memUsage(), 8);
    allocator.close();
    EXPECT_EQ(allocator.allocate(4), nullptr);
    EXPECT_EQ(allocator.error(), VMMapAllocator::NotInitialized);
    EXPECT_EQ(allocator.errorString(), QStringLiteral("VMMap is not initialized"));
    EXPECT_EQ(allocator.baseAddress(), nullptr);
    EXPECT_EQ(allocator.memSize(), 0);
}

TEST_F(VMMapAllocatorTest, OffsetsOutsideTheDataAreaAreRefused)
{
    VMMapAllocator allocator;
    ASSERT_TRUE(allocator.create("bounds", 16));
    const long total = allocator.memSize();
    auto* base = static_cast<char*>(allocator.baseAddress());
    EXPECT_EQ(allocator.offsetToPtr(-1), nullptr);
    // The data area holds 16 bytes, so offset 16 is the first one outside and 15 the last one
    // inside.
    EXPECT_EQ(allocator.offsetToPtr(total - 8), nullptr);
    EXPECT_EQ(allocator.offsetToPtr(total - 9), base + 15);
    EXPECT_EQ(allocator.offsetToPtr(8, 8), base + 8);
    EXPECT_EQ(allocator.offsetToPtr(8, 9), nullptr) << "the range must end inside";
    // Adding this length to the offset would overflow, so the check has to compare it with the
    // room left.
    EXPECT_EQ(allocator.offsetToPtr(8, LONG_MAX), nullptr);
    EXPECT_EQ(allocator.ptrToOffset(base + 15), 15);
    EXPECT_EQ(allocator.ptrToOffset(base + 16), -1);
    EXPECT_EQ(allocator.ptrToOffset(base - 1), -1);
    EXPECT_EQ(allocator.ptrToOffset(nullptr), -1);
}

TEST_F(VMMapAllocatorTest, CreateAndAttachFailWithTheSystemsCodes)
{
    VMMapAllocator first;
    ASSERT_TRUE(first.create("pair", 64));
    VMMapAllocator second;
    EXPECT_FALSE(second.create("pair", 64));
    EXPECT_EQ(second.error(), EEXIST);
    EXPECT_TRUE(second.errorString().startsWith(QStringLiteral("errno = 17 ("))) << second.errorString().toStdString();
    EXPECT_FALSE(second.isOk());

    // The same object that just failed to create must still be able to attach.
    ASSERT_TRUE(second.attach("pair"));
    EXPECT_EQ(second.memSize(), 72);
    *static_cast<int*>(first.allocate(4)) = 42;
    EXPECT_EQ(*static_cast<int*>(second.offsetToPtr(0)), 42) << "one region seen by both";
    // The second allocator sees the first one's allocation, 8 + 4, because the used size is read
    // from the region.
    EXPECT_EQ(second.memUsage(), 12);

    VMMapAllocator missing;
    EXPECT_FALSE(missing.attach("nobody"));
    EXPECT_EQ(missing.error(), ENOENT);
    EXPECT_TRUE(missing.errorString().contains(QStringLiteral("nobodyMmap"))) << missing.errorString().toStdString();

    // The total would not fit the signed 32-bit header.
    EXPECT_FALSE(missing.create("huge", UINT_MAX - 4));
    EXPECT_EQ(missing.error(), VMMapAllocator::InvalidAllocationSize);
    // The smallest size refused: with the 8-byte header it is one more than INT_MAX.
    EXPECT_FALSE(missing.create("huge", INT_MAX - 7));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("shm.pairMmap")});
}

TEST_F(VMMapAllocatorTest, CopiesShareTheMappingUntilTheLastOneCloses)
{
    auto original = std::make_unique<VMMapAllocator>();
    ASSERT_TRUE(original->create("copies", 64));
    VMMapAllocator copy(*original);
    VMMapAllocator assigned;
    assigned = *original;
    // Two of the three handles remain, so the mapping must outlive the object that created it.
    original.reset();
    // Would touch unmapped memory if the first copy's end unmapped the view.
    auto* block = static_cast<int*>(copy.allocate(4));
    ASSERT_NE(block, nullptr);
    *block = 7;
    EXPECT_EQ(*static_cast<int*>(assigned.offsetToPtr(0)), 7);
    copy.close();
    EXPECT_EQ(*static_cast<int*>(assigned.offsetToPtr(0)), 7);
    EXPECT_EQ(entries().size(), 1);
    assigned.close();
    EXPECT_EQ(entries(), QStringList()) << "the last copy removes the region";
}

TEST_F(VMMapAllocatorTest, AttachRefusesAHeaderThatDoesNotDescribeTheMapping)
{
    VMMapAllocator creator;
    ASSERT_TRUE(creator.create("damaged", 32));
    // The header lies directly before the data area: total first, then used.
    auto* header = static_cast<qint32*>(creator.baseAddress()) - 2;
    // The region has 40 bytes. In turn: a total beyond the mapping, a total smaller than the
    // header, a used size past the total, a used size below the header, and a negative total.
    struct Case
    {
        qint32 total;
        qint32 used;
    } cases[] = {{1 << 30, 8}, {4, 4}, {40, 44}, {40, 4}, {-1, 8}};
    for (const Case& c : cases) {
        header[0] = c.total;
        header[1] = c.used;
        VMMapAllocator reader;
        EXPECT_FALSE(reader.attach("damaged")) << c.total << "/" << c.used;
        EXPECT_EQ(reader.error(), VMMapAllocator::OffsetOutOfBounds);
    }
    // A used size gone wrong after attaching is refused as well.
    header[0] = 40;
    header[1] = 8;
    VMMapAllocator reader;
    ASSERT_TRUE(reader.attach("damaged"));
    // The reader has already attached, so this is caught by the check that allocate() makes on
    // each call.
    header[1] = 1000;
    EXPECT_EQ(reader.allocate(4), nullptr);
    EXPECT_EQ(reader.error(), VMMapAllocator::OffsetOutOfBounds);
}

} // namespace
