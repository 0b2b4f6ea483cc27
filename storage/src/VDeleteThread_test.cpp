#include "VDeleteThread.h"

#include "VDebug.h"
#include "VShelfTestSupport.h"
#include "VexoTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace shelftest;
using vexotest::TempDir;

namespace {

using vexotest::writeFile;

// Sends the failures of deletions to a file of the test's own.
class ErrorLog
{
public:
    // The members are initialized in the order of their declaration: _path has to exist before
    // registerStream reads it.
    explicit ErrorLog(const TempDir& dir)
        : _path(QFile::encodeName(dir.file(QStringLiteral("errors.log")))),
          _previous(VDeleteThread::errorStream()),
          _stream(VDebug::registerStream("deletions", _path.constData()))
    {
        VDeleteThread::setErrorStream(_stream);
    }
    ~ErrorLog()
    {
        // The previous stream is put back first, so that deletions never refer to a stream that is
        // already unregistered.
        VDeleteThread::setErrorStream(_previous);
        VDebug::unregisterStream(_stream);
    }
    QByteArray text() const { return vexotest::readFile(QFile::decodeName(_path)); }

private:
    QByteArray _path;
    VDebug::StreamId _previous;
    VDebug::StreamId _stream;
};

TEST(VDeleteThread, SafeDeleteFile)
{
    TempDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("work")));
    const QByteArray work = root + "/work";
    ErrorLog errors(dir);

    writeFile(work + "/entry", "bytes");
    EXPECT_TRUE(VDeleteThread::safeDeleteFile(work + "/entry", true));
    EXPECT_FALSE(exists(work + "/entry"));

    // A missing file, or a missing directory above it, answers false, yet the log must still be
    // empty below.
    EXPECT_FALSE(VDeleteThread::safeDeleteFile(work + "/missing", true));
    EXPECT_FALSE(VDeleteThread::safeDeleteFile(work + "/no/such/dir", true));

    writeFile(work + "/_T_kept", "temporary");
    // A name with the temporary prefix answers true although the file stays: skipping it counts as
    // success.
    EXPECT_TRUE(VDeleteThread::safeDeleteFile(work + "/_T_kept", true));
    EXPECT_TRUE(exists(work + "/_T_kept"));
    writeFile(work + "/_t_lower", "not temporary: the prefix is case-sensitive");
    EXPECT_TRUE(VDeleteThread::safeDeleteFile(work + "/_t_lower", true));
    EXPECT_FALSE(exists(work + "/_t_lower"));
    EXPECT_EQ(errors.text(), QByteArray()) << "none of these is a failure";

    // A directory is not a file: refused, and the placeholder made for moving
    // it aside does not stay behind.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("work/sub")));
    EXPECT_FALSE(VDeleteThread::safeDeleteFile(work + "/sub", false));
    EXPECT_EQ(errors.text(), QByteArray()) << "nothing is logged when not asked";
    EXPECT_FALSE(VDeleteThread::safeDeleteFile(work + "/sub", true));
    // Only the start of the new name can be compared, as what follows "_T_" is chosen during the
    // deletion.
    EXPECT_TRUE(errors.text().contains("Failed to rename " + work + "/sub to " + work + "/_T_"))
        << errors.text().constData();
    EXPECT_EQ(below(work, true), QStringList{QStringLiteral("/sub")});
    EXPECT_EQ(below(work), QStringList{QStringLiteral("/_T_kept")});
}

// Deleting without the right to is a failure, reported and logged, and
// leaves no temporary file.
TEST(VDeleteThread, RefusedDeletionFails)
{
    struct Case
    {
        const char* what;
        mode_t mode;
        // Such a case is skipped unless the test runs as root.
        bool needsRoot; // the file must belong to someone else
    };
    const Case cases[] = {
        {"directory without write access", 0555, false},
        {"sticky directory, someone else's file", 01777, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        TempDir dir;
        const QByteArray root = QFile::encodeName(dir.path());
        const QByteArray work = root + "/work";
        ASSERT_EQ(::mkdir(work.constData(), 0700), 0);
        writeFile(work + "/entry", "kept");
        // The mode is set after the entry is written, because a directory of mode 0555 would
        // refuse the new file as well.
        ASSERT_EQ(::chmod(work.constData(), c.mode), 0);

        // The outcome comes back as an int: 1 would mean that the file was deleted, so 0 is
        // expected.
        const int result = runUnprivileged(root, [&] {
            return VDeleteThread::safeDeleteFile(work + "/entry", false) ? 1 : 0;
        });
        EXPECT_EQ(result, 0);
        ::chmod(work.constData(), 0700);
        // The exact list also proves that no file beginning with "_T_" was left beside the entry.
        EXPECT_EQ(below(work), QStringList{QStringLiteral("/entry")});
    }
}

TEST(VDeleteThread, RemovesEveryFileBelowKeepingDirectories)
{
    TempDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("tree/a/b/c")));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("tree/d")));
    const QByteArray tree = QFile::encodeName(dir.file(QStringLiteral("tree")));
    for (const char* file : {"/top", "/a/one", "/a/b/two", "/a/b/c/three", "/d/.hidden", "/d/_T_pending"})
        writeFile(tree + file, "x");
    // A name that is not valid UTF-8 is deleted all the same.
    writeFile(tree + "/a/\xff\xfe", "x");
    // A link to a directory outside is an entry: the link goes, not the files
    // it leads to.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("outside")));
    writeFile(QFile::encodeName(dir.file(QStringLiteral("outside/keep"))), "x");
    ASSERT_EQ(::symlink(QFile::encodeName(dir.file(QStringLiteral("outside"))).constData(),
                        (tree + "/link").constData()),
              0);

    VDeleteThread deleter(tree);
    // The tree may be examined only after join(), when the thread has finished.
    deleter.start();
    deleter.join();

    EXPECT_EQ(below(tree), QStringList{QStringLiteral("/d/_T_pending")});
    EXPECT_EQ(below(tree, true), (QStringList{QStringLiteral("/a"), QStringLiteral("/a/b"), QStringLiteral("/a/b/c"),
                                              QStringLiteral("/d")}));
    EXPECT_TRUE(exists(QFile::encodeName(dir.file(QStringLiteral("outside/keep")))));

    // The same through removeSubTree.
    writeFile(tree + "/a/b/again", "x");
    QDir treeDir(QFile::decodeName(tree));
    // Called directly on the deleter whose thread has ended; the new file goes and the pending
    // temporary file is skipped again.
    deleter.removeSubTree(treeDir);
    EXPECT_EQ(below(tree), QStringList{QStringLiteral("/d/_T_pending")});
}

} // namespace
