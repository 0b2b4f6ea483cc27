/*
 * Exercises the disk store through its calls and then looks at the files it left, since an entry
 * is one file whose modification time is its expiry. Tests start from a Store with a save path of
 * its own and use put, get, below and setMtime to write, read, list and age entries. Checks that
 * need missing rights or a resource limit run in a child process, which answers 0 for success or
 * else the number of the failed check. Error codes and texts are compared literally, so a change
 * of either in the store must be repeated here.
 */
#include "VShelf.h"

#include "VDeleteThread.h"
#include "VException.h"
#include "VShelfTestSupport.h"
#include "VexoTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <csignal>
#include <ctime>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace shelftest;
using vexotest::TempDir;

namespace {

// The order of the members matters: save is built from dir and base from save, and members are
// initialised in the order of their declaration. base is the directory that the store makes inside
// the save path.
struct Store
{
    TempDir dir;
    QByteArray save = QFile::encodeName(dir.path());
    QByteArray base = save + "/VexoShelfDir";
};

TEST(VShelf, ConstructorChecksTheSavePath)
{
    Store store;
    try {
        VShelf shelf(settings(store.save + "/missing", 1, false));
        FAIL() << "a missing save path must throw";
    } catch (const VException& e) {
        EXPECT_STREQ(e.what(), qPrintable("save path " + store.dir.path() + "/missing does not exist"));
    }

    {
        VShelf shelf(settings(store.save, 1, false));
        EXPECT_TRUE(QFileInfo(QFile::decodeName(store.base)).isDir());
        EXPECT_EQ(shelf.getType(), StorageDisk);
        EXPECT_EQ(shelf.getResetCounter(), 0);
        ASSERT_TRUE(put(shelf, "ns", "kept", "across objects"));
    }
    // Entries are nothing but files: a new object on the same path sees them.
    VShelf again(settings(store.save, 1, false));
    EXPECT_EQ(get(again, "ns", "kept"), "across objects");

    // Without write access to the save path (or to the base directory) the
    // store refuses to start.
    Store locked;
    // Mode 0555 takes away the right to write. Under root, runUnprivileged sets 0755 before it
    // changes the user, which still leaves that user without write access, as the directory
    // belongs to root.
    ASSERT_EQ(::chmod(locked.save.constData(), 0555), 0);
    EXPECT_EQ(runUnprivileged(locked.save,
                              [&] {
                                  try {
                                      VShelf shelf(settings(locked.save, 1, false));
                                  } catch (const VException& e) {
                                      // Exit code 1 means another text, 2 that nothing was thrown.
                                      return QByteArray(e.what()) == "not enough permissions in the save path " + locked.save
                                                 ? 0
                                                 : 1;
                                  }
                                  return 2;
                              }),
              0);
    ::chmod(locked.save.constData(), 0700);
}

// The layouts: where an entry lands for each setting, and the whole life of
// an entry in each.
TEST(VShelf, EntryLifeInEveryLayout)
{
    const QByteArray md5 = "900150983CD24FB0D6963F7D28E17F72"; // MD5 of "abc"
    struct Case
    {
        long depth;
        bool md5Key;
        QByteArray file; // below the base directory
    };
    // Without MD5 the directories are leading parts of the key: at depth 2 abc lies under a and
    // then ab. With MD5 they are decimal digits: at depth 1 the last four digits of 265672866,
    // read from the end, give 6682.
    const Case cases[] = {
        {0, false, "/ns/abc"},
        {1, false, "/ns/a/abc"},
        {2, false, "/ns/a/ab/abc"},
        {0, true, "/ns/" + md5},
        // shelfByteHash of the MD5 text is 265672866.
        {1, true, "/ns/6682/" + md5},
        {2, true, "/ns/49/35/" + md5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.constData());
        Store store;
        VShelf shelf(settings(store.save, c.depth, c.md5Key));

        // Taken before the insert; together with the time read after it, it bounds the expiry even
        // when the clock ticks in between.
        const long before = std::time(nullptr);
        ASSERT_TRUE(put(shelf, "ns", "abc", "first", 3600)) << shelf.getLastErrorText().constData();
        EXPECT_EQ(shelf.getLastErrorCode(), 0);
        EXPECT_EQ(below(store.base), QStringList{QString::fromLatin1(c.file)});
        EXPECT_EQ(get(shelf, "ns", "abc"), "first");

        // The expiry is the file's modification time.
        const long expiry = shelf.getLastModified("ns", "abc");
        EXPECT_EQ(expiry, mtimeOf(store.base + c.file));
        EXPECT_GE(expiry, before + 3600);
        EXPECT_LE(expiry, std::time(nullptr) + 3600);

        ASSERT_TRUE(put(shelf, "ns", "abc", "second, longer"));
        EXPECT_EQ(get(shelf, "ns", "abc"), "second, longer");
        EXPECT_EQ(below(store.base).size(), 1) << "the replaced entry and no temporary file";

        EXPECT_TRUE(shelf.remove("ns", "abc"));
        EXPECT_TRUE(get(shelf, "ns", "abc").isNull());
        EXPECT_EQ(shelf.getLastModified("ns", "abc"), -1);
        EXPECT_FALSE(shelf.remove("ns", "abc"));
        EXPECT_EQ(shelf.getLastErrorCode(), 0) << "a miss is no error";
        EXPECT_TRUE(below(store.base).isEmpty());
    }
}

// The answer is the part between base directory and file name, with a slash at both ends. At depth
// 1 it takes the last four digits from the end: 26499 gives 9946 and 55492694 gives 4962. Depth 2
// does not simply split these: abc gives 99/00, not 99/46. Depths 0 and 3 add no hash directories,
// and an empty namespace adds no part of its own.
TEST(VShelf, PathFromKeyWritesDigitsLeastSignificantFirst)
{
    struct Case
    {
        long depth;
        QByteArray nameSpace;
        QByteArray fileKey;
        QByteArray path;
    };
    // Hashes: "abc" 26499, the 32-character key 55492694.
    const QByteArray longKey = "0123456789ABCDEF0123456789ABCDEF";
    const Case cases[] = {
        {1, "ns", "abc", "/ns/9946/"},
        {2, "ns", "abc", "/ns/99/00/"},
        {2, "", "abc", "/99/00/"},
        {0, "ns", "abc", "/ns/"},
        {0, "", "abc", "/"},
        {3, "ns", "abc", "/ns/"},
        {1, "ns", longKey, "/ns/4962/"},
        {2, "ns", longKey, "/ns/83/64/"},
    };
    for (const Case& c : cases) {
        Store store;
        TestShelf shelf(settings(store.save, c.depth, true));
        EXPECT_EQ(shelf.pathFromKey(c.nameSpace, c.fileKey), c.path) << c.depth << " " << c.fileKey.constData();
        EXPECT_EQ(shelf.pathFromKey(c.nameSpace, c.fileKey), c.path) << "cached";
    }
    Store store;
    TestShelf plain(settings(store.save, 2, false));
    // A one-character key has no second prefix, so depth 2 yields a single directory here.
    EXPECT_EQ(plain.pathFromKey("", "x"), "/x/");
    EXPECT_EQ(plain.genKey("abc"), "abc");
}

// Two namespaces whose hashes are equal ("ab" and "bR" both hash to 1650)
// keep separate entries.
TEST(VShelf, NamespacesWithEqualHashesStaySeparate)
{
    Store store;
    VShelf shelf(settings(store.save, 2, true));
    // In numbers, 97 * 16 + 98 and 98 * 16 + 82 are both 1650. Both entries also use the same key,
    // so only the namespace directory tells them apart.
    ASSERT_TRUE(put(shelf, "ab", "key", "in ab"));
    ASSERT_TRUE(put(shelf, "bR", "key", "in bR"));
    EXPECT_EQ(get(shelf, "ab", "key"), "in ab");
    EXPECT_EQ(get(shelf, "bR", "key"), "in bR");
    ASSERT_TRUE(shelf.clear("ab"));
    EXPECT_TRUE(get(shelf, "ab", "key").isNull());
    EXPECT_EQ(get(shelf, "bR", "key"), "in bR");
    shelf.shutdown();
}

TEST(VShelf, ErrorsAndTheirTexts)
{
    Store store;
    VShelf shelf(settings(store.save, 1, false));
    unsigned int size = 7;
    const char data[] = "x";

    struct Case
    {
        const char* what;
        std::function<bool()> call; // true when the answer signals failure
        int code;
        QByteArray text;
    };
    // The three ttl cases hit different limits: -1 is below the range, INT_MAX added to the
    // present time passes 2147483647, a second in January 2038, and LONG_MAX would overflow the
    // sum itself if it were added before the check.
    const Case cases[] = {
        {"insert empty key", [&] { return !shelf.insert("ns", "", data, 1, 0); }, 1, "Cannot use empty key"},
        {"value empty key", [&] { return !shelf.value("ns", "", &size); }, 1, "Cannot use empty key"},
        {"remove empty key", [&] { return !shelf.remove("ns", ""); }, 1, "Cannot use empty key"},
        {"getLastModified empty key", [&] { return shelf.getLastModified("ns", "") == -1; }, 1,
         "Cannot use empty key"},
        {"insert null data", [&] { return !shelf.insert("ns", "k", nullptr, 1, 0); }, 11, "Empty Pointer"},
        {"insert length 0", [&] { return !shelf.insert("ns", "k", data, 0, 0); }, 11, "Empty Pointer"},
        {"value null size", [&] { return !shelf.value("ns", "k", nullptr); }, 11, "Empty Pointer"},
        {"negative ttl", [&] { return !shelf.insert("ns", "k", data, 1, -1); }, 10,
         "Failed to set the time to live parameter"},
        {"expiry past 2038", [&] { return !shelf.insert("ns", "k", data, 1, INT_MAX); }, 10,
         "Failed to set the time to live parameter"},
        {"huge ttl", [&] { return !shelf.insert("ns", "k", data, 1, LONG_MAX); }, 10,
         "Failed to set the time to live parameter"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(put(shelf, "ns", "other", "ok")); // leaves code 0 behind
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_EQ(shelf.getLastErrorCode(), c.code) << c.what;
        EXPECT_EQ(shelf.getLastErrorText(), c.text) << c.what;
    }
    // Only the successful inserts left a file; no refused call created k.
    EXPECT_EQ(below(store.base), QStringList{QStringLiteral("/ns/o/other")}) << "no temporary file left";
}

// An insert that fails half-way leaves the old entry as it was and no
// temporary file behind.
TEST(VShelf, FailedInsertLeavesNoTemporaryFile)
{
    Store store;
    VShelf shelf(settings(store.save, 0, false));
    ASSERT_TRUE(put(shelf, "ns", "k", "old"));

    // The file may not grow beyond 16 bytes: the write fails.
    vexotest::Child child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored because its default action would kill the child before it could
        // report. The limit holds for the whole process, hence a child: there the write of 100
        // bytes gets no further than 16, while the parent stays unlimited.
        const rlimit limit{16, 16};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 1;
        if (put(shelf, "ns", "k", QByteArray(100, 'x')))
            return 2;
        return shelf.getLastErrorCode() == 2
                       && shelf.getLastErrorText() == "Failed to write the entire data into the disk"
                   ? 0
                   : 3;
    });
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(get(shelf, "ns", "k"), "old");

    // A directory in the way of the entry: the rename fails.
    ASSERT_TRUE(QDir(QFile::decodeName(store.base)).mkpath(QStringLiteral("ns/d")));
    EXPECT_FALSE(put(shelf, "ns", "d", "data"));
    EXPECT_EQ(shelf.getLastErrorCode(), 2);
    // The temporary name holds a process id and a counter, so only the text around it can be
    // compared. Error 21 is EISDIR on Linux.
    EXPECT_TRUE(shelf.getLastErrorText().startsWith("Failed to rename " + store.base + "/ns/_T_"));
    EXPECT_TRUE(shelf.getLastErrorText().endsWith(" to: " + store.base + "/ns/d with Error Code : 21"))
        << shelf.getLastErrorText().constData();

    // The directory d is not listed, as below returns files only; a leftover of either failed
    // insert would be.
    EXPECT_EQ(below(store.base), QStringList{QStringLiteral("/ns/k")});
}

// Names that would lead outside the store, be cut short at a NUL byte, or be
// taken for a temporary file.
TEST(VShelf, NamesTheStoreCannotHoldAreRefused)
{
    Store store;
    // A file beside the base directory; its survival shows that none of the calls below removed
    // it.
    const QByteArray outside = store.save + "/outside";
    QFile sentinel(QFile::decodeName(outside));
    ASSERT_TRUE(sentinel.open(QIODevice::WriteOnly));
    sentinel.close();

    VShelf plain(settings(store.save, 1, false));
    VShelf hashed(settings(store.save, 1, true));
    // The explicit length keeps the bytes from the NUL onwards.
    const QByteArray nul("a\0b", 3);
    struct Case
    {
        QByteArray nameSpace;
        QByteArray key;
        bool hashedRefuses; // with the MD5 key the key itself is never a name
    };
    // A namespace is a directory name in both stores, so both refuse a bad one. A key becomes a
    // file name only without MD5; hashed, it turns into hexadecimal digits, and these odd keys are
    // accepted.
    const Case cases[] = {
        {"..", "outside", true},
        {".", "k", true},
        {"a/b", "k", true},
        {nul, "k", true},
        {"ns", "../../../outside", false},
        {"ns", "..", false},
        {"ns", ".hidden", false}, // its first byte would name a directory "."
        {"ns", "a/b", false},
        {"ns", nul, false},
        {"ns", "_T_1.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nameSpace.toHex().constData() + std::string("/") + c.key.toHex().constData());
        unsigned int size = 0;
        EXPECT_FALSE(put(plain, c.nameSpace, c.key, "x"));
        EXPECT_EQ(plain.getLastErrorCode(), 12);
        EXPECT_EQ(plain.getLastErrorText(), "Invalid key or namespace");
        EXPECT_EQ(plain.value(c.nameSpace, c.key, &size), nullptr);
        EXPECT_EQ(plain.getLastErrorCode(), 12);
        EXPECT_FALSE(plain.remove(c.nameSpace, c.key));
        EXPECT_EQ(plain.getLastErrorCode(), 12);
        EXPECT_EQ(plain.getLastModified(c.nameSpace, c.key), -1);
        EXPECT_EQ(plain.getLastErrorCode(), 12);

        EXPECT_EQ(put(hashed, c.nameSpace, c.key, "x"), !c.hashedRefuses);
        EXPECT_EQ(hashed.getLastErrorCode(), c.hashedRefuses ? 12 : 0);
    }
    // clear needs the check as well: a/.. names the base directory itself, so clearing it would
    // empty the whole store.
    for (const QByteArray& nameSpace : {QByteArray(".."), QByteArray("a/.."), nul}) {
        EXPECT_FALSE(plain.clear(nameSpace));
        EXPECT_EQ(plain.getLastErrorCode(), 12);
    }
    EXPECT_TRUE(exists(outside));
    EXPECT_EQ(get(hashed, "ns", "../../../outside"), "x");
}

TEST(VShelf, ExpiredEntriesAreMisses)
{
    Store store;
    VShelf shelf(settings(store.save, 0, false));
    const long now = std::time(nullptr);

    // A ttl of 0 gives at least 31556926 seconds, about 365.24 days, instead of expiring at once.
    ASSERT_TRUE(put(shelf, "", "year", "y", 0));
    EXPECT_GE(shelf.getLastModified("", "year"), now + 31556926);

    ASSERT_TRUE(put(shelf, "", "old", "o", 60));
    // Setting the modification time back ages the entry without waiting.
    setMtime(store.base + "/old", now - 5);
    EXPECT_TRUE(get(shelf, "", "old").isNull());
    EXPECT_TRUE(get(shelf, "", "old").isNull()) << "without lock on expire every reader misses";
    EXPECT_EQ(shelf.getLastModified("", "old"), -1);
    EXPECT_EQ(shelf.getLastErrorCode(), 0);
    EXPECT_EQ(mtimeOf(store.base + "/old"), now - 5) << "the time is left alone";

    // An empty file is a miss too.
    QFile empty(QFile::decodeName(store.base + "/empty"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    EXPECT_TRUE(get(shelf, "", "empty").isNull());
    EXPECT_EQ(shelf.getLastModified("", "empty"), -1);
}

// With lock on expire the first reader misses and moves the expiry 120 s
// ahead; the readers after it get the old bytes meanwhile.
TEST(VShelf, LockOnExpireGivesOneMiss)
{
    Store store;
    TestShelf shelf(settings(store.save, 1, true, true));
    ASSERT_TRUE(put(shelf, "ns", "k", "old bytes", 60));
    // With MD5 the file name is not the key, so the path is put together from the store's own
    // helpers.
    const QByteArray path = store.base + shelf.pathFromKey("ns", shelf.genKey("k")) + shelf.genKey("k");
    const long now = std::time(nullptr);
    setMtime(path, now - 5);

    EXPECT_TRUE(get(shelf, "ns", "k").isNull());
    EXPECT_GE(mtimeOf(path), now + 120);
    EXPECT_EQ(get(shelf, "ns", "k"), "old bytes");

    // The same through checkAndFixTTL.
    setMtime(path, now - 5);
    EXPECT_EQ(shelf.checkAndFixTTL(path), -1);
    EXPECT_GE(mtimeOf(path), now + 120);
    // A live entry answers its expiry; an expired or missing one answers -1.
    EXPECT_EQ(shelf.checkAndFixTTL(path), mtimeOf(path));
    EXPECT_EQ(shelf.checkAndFixTTL(path + "-missing"), -1);
}

TEST(VShelf, ClearDeletesFilesAndKeepsDirectories)
{
    Store store;
    VShelf shelf(settings(store.save, 2, false));
    // At depth 2 beta and be share the directory b/be, where be is also a file name. A prefix
    // directory and a key of the same name must not collide.
    for (const QByteArray key : {"alpha", "beta", "be"}) {
        ASSERT_TRUE(put(shelf, "a", key, key));
        ASSERT_TRUE(put(shelf, "b", key, key));
    }
    const QStringList directories = below(store.base, true);

    EXPECT_TRUE(shelf.clear("a"));
    EXPECT_EQ(below(store.base + "/a"), QStringList());
    EXPECT_EQ(below(store.base + "/b").size(), 3);
    EXPECT_EQ(get(shelf, "b", "beta"), "beta");
    EXPECT_EQ(below(store.base, true), directories);

    // A missing namespace counts as cleared, with nothing to do; an empty one means the whole
    // store.
    EXPECT_TRUE(shelf.clear("missing"));
    EXPECT_EQ(shelf.getLastErrorCode(), 0);
    EXPECT_TRUE(shelf.clear(""));
    EXPECT_EQ(below(store.base), QStringList());
    EXPECT_EQ(below(store.base, true), directories);
    shelf.shutdown();
    EXPECT_TRUE(put(shelf, "a", "alpha", "again")) << "usable after shutdown";
}

TEST(VShelf, ClearNeedsWriteAccess)
{
    Store store;
    {
        VShelf shelf(settings(store.save, 1, false));
        ASSERT_TRUE(put(shelf, "ns", "k", "v"));
    }
    // Everyone may write to the base directory, so that the child's constructor succeeds and only
    // ns refuses. The entry itself lies one level deeper, in ns/k, whose mode stays as it was.
    ASSERT_EQ(::chmod(store.base.constData(), 0777), 0);
    ASSERT_EQ(::chmod((store.base + "/ns").constData(), 0555), 0);
    const int result = runUnprivileged(store.save, [&] {
        VShelf shelf(settings(store.save, 1, false));
        if (shelf.clear("ns"))
            return 1;
        if (shelf.getLastErrorCode() != 7)
            return 2;
        return shelf.getLastErrorText() == "Vexo Cache storage save path is not writable : Permission denied" ? 0 : 3;
    });
    EXPECT_EQ(result, 0);
    ::chmod((store.base + "/ns").constData(), 0755);
    VShelf shelf(settings(store.save, 1, false));
    EXPECT_EQ(get(shelf, "ns", "k"), "v");
}

TEST(VShelf, CleanExpiredEntries)
{
    Store store;
    TestShelf shelf(settings(store.save, 1, false));
    ASSERT_TRUE(put(shelf, "ns", "fresh", "f"));
    ASSERT_TRUE(put(shelf, "ns", "old", "o"));
    const long now = std::time(nullptr);
    // One second in the past is enough to count as expired.
    setMtime(store.base + "/ns/o/old", now - 1);
    // A temporary file of an insert in progress, even one that looks expired.
    const QByteArray temporary = store.base + "/ns/o/_T_123.1";
    QFile file(QFile::decodeName(temporary));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    setMtime(temporary, now - 1000);

    // Entries are judged by their time, but the temporary file is spared although its time lies
    // 1000 seconds back: its insert may still be about to rename it.
    shelf.cleanExpiredEntries();
    EXPECT_EQ(below(store.base), (QStringList{QStringLiteral("/ns/f/fresh"), QStringLiteral("/ns/o/_T_123.1")}));
    EXPECT_TRUE(QFileInfo(QFile::decodeName(store.base + "/ns/o")).isDir());

    // Temporary files left behind for longer than the limit are swept.
    shelf.setStaleTemporaryAge(0);
    // A limit of 0 saves the test from waiting; the entry still alive is not touched.
    shelf.cleanExpiredEntries();
    EXPECT_EQ(below(store.base), QStringList{QStringLiteral("/ns/f/fresh")});
}

// A directory of the store removed from outside is made again, although the
// store remembers having created it.
TEST(VShelf, RecreatesDirectoryRemovedFromOutside)
{
    Store store;
    // Depth 2 with MD5 needs the namespace directory and two levels below it, all of which have to
    // be made again.
    VShelf shelf(settings(store.save, 2, true));
    ASSERT_TRUE(put(shelf, "ns", "k", "one"));
    ASSERT_TRUE(QDir(QFile::decodeName(store.base + "/ns")).removeRecursively());
    EXPECT_TRUE(put(shelf, "ns", "k", "two")) << shelf.getLastErrorText().constData();
    EXPECT_EQ(get(shelf, "ns", "k"), "two");

    // This time even the base directory goes, which the constructor made, so the insert has to
    // rebuild that as well.
    ASSERT_TRUE(QDir(QFile::decodeName(store.base)).removeRecursively());
    EXPECT_TRUE(put(shelf, "ns", "k", "three")) << shelf.getLastErrorText().constData();
    EXPECT_EQ(get(shelf, "ns", "k"), "three");
}

} // namespace
