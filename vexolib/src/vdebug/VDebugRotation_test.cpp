#include "VDebug.h"

#include "VexoTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using vexotest::Child;
using vexotest::TempDir;

namespace {

// The result is a temporary that lives to the end of the calling statement, so its constData() may
// be passed on but not kept.
QByteArray local(const QString& path)
{
    return path.toLocal8Bit();
}

// The filter leaves out "ext.log" itself. The stamp in a name starts with the day, so name order
// is not age order.
QStringList backups(const TempDir& dir)
{
    return QDir(dir.path()).entryList({QStringLiteral("ext_*")}, QDir::Files, QDir::Name);
}

TEST(VDebugRotation, RotatesOnlyBeyondTheSizeKeepingLinesAndPermissions)
{
    TempDir dir;
    const QString path = dir.file(QStringLiteral("ext.log"));
    const VDebug::StreamId id = VDebug::registerStream("ext", local(path).constData());
    ::chmod(local(path).constData(), 0640);
    // Single-digit numbers and a fixed-width time stamp give these lines equal length, so this one
    // measures the others.
    vDebugError(id) << "line" << 1 << flush;
    const qint64 lineSize = QFileInfo(path).size();

    // Exactly at the size: no rotation.
    VDebug::setRotationSizeBytes(id, 2 * lineSize);
    vDebugError(id) << "line" << 2 << flush;
    EXPECT_TRUE(backups(dir).isEmpty());

    // Now 3 * lineSize exceeds 2 * lineSize, and the check after the write moves all three lines
    // to the backup.
    vDebugError(id) << "line" << 3 << flush;
    const QStringList rotated = backups(dir);
    ASSERT_EQ(rotated.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^ext_\\d{6}_\\d{6}\\.log$")).match(rotated[0]).hasMatch())
        << rotated[0].toStdString();
    EXPECT_EQ(vexotest::lines(vexotest::readFile(dir.file(rotated[0]))).size(), 3);
    struct stat st{};
    ASSERT_EQ(::stat(local(dir.file(rotated[0])).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // The emptied log receives the next line at its start.
    EXPECT_EQ(QFileInfo(path).size(), 0);
    // The descriptor is open with O_APPEND, so after the truncation this write lands at offset 0
    // and leaves no gap of zero bytes.
    vDebugError(id) << "line" << 4 << flush;
    EXPECT_EQ(QFileInfo(path).size(), lineSize);
    VDebug::unregisterStream(id);
}

// A stream registered with a relative path keeps rotating beside its log
// after the process changes its working directory.
TEST(VDebugRotation, RelativePathStaysWhereItWasRegistered)
{
    TempDir dir;
    TempDir elsewhere;
    // A child does the chdir calls because the working directory belongs to the whole process.
    // Returning 10 or 11 tells which call failed.
    Child child([&] {
        if (::chdir(local(dir.path()).constData()) != 0)
            return 10;
        const VDebug::StreamId id = VDebug::registerStream("ext", "ext.log");
        VDebug::setRotationSizeBytes(id, 1);
        if (::chdir(local(elsewhere.path()).constData()) != 0)
            return 11;
        vDebugError(id) << "line" << 1 << flush;
        VDebug::unregisterStream(id);
        return 0;
    });
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(backups(dir).size(), 1);
    EXPECT_TRUE(QDir(elsewhere.path()).entryList(QDir::Files).isEmpty());
}

TEST(VDebugRotation, SizesThatDisableRotation)
{
    // 2048 MB and more do not wrap around into "rotate at every line";
    // negative sizes are refused and 0 switches rotation off.
    for (const int megabytes : {0, 2048, 4096, 2147483647, -5}) {
        // At 1048576 bytes to the MB, 2048 gives 2147483648, one more than a signed 32-bit int
        // holds.
        SCOPED_TRACE(megabytes);
        TempDir dir;
        const QString path = dir.file(QStringLiteral("ext.log"));
        const VDebug::StreamId id = VDebug::registerStream("ext", local(path).constData());
        VDebug::setRotationSize(id, megabytes);
        for (int i = 0; i < 3; ++i)
            vDebugError(id) << "line" << i << flush;
        EXPECT_TRUE(backups(dir).isEmpty());
        EXPECT_EQ(vexotest::lines(vexotest::readFile(path)).size(), 3);
        VDebug::unregisterStream(id);
    }
}

// Processes log to one file with a tiny rotation size: every line arrives
// whole, exactly once, in the log or in one of the backups. Half of the
// writers inherit the stream from their parent, half register their own.
TEST(VDebugRotation, SeveralProcessesShareOneRotatingFile)
{
    TempDir dir;
    const QString path = dir.file(QStringLiteral("ext.log"));
    // Registered before the children start: the even-numbered ones begin on the parent's open file
    // and reopen it at their first write, to get a flock of their own.
    const VDebug::StreamId inherited = VDebug::registerStream("ext", local(path).constData());
    VDebug::setRotationSizeBytes(inherited, 4096);
    constexpr int kProcesses = 4;
    constexpr int kLines = 1500;
    const QByteArray padding(100, 'x');

    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(std::make_unique<Child>([&, p] {
            VDebug::StreamId id = inherited;
            if (p % 2 == 1) {
                id = VDebug::registerStream("ext", local(path).constData());
                VDebug::setRotationSizeBytes(id, 4096);
            }
            for (int i = 0; i < kLines; ++i)
                vDebugError(id) << "process" << p << "line" << i << padding << "end" << flush;
            return 0;
        }));
    }
    for (auto& child : children) {
        const int status = child->wait(120000);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    VDebug::unregisterStream(inherited);

    // The anchors reject torn or merged lines. The blank before the final $ is the one that
    // follows the last item.
    const QRegularExpression pattern(QStringLiteral(
        "^\\[ext [0-9.: ]+ ERROR\\] process (\\d) line (\\d+) x{100} end $"));
    QSet<QString> seen;
    QStringList files = backups(dir);
    const QSet<QString> uniqueNames(files.begin(), files.end());
    EXPECT_EQ(uniqueNames.size(), files.size());
    EXPECT_GE(files.size(), 1);
    files << QStringLiteral("ext.log");
    for (const QString& file : files) {
        for (const QString& line : vexotest::lines(vexotest::readFile(dir.file(file)))) {
            const QRegularExpressionMatch match = pattern.match(line);
            ASSERT_TRUE(match.hasMatch()) << file.toStdString() << ": " << line.toStdString();
            const QString key = match.captured(1) + QLatin1Char('/') + match.captured(2);
            EXPECT_FALSE(seen.contains(key)) << "twice: " << key.toStdString();
            seen.insert(key);
        }
    }
    // Repeats were caught above, so 4 * 1500 = 6000 distinct keys mean that no line was lost.
    EXPECT_EQ(seen.size(), kProcesses * kLines);
}

// A log renamed or removed under a stream (by a periodic rotator, or by hand)
// is created anew at its path by the next line.
TEST(VDebugRotation, RenamedOrRemovedLogIsCreatedAnew)
{
    TempDir dir;
    const QString path = dir.file(QStringLiteral("ext.log"));
    const VDebug::StreamId id = VDebug::registerStream("ext", local(path).constData());
    vDebugError(id) << "line" << 1 << flush;
    ASSERT_EQ(::rename(local(path).constData(), local(dir.file(QStringLiteral("moved.log"))).constData()), 0);
    vDebugError(id) << "line" << 2 << flush;
    EXPECT_EQ(vexotest::lines(vexotest::readFile(dir.file(QStringLiteral("moved.log")))).size(), 1);
    EXPECT_TRUE(vexotest::readFile(path).contains("line 2"));

    ASSERT_EQ(::unlink(local(path).constData()), 0);
    vDebugError(id) << "line" << 3 << flush;
    EXPECT_TRUE(vexotest::readFile(path).contains("line 3"));
    VDebug::unregisterStream(id);
}

} // namespace
