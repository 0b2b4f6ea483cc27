/*
 * Checks the two allocation policies through their static calls. ExternalAllocator keeps its state
 * for the whole process, so its test starts with init(), and each later expected offset depends on
 * the allocations made before it.
 */
#include "BasicAllocator.h"
#include "ExternalAllocator.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(AllocatorsTest, BasicAllocatorHandsOutHeapAddresses)
{
    EXPECT_EQ(BasicAllocator::base(), 0);
    const long block = BasicAllocator::allocate(32);
    ASSERT_NE(block, 0);
    std::memset(reinterpret_cast<void*>(block), 1, 32);
    BasicAllocator::deallocate(block, 32);
    EXPECT_EQ(BasicAllocator::allocate(0), 0);
}

TEST(AllocatorsTest, ExternalAllocatorStaysInsideItsSegmentAndKeepsBytesWhenGrowing)
{
    ASSERT_TRUE(ExternalAllocator::init());
    EXPECT_EQ(ExternalAllocator::size(), ExternalAllocator::kInitialSize);
    EXPECT_EQ(ExternalAllocator::allocate(10), 0);
    EXPECT_EQ(ExternalAllocator::allocate(6), 10);
    std::memcpy(ExternalAllocator::base() + 10, "kept!", 6);
    ExternalAllocator::deallocate(0, 10);
    EXPECT_EQ(static_cast<unsigned char>(ExternalAllocator::base()[9]), 0xFF);

    // 10 + 6 bytes are used, so 1048560 remain and one byte more fails. After doubling, that same
    // request gets offset 16, since failed calls move nothing.
    const long left = ExternalAllocator::kInitialSize - 16;
    EXPECT_EQ(ExternalAllocator::allocate(left + 1), -1) << "past the segment";
    EXPECT_EQ(ExternalAllocator::allocate(-1), -1);
    EXPECT_FALSE(ExternalAllocator::reallocate(ExternalAllocator::kInitialSize - 1)) << "never shrinks";
    ASSERT_TRUE(ExternalAllocator::reallocate(2 * ExternalAllocator::kInitialSize));
    EXPECT_STREQ(ExternalAllocator::base() + 10, "kept!");
    EXPECT_EQ(ExternalAllocator::allocate(left + 1), 16);
    ExternalAllocator::deallocate(-1, 4); // ignored, not a write before the segment
    // Four bytes from here would end 2 past the segment, so the whole call is ignored.
    ExternalAllocator::deallocate(ExternalAllocator::size() - 2, 4);
}

} // namespace
