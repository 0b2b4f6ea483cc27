/*
 * Checks a hash table kept in shared memory through its public calls and through the raw words of
 * its region. Most tests create a table under a name and change it; some attach a second object to
 * that name, so a passing check shows the change reached the shared region and not just the
 * writer's object. Several tests need keys in one bucket, because replacing, removing and
 * following links differ by an entry's place in the chain. Exact byte counts from the allocator
 * show when a block was reused and when a new one was taken.
 */
#include "VMMapHash.h"

#include "ShmTestDirectory.h"

#include <QHashFunctions>
#include <QRandomGenerator>

#include <climits>

namespace {

using VMMapHashTest = ShmTest;

// Keys that fall into one bucket, so that chains have several entries.
QList<QByteArray> collidingKeys(int count)
{
    // Numbers are tried upwards from k0, so the result is the same on each run, k0 comes first,
    // and a shorter list is a prefix of a longer one.
    QList<QByteArray> keys;
    const std::uint32_t bucket = VMMapHash::hashKey("k0") % VMMapHash::kBucketCount;
    for (int i = 0; keys.size() < count; ++i) {
        const QByteArray key = "k" + QByteArray::number(i);
        if (VMMapHash::hashKey(key) % VMMapHash::kBucketCount == bucket)
            keys.append(key);
    }
    return keys;
}

TEST(VMMapHashKeyTest, MatchesTheClassicByteStringHash)
{
    // Qt still carries the same function for Latin-1 text.
    EXPECT_EQ(VMMapHash::hashKey(QByteArray()), 0u);
    // The fixed seed makes a failure repeatable. Lengths run from 1 to 39, and bytes cover 0 to
    // 255, so embedded zeros and values above 127 are hashed too. fromLatin1 maps each byte to the
    // character of the same number, which is what makes the two hashes comparable.
    QRandomGenerator random(7);
    for (int n = 0; n < 20000; ++n) {
        QByteArray key(static_cast<int>(random.bounded(1, 40)), '\0');
        for (char& c : key)
            c = static_cast<char>(random.bounded(256));
        ASSERT_EQ(VMMapHash::hashKey(key), qt_hash(QString::fromLatin1(key))) << key.toHex().toStdString();
    }
}

TEST_F(VMMapHashTest, InsertFindReplaceAndRemoveAlongOneChain)
{
    VMMapHash hash;
    ASSERT_TRUE(hash.create("table", 4096)) << hash.errorString().toStdString();
    EXPECT_EQ(hash.getAllocator().memUsage(), 8 + 2020);
    const QList<QByteArray> keys = collidingKeys(4);
    for (const QByteArray& key : keys)
        ASSERT_TRUE(hash.insert(key, "value of " + key));

    // Attached before the replacements and removals below, so the reader has to see changes made
    // after it opened the table.
    VMMapHash reader;
    ASSERT_TRUE(reader.attach("table")) << reader.errorString().toStdString();
    for (const QByteArray& key : keys) {
        QByteArray out;
        ASSERT_TRUE(reader.value(key, out)) << key.constData();
        EXPECT_EQ(out, "value of " + key);
    }
    EXPECT_FALSE(reader.contains("absent"));

    // Middle and last entries replaced atomically, the first in place.
    ASSERT_TRUE(hash.atomicInsert(keys[1], "new 1"));
    ASSERT_TRUE(hash.atomicInsert(keys[3], "new 3"));
    ASSERT_TRUE(hash.insert(keys[0], "new 0"));
    // expected[i] belongs to keys[order[i]]: expected[2], "new 1", is the value of keys[1]. The
    // untouched keys[2] is checked as well, since replacing its neighbours rewrites the links
    // around it.
    const QByteArray expected[] = {"new 0", "value of " + keys[2], "new 1", "new 3"};
    const int order[] = {0, 2, 1, 3};
    for (int i = 0; i < 4; ++i) {
        QByteArray out;
        ASSERT_TRUE(reader.value(keys[order[i]], out));
        EXPECT_EQ(out, expected[i]);
    }

    // The first of the chain, then the new first one, then the last.
    EXPECT_TRUE(hash.remove(keys[0]));
    EXPECT_TRUE(hash.remove(keys[1]));
    EXPECT_FALSE(hash.remove(keys[1]));
    EXPECT_FALSE(reader.contains(keys[0]));
    EXPECT_FALSE(reader.contains(keys[1]));
    EXPECT_TRUE(hash.remove(keys[3]));
    EXPECT_TRUE(reader.contains(keys[2]));
    EXPECT_TRUE(hash.remove(keys[2]));
    EXPECT_FALSE(reader.contains(keys[2]));
    // The chain has been emptied by now, so this insert starts the bucket afresh.
    ASSERT_TRUE(hash.insert(keys[3], "back"));
    EXPECT_TRUE(reader.contains(keys[3]));

    const long used = hash.getAllocator().memUsage();
    hash.clear();
    EXPECT_FALSE(reader.contains(keys[3]));
    EXPECT_LT(hash.getAllocator().memUsage(), used);
    EXPECT_EQ(hash.getAllocator().memUsage(), 8 + 2020);
}

TEST_F(VMMapHashTest, ValueBlocksAreReusedOnlyForShorterValues)
{
    VMMapHash hash;
    ASSERT_TRUE(hash.create("reuse", 4096));
    VMMapAllocator& allocator = hash.getAllocator();
    ASSERT_TRUE(hash.insert("key", "12345678"));
    const long afterInsert = allocator.memUsage();
    // Blocks are rounded up to multiples of 4. On top of the empty table come 24 bytes for the
    // entry, 8 for the value and 4 for the three-byte key.
    EXPECT_EQ(afterInsert, 8 + 2020 + 24 + 8 + 4);

    ASSERT_TRUE(hash.insert("key", "1234"));
    EXPECT_EQ(allocator.memUsage(), afterInsert) << "a shorter value takes the old block";
    // The entry now records a length of 4, not the 8 bytes its block once had. Six bytes are more
    // than 4, so a new block is taken, rounded up to 8.
    ASSERT_TRUE(hash.insert("key", "123456"));
    EXPECT_EQ(allocator.memUsage(), afterInsert + 8) << "the forgotten capacity is not used again";
    QByteArray out;
    ASSERT_TRUE(hash.value("key", out));
    EXPECT_EQ(out, "123456");

    // This overload hands out a pointer into the shared region instead of filling a byte array.
    // The length is 6 although the block has 8 bytes.
    void* data = nullptr;
    int length = 0;
    ASSERT_TRUE(hash.value("key", &data, length));
    EXPECT_EQ(QByteArray(static_cast<const char*>(data), length), "123456");
    EXPECT_GE(allocator.ptrToOffset(data), 0) << "points into the region";

    // An empty value fails after taking the entry and the key's block.
    const long before = allocator.memUsage();
    EXPECT_FALSE(hash.insert("other", QByteArray()));
    EXPECT_EQ(hash.errorString(),
              QStringLiteral("VMMapHash::newEntry: can't allocate new entry: Invalid allocation size"));
    // The entry's 24 bytes and the 8 for "other" stay taken after the failure, but the entry is
    // not linked into the table, so the key is not found.
    EXPECT_EQ(allocator.memUsage(), before + 24 + 8);
    EXPECT_FALSE(hash.contains("other"));
}

TEST_F(VMMapHashTest, AFullTableFailsWithTheAllocatorsReason)
{
    VMMapHash hash;
    // The size covers entries only; the table's own 2020 bytes come on top. The first insert takes
    // 32 of the 40 bytes and "longer" the last 8.
    ASSERT_TRUE(hash.create("full", 40));
    ASSERT_TRUE(hash.insert("k", "v"));         // 24 + 4 + 4
    EXPECT_TRUE(hash.insert("k", "longer"));    // a new block of 8: the table is full
    // One byte fits into the block of "longer", so this works in a full table. The nine bytes
    // after it need a new block and fail.
    EXPECT_TRUE(hash.insert("k", "x"));
    EXPECT_FALSE(hash.insert("k", "12345678x"));
    EXPECT_EQ(hash.errorString(), QStringLiteral("VMMapHash::insert: has is full: Out of memory"));
    EXPECT_FALSE(hash.insert("j", "v"));
    EXPECT_TRUE(hash.errorString().startsWith(QStringLiteral("VMMapHash::newEntry: can't allocate new entry: Out of memory")));

    // With the table's own 2020 bytes added, this size goes past UINT_MAX.
    EXPECT_FALSE(hash.create("huge", UINT_MAX - 100));
    VMMapHash closed;
    EXPECT_FALSE(closed.insert("k", "v"));
    EXPECT_EQ(closed.errorString(), QStringLiteral("Invalid hash table (_header==NULL)"));
    EXPECT_FALSE(closed.remove("k"));
    EXPECT_FALSE(closed.contains("k"));
}

TEST_F(VMMapHashTest, ADamagedRegionGivesErrorsNotCrashesOrEndlessWalks)
{
    VMMapHash hash;
    ASSERT_TRUE(hash.create("broken", 4096));
    const QList<QByteArray> keys = collidingKeys(2);
    ASSERT_TRUE(hash.insert(keys[0], "a"));
    ASSERT_TRUE(hash.insert(keys[1], "b"));
    // The region starts with two words, followed by one word per bucket. Bucket words and next
    // fields are byte offsets from the base address, and -1 ends a chain.
    auto* data = static_cast<qint32*>(hash.getAllocator().baseAddress());
    auto* bucket = data + 2 + VMMapHash::hashKey(keys[0]) % VMMapHash::kBucketCount;
    auto* first = reinterpret_cast<VMMapHashBucket*>(reinterpret_cast<char*>(data) + *bucket);
    auto* second = reinterpret_cast<VMMapHashBucket*>(reinterpret_cast<char*>(data) + first->next);

    second->next = *bucket; // a cycle
    // The third key of the same bucket is in neither entry, so a search for it can't stop at a
    // match and has to follow the cycle.
    const QByteArray absent = collidingKeys(3)[2];
    EXPECT_FALSE(hash.contains(absent));
    EXPECT_FALSE(hash.insert(absent, "c"));
    EXPECT_TRUE(hash.errorString().contains(QStringLiteral("does not end"))) << hash.errorString().toStdString();
    second->next = -1;

    struct Case
    {
        qint32* field;
        qint32 value;
    } cases[] = {
        {&first->next, 1 << 30}, {&first->next, 2}, {&second->keyLength, 1 << 30},
        {&second->keyOffset, -8}, {&second->valueLength, 1 << 30}, {&second->valueLength, -1},
    };
    // Each pass damages one field and restores it, so a failure has a single cause. The lookup is
    // for the second key because its path uses the first entry's link as well as the second
    // entry's own fields.
    for (const Case& c : cases) {
        const qint32 saved = *c.field;
        *c.field = c.value;
        QByteArray out;
        EXPECT_FALSE(hash.value(keys[1], out)) << c.value;
        *c.field = saved;
    }
    QByteArray out;
    ASSERT_TRUE(hash.value(keys[1], out));
    EXPECT_EQ(out, "b");

    // A region whose table header is wrong is not attached.
    for (const qint32 count : {0, 502, -1}) {
        data[1] = count;
        VMMapHash reader;
        EXPECT_FALSE(reader.attach("broken")) << count;
        EXPECT_FALSE(hash.contains(keys[1])) << "the bucket count is read again";
    }
    // The count is put right first, so that only the first word is wrong in the next attach.
    data[1] = VMMapHash::kBucketCount;
    data[0] = 1;
    VMMapHash reader;
    EXPECT_FALSE(reader.attach("broken"));
    EXPECT_TRUE(reader.errorString().contains(QStringLiteral("brokenMmap holds no hash table")));

    VMMapAllocator plain;
    ASSERT_TRUE(plain.create("plain", 4));
    EXPECT_FALSE(reader.attach("plain")) << "too small for a table";
}

TEST_F(VMMapHashTest, ACopyFromGetAllocatorOutlivedByTheTableIsHarmless)
{
    VMMapHash hash;
    ASSERT_TRUE(hash.create("copy", 1024));
    {
        // The copy is destroyed at the end of this block. The insert and lookup after it would
        // fail if that had unmapped the region the table still uses.
        VMMapAllocator copy = hash.getAllocator();
        EXPECT_EQ(copy.memSize(), hash.getAllocator().memSize());
    }
    ASSERT_TRUE(hash.insert("still", "mapped"));
    EXPECT_TRUE(hash.contains("still"));
}

} // namespace
