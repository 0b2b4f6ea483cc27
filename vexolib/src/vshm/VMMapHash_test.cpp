/*
 * Exercises the shared hash table through its public calls and, for damage and layout checks, by
 * editing the region's integers directly. Most cases open a creator and a second attached table on
 * one region, so that what one writes must be seen by the other through shared memory. The fixture
 * gives each of its tests an empty directory and checks afterwards that no region file is left.
 * Expected sizes are written as sums of header, table and blocks, so a change of layout or
 * allocation order shows up here.
 */
#include "VMMapHash.h"

#include "ShmTestDirectory.h"

#include <QHashFunctions>
#include <QRandomGenerator>

#include <algorithm>
#include <climits>

namespace {

using VMMapHashTest = ShmTest;

// Keys that fall into one bucket of a table of `buckets`, so that chains
// have several entries.
QList<QByteArray> collidingKeys(int count, std::uint32_t buckets = VMMapHash::kMinBucketCount)
{
    // Tries k0, k1 and so on, so the result is the same on each run and a longer list starts with
    // the shorter one. With 503 buckets it begins with k0 (hash 1760) and k239 (hash 451945), both
    // in bucket 251.
    QList<QByteArray> keys;
    const std::uint32_t bucket = VMMapHash::hashKey("k0") % buckets;
    for (int i = 0; keys.size() < count; ++i) {
        const QByteArray key = "k" + QByteArray::number(i);
        if (VMMapHash::hashKey(key) % buckets == bucket)
            keys.append(key);
    }
    return keys;
}

TEST(VMMapHashKeyTest, MatchesTheClassicByteStringHash)
{
    // Qt still carries the same function for Latin-1 text.
    EXPECT_EQ(VMMapHash::hashKey(QByteArray()), 0u);
    // The fixed seed repeats the same keys on each run. Lengths run from 1 to 39, enough to push
    // the hash past 28 bits and exercise the folding.
    QRandomGenerator random(7);
    for (int n = 0; n < 20000; ++n) {
        QByteArray key(static_cast<int>(random.bounded(1, 40)), '\0');
        for (char& c : key)
            c = static_cast<char>(random.bounded(256));
        // Latin-1 maps each byte to the character of the same number, so both functions work on
        // the same sequence, bytes above 127 included.
        ASSERT_EQ(VMMapHash::hashKey(key), qt_hash(QString::fromLatin1(key))) << key.toHex().toStdString();
    }
}

TEST_F(VMMapHashTest, InsertFindReplaceAndRemoveAlongOneChain)
{
    VMMapHash hash;
    ASSERT_TRUE(hash.create("table", 4096)) << hash.errorString().toStdString();
    // The region's own header takes 8 bytes; the table takes 8 for magic and count plus 4 * 503
    // for the heads, together 2020.
    EXPECT_EQ(hash.getAllocator().memUsage(), 8 + 2020);
    const QList<QByteArray> keys = collidingKeys(4);
    for (const QByteArray& key : keys)
        ASSERT_TRUE(hash.insert(key, "value of " + key));

    // Attached before the replacements and removals below, so the reader has to follow link
    // changes made through the other object.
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
    // The values are listed in the order of the key indexes below. keys[2] was not replaced, so
    // finding it shows that relinking its neighbour kept the rest of the chain.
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
    // The key is already gone, so a second removal reports false.
    EXPECT_FALSE(hash.remove(keys[1]));
    EXPECT_FALSE(reader.contains(keys[0]));
    EXPECT_FALSE(reader.contains(keys[1]));
    EXPECT_TRUE(hash.remove(keys[3]));
    EXPECT_TRUE(reader.contains(keys[2]));
    // This was the only entry left. The bucket head goes back to -1, and the insert below has to
    // start the chain anew.
    EXPECT_TRUE(hash.remove(keys[2]));
    EXPECT_FALSE(reader.contains(keys[2]));
    ASSERT_TRUE(hash.insert(keys[3], "back"));
    EXPECT_TRUE(reader.contains(keys[3]));

    const long used = hash.getAllocator().memUsage();
    hash.clear();
    EXPECT_FALSE(reader.contains(keys[3]));
    EXPECT_LT(hash.getAllocator().memUsage(), used);
    // Only the table itself is in use again, as right after create().
    EXPECT_EQ(hash.getAllocator().memUsage(), 8 + 2020);
}

TEST_F(VMMapHashTest, ValueBlocksAreReusedOnlyForShorterValues)
{
    VMMapHash hash;
    ASSERT_TRUE(hash.create("reuse", 4096));
    VMMapAllocator& allocator = hash.getAllocator();
    ASSERT_TRUE(hash.insert("key", "12345678"));
    const long afterInsert = allocator.memUsage();
    // Region header, table, a 24-byte entry, the 8-byte value, and the 3-byte key rounded up to 4.
    EXPECT_EQ(afterInsert, 8 + 2020 + 24 + 8 + 4);

    ASSERT_TRUE(hash.insert("key", "1234"));
    EXPECT_EQ(allocator.memUsage(), afterInsert) << "a shorter value takes the old block";
    ASSERT_TRUE(hash.insert("key", "123456"));
    // The stored length is now 4, so 6 bytes do not fit and a new block of 8 is taken, although
    // the first block was that large.
    EXPECT_EQ(allocator.memUsage(), afterInsert + 8) << "the forgotten capacity is not used again";
    QByteArray out;
    ASSERT_TRUE(hash.value("key", out));
    EXPECT_EQ(out, "123456");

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
    // The entry takes 24 bytes and the 5-byte key 8; the value's allocation of 0 bytes fails
    // between them. Nothing was linked, so the key stays absent.
    EXPECT_EQ(allocator.memUsage(), before + 24 + 8);
    EXPECT_FALSE(hash.contains("other"));
}

TEST_F(VMMapHashTest, AFullTableFailsWithTheAllocatorsReason)
{
    VMMapHash hash;
    // 40 bytes for entries, values and keys, since the table's own space is added by create(). The
    // first insert uses 32 of them and the longer value the last 8.
    ASSERT_TRUE(hash.create("full", 40));
    ASSERT_TRUE(hash.insert("k", "v"));         // 24 + 4 + 4
    EXPECT_TRUE(hash.insert("k", "longer"));    // a new block of 8: the table is full
    // One byte fits the current block, so a full table still accepts it. The stored length drops
    // to 1, and the 9 bytes tried next need a block that is no longer there.
    EXPECT_TRUE(hash.insert("k", "x"));
    EXPECT_FALSE(hash.insert("k", "12345678x"));
    EXPECT_EQ(hash.errorString(), QStringLiteral("VMMapHash::insert: has is full: Out of memory"));
    EXPECT_FALSE(hash.insert("j", "v"));
    EXPECT_TRUE(hash.errorString().startsWith(QStringLiteral("VMMapHash::newEntry: can't allocate new entry: Out of memory")));

    // The size alone exceeds a signed 32-bit total, so the call fails before a region is created.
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
    auto* data = static_cast<qint32*>(hash.getAllocator().baseAddress());
    // Skips the magic and the count to reach the chain head that both keys share. Heads and links
    // are byte offsets from the start of the data area, hence the char casts below.
    auto* bucket = data + 2 + VMMapHash::hashKey(keys[0]) % VMMapHash::kMinBucketCount;
    auto* first = reinterpret_cast<VMMapHashBucket*>(reinterpret_cast<char*>(data) + *bucket);
    auto* second = reinterpret_cast<VMMapHashBucket*>(reinterpret_cast<char*>(data) + first->next);

    second->next = *bucket; // a cycle
    // The third colliding key belongs to the same chain but was not inserted, so its lookup cannot
    // stop early at a match and has to run into the step limit.
    const QByteArray absent = collidingKeys(3)[2];
    EXPECT_FALSE(hash.contains(absent));
    EXPECT_FALSE(hash.insert(absent, "c"));
    EXPECT_TRUE(hash.errorString().contains(QStringLiteral("does not end"))) << hash.errorString().toStdString();
    second->next = -1;

    // Each case spoils one field on the way to the second key: a link outside the region, a
    // misaligned link, a wrong key length, a key offset before the data area, and two impossible
    // value lengths.
    struct Case
    {
        qint32* field;
        qint32 value;
    } cases[] = {
        {&first->next, 1 << 30}, {&first->next, 2}, {&second->keyLength, 1 << 30},
        {&second->keyOffset, -8}, {&second->valueLength, 1 << 30}, {&second->valueLength, -1},
    };
    for (const Case& c : cases) {
        // Restored after each case, so that a failure comes from one damaged field alone.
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
        // All three counts are below the minimum of 503, so attaching fails. The table already
        // open finds that the count no longer equals its own.
        data[1] = count;
        VMMapHash reader;
        EXPECT_FALSE(reader.attach("broken")) << count;
        EXPECT_FALSE(hash.contains(keys[1])) << "the bucket count is read again";
    }
    // The count is made valid again, so that the wrong magic alone must cause the refusal.
    data[1] = VMMapHash::kMinBucketCount;
    data[0] = 1;
    VMMapHash reader;
    EXPECT_FALSE(reader.attach("broken"));
    EXPECT_TRUE(reader.errorString().contains(QStringLiteral("brokenMmap holds no hash table")));

    VMMapAllocator plain;
    // A data area of 4 bytes cannot hold even the 8 bytes of magic and count.
    ASSERT_TRUE(plain.create("plain", 4));
    EXPECT_FALSE(reader.attach("plain")) << "too small for a table";
}

// The longest chain of a table, read from its region.
int longestChain(VMMapHash& hash)
{
    // Follows the links without bounds checks or a step limit, so it may be used on undamaged
    // tables only.
    auto* data = static_cast<const char*>(hash.getAllocator().baseAddress());
    const auto* heads = reinterpret_cast<const qint32*>(data) + 2;
    int longest = 0;
    for (qint32 b = 0; b < hash.bucketCount(); ++b) {
        int length = 0;
        for (qint32 offset = heads[b]; offset != -1; offset = reinterpret_cast<const VMMapHashBucket*>(data + offset)->next)
            ++length;
        longest = std::max(longest, length);
    }
    return longest;
}

TEST_F(VMMapHashTest, TheCreatorsBucketCountIsSeenByEveryAttacher)
{
    // The size, the bucket count asked for (0 lets the size decide), and the count expected. A
    // count asked for is used as given once it reaches the minimum.
    struct Case
    {
        unsigned int size;
        unsigned int asked;
        qint32 count;
    } cases[] = {
        {4096, 0, 503},                  // small regions keep the first layout's count
        {50000 * 64, 0, 50021},          // from the size: the next prime of size / 64
        {4096, 4099, 4099},
        {4096, 7, 503},                  // never fewer
    };
    int n = 0;
    for (const Case& c : cases) {
        const QByteArray name = "sized" + QByteArray::number(n++);
        VMMapHash hash;
        ASSERT_TRUE(hash.create(name.constData(), c.size, c.asked)) << hash.errorString().toStdString();
        EXPECT_EQ(hash.bucketCount(), c.count) << c.size << " " << c.asked;
        // For 503 buckets this is 2028 bytes in use, of a region of 6124 when the size is 4096.
        EXPECT_EQ(hash.getAllocator().memUsage(), 8 + 8 + 4 * c.count) << c.size << " " << c.asked;
        EXPECT_EQ(hash.getAllocator().memSize(), 8 + 8 + 4 * c.count + c.size);
        const QList<QByteArray> keys = collidingKeys(3, static_cast<std::uint32_t>(c.count));
        ASSERT_TRUE(hash.insert(keys[0], "from the creator"));
        // A key for another bucket; if it shared the chain, the longest one below would have 3
        // entries instead of 2.
        ASSERT_TRUE(hash.insert("elsewhere", "x"));

        VMMapHash reader;
        ASSERT_TRUE(reader.attach(name.constData())) << reader.errorString().toStdString();
        EXPECT_EQ(reader.bucketCount(), c.count);
        QByteArray out;
        ASSERT_TRUE(reader.value(keys[0], out));
        EXPECT_EQ(out, "from the creator");
        // An attached table may write as well. The entry lands in the creator's chain only if both
        // sides use the same bucket count.
        ASSERT_TRUE(reader.atomicInsert(keys[1], "from the reader"));
        ASSERT_TRUE(hash.value(keys[1], out));
        EXPECT_EQ(out, "from the reader");
        EXPECT_EQ(longestChain(hash), 2) << "both in the chain of the count's bucket";

        hash.clear();
        EXPECT_EQ(hash.bucketCount(), c.count) << "clear keeps the count";
        EXPECT_FALSE(reader.contains(keys[0]));
        // The reader goes on without attaching again, because clear() rebuilt the table at the
        // same place with the same count.
        ASSERT_TRUE(reader.insert(keys[2], "after clear"));
        EXPECT_TRUE(hash.contains(keys[2]));
    }

    VMMapHash tooMany;
    // 2^30 heads of 4 bytes exceed the limit of a region, whatever the size.
    EXPECT_FALSE(tooMany.create("tooMany", 4096, 1u << 30));
    EXPECT_TRUE(tooMany.errorString().contains(QStringLiteral("too large"))) << tooMany.errorString().toStdString();
}

TEST_F(VMMapHashTest, ChainsStayShortWhenTheSizeChoosesTheCount)
{
    constexpr int kKeys = 50000;
    VMMapHash hash;
    // Each entry takes at most 24 + 16 + 8 = 48 bytes, so all 50000 fit into the 64 bytes allowed
    // per key.
    ASSERT_TRUE(hash.create("many", kKeys * 64));
    for (int i = 0; i < kKeys; ++i)
        ASSERT_TRUE(hash.insert("key" + QByteArray::number(i), QByteArray::number(i).rightJustified(16, '0')));
    // With 50021 buckets the average chain is just under one entry; the bound leaves room for
    // uneven spreading. With 503 buckets the average would be about 99.
    EXPECT_LE(longestChain(hash), 8);
    QByteArray out;
    ASSERT_TRUE(hash.value("key49999", out));
    EXPECT_EQ(out, QByteArray("0000000000049999"));
}

TEST_F(VMMapHashTest, LayoutVersionsInTheMagic)
{
    VMMapHash hash;
    ASSERT_TRUE(hash.create("layout", 4096));
    ASSERT_TRUE(hash.insert("key", "value"));
    auto* data = static_cast<qint32*>(hash.getAllocator().baseAddress());
    // A process that knows only the first layout demands its magic with 503
    // buckets: this layout never writes that magic, whatever the count.
    EXPECT_NE(data[0], 34508);
    // The lower half keeps the first layout's number and the upper half holds the version: 34508 +
    // 2 * 65536 = 165580.
    EXPECT_EQ(data[0] & 0xffff, 34508);

    struct Case
    {
        qint32 magic;
        qint32 count;
        bool attached;
    } cases[] = {
        {VMMapHash::kMagic, 503, true},
        {34508, 503, true},               // made by the first layout
        {34508, 1009, false},             // the first layout had 503 buckets only
        {34508 | (3 << 16), 503, false},  // a later layout
        {VMMapHash::kMagic, 502, false},
        {VMMapHash::kMagic, 1 << 20, false}, // more buckets than the region holds
    };
    for (const Case& c : cases) {
        // Only the two header integers change; the entry stays where it was. The accepted cases
        // can therefore read it back, which shows that both layouts store entries alike.
        data[0] = c.magic;
        data[1] = c.count;
        VMMapHash reader;
        EXPECT_EQ(reader.attach("layout"), c.attached) << c.magic << " " << c.count;
        QByteArray out;
        if (c.attached) {
            EXPECT_TRUE(reader.value("key", out));
            EXPECT_EQ(out, "value");
        } else {
            EXPECT_TRUE(reader.errorString().contains(QStringLiteral("layoutMmap holds no hash table")))
                << reader.errorString().toStdString();
            // A refused attach leaves the table closed, so later calls report that state instead
            // of the attach error.
            EXPECT_FALSE(reader.insert("key", "other"));
            EXPECT_EQ(reader.errorString(), QStringLiteral("Invalid hash table (_header==NULL)"));
        }
    }
}

TEST_F(VMMapHashTest, ACopyFromGetAllocatorOutlivedByTheTableIsHarmless)
{
    VMMapHash hash;
    ASSERT_TRUE(hash.create("copy", 1024));
    {
        // The copy shares the mapping and goes away at the end of this block. The insert
        // afterwards shows that its destruction did not unmap the region under the table.
        VMMapAllocator copy = hash.getAllocator();
        EXPECT_EQ(copy.memSize(), hash.getAllocator().memSize());
    }
    ASSERT_TRUE(hash.insert("still", "mapped"));
    EXPECT_TRUE(hash.contains("still"));
}

} // namespace
