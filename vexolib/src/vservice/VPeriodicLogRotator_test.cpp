/*
 * Exercises the rotator on real files in temporary directories: naming, threshold, name
 * collisions, failure messages, a concurrent writer process and the background thread. Many cases
 * call rotateLog() directly and use a long interval without starting the thread, so the test
 * decides when a rename happens. Results are read back from the directory through backups(). Cases
 * that depend on the time stamp in a backup name run through withinOneSecond(), which repeats them
 * when the second changes.
 */
#include "VPeriodicLogRotator.h"

#include "VException.h"
#include "VexoTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using vexotest::Child;
using vexotest::TempDir;

namespace {

using vexotest::writeFile;

// The underscore in the pattern keeps the live "app.log" out of the result.
QStringList backups(const QString& directory)
{
    return QDir(directory).entryList({QStringLiteral("app_*.log")}, QDir::Files, QDir::Name);
}

TEST(VPeriodicLogRotator, OneRotatorPerFile)
{
    TempDir dir;
    VPeriodicLogRotator first(VDebug::STDERR, dir.path(), QStringLiteral("app.log"), 1, 60);
    EXPECT_EQ(first.logPath(), dir.file(QStringLiteral("app.log")));
    // "app" and "app.log" lead to the same path, so the second constructor finds it registered.
    EXPECT_THROW(VPeriodicLogRotator(VDebug::STDERR, dir.path(), QStringLiteral("app"), 1, 60), VException);
    // The extension is cut only as ".log", in that case.
    VPeriodicLogRotator other(VDebug::STDERR, dir.path(), QStringLiteral("app.LOG"), 1, 60);
    EXPECT_EQ(other.logPath(), dir.file(QStringLiteral("app.LOG.log")));
}

TEST(VPeriodicLogRotator, RotatesFromTheThresholdOn)
{
    struct Case
    {
        qint64 thresholdKB;
        qint64 size;
        bool rotated;
    };
    // The limit is the threshold times 1024 and is itself included: 1023 < 1024 stays, 1024 goes,
    // 4000 is beyond 2048. With a threshold of 0 even an empty log is renamed, since 0 < 0 is
    // false.
    for (const Case& c : {Case{1, 1023, false}, Case{1, 1024, true}, Case{2, 4000, true},
                          Case{0, 0, true}}) {
        SCOPED_TRACE(testing::Message() << c.thresholdKB << " KB, " << c.size << " bytes");
        // Each case needs a log path of its own, because a path stays registered after its rotator
        // is gone.
        TempDir dir;
        VPeriodicLogRotator rotator(VDebug::STDERR, dir.path(), QStringLiteral("app"), c.thresholdKB, 60);
        writeFile(rotator.logPath(), QByteArray(c.size, 'x'));
        EXPECT_EQ(rotator.rotateLog(true), c.rotated);
        const QStringList rotatedFiles = backups(dir.path());
        // Asserted rather than expected, since rotatedFiles[0] is read below.
        ASSERT_EQ(rotatedFiles.size(), c.rotated ? 1 : 0);
        if (c.rotated) {
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^app_\\d{6}_\\d{6}\\.log$"))
                            .match(rotatedFiles[0]).hasMatch()) << rotatedFiles[0].toStdString();
            EXPECT_EQ(QFileInfo(dir.file(rotatedFiles[0])).size(), c.size);
            EXPECT_FALSE(QFile::exists(rotator.logPath()));
        }
    }
}

TEST(VPeriodicLogRotator, MissingLogIsNoFailure)
{
    TempDir dir;
    const QString streamPath = dir.file(QStringLiteral("rotator.txt"));
    const VDebug::StreamId stream = VDebug::registerStream("rotator", streamPath.toLocal8Bit().constData());
    VDebug::setDebugLevel(stream, VDebug::DBG3);
    // The threshold of 0 rules out size as the reason for the false answers; just the missing file
    // is left.
    VPeriodicLogRotator rotator(stream, dir.path(), QStringLiteral("app"), 0, 60);
    EXPECT_FALSE(rotator.rotateLog(false));
    EXPECT_FALSE(rotator.rotateLog(true));
    EXPECT_TRUE(vexotest::readFile(streamPath).isEmpty());
    VDebug::unregisterStream(stream);
}

// Runs `rotate` within one second of the clock, so that the backup names
// prepared for that second are the ones it meets.
template <typename Prepare, typename Rotate>
void withinOneSecond(VPeriodicLogRotator& rotator, Prepare prepare, Rotate rotate)
{
    // The base name contains the second, so an unchanged name after rotate() shows that the whole
    // attempt fell within it. Otherwise both steps run again, which means that prepare must clear
    // away what the previous attempt left.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const QString base = rotator.backupBaseName();
        prepare(base);
        rotate();
        if (rotator.backupBaseName() == base)
            return;
    }
    FAIL() << "the clock moved on during every attempt";
}

TEST(VPeriodicLogRotator, NeverOverwritesABackup)
{
    TempDir dir;
    VPeriodicLogRotator rotator(VDebug::STDERR, dir.path(), QStringLiteral("app"), 0, 60);
    withinOneSecond(
        rotator,
        [&](const QString& base) {
            // Removes the backups of an attempt that ran into the next second; they would add to
            // the contents counted at the end.
            for (const QString& name : backups(dir.path()))
                QFile::remove(dir.file(name));
            writeFile(base + QStringLiteral(".log"), "older backup");
            writeFile(base + QStringLiteral("_1.log"), "older backup 1");
        },
        [&] {
            // The plain name and "_1" are taken, so "first" goes to "_2" and "second" to "_3".
            writeFile(rotator.logPath(), "first");
            ASSERT_TRUE(rotator.rotateLog(false));
            writeFile(rotator.logPath(), "second");
            ASSERT_TRUE(rotator.rotateLog(false));
        });
    QSet<QByteArray> contents;
    for (const QString& name : backups(dir.path()))
        contents.insert(vexotest::readFile(dir.file(name)));
    // Four distinct contents in four files: a replaced backup would be missing from the set.
    EXPECT_EQ(contents, (QSet<QByteArray>{"older backup", "older backup 1", "first", "second"}));
}

// When every backup name of the second is taken, the rename fails and the
// rotator says so on its stream: one headed line and one continuation.
TEST(VPeriodicLogRotator, ReportsAFailedRename)
{
    TempDir dir;
    const QString streamPath = dir.file(QStringLiteral("rotator.txt"));
    const VDebug::StreamId stream = VDebug::registerStream("rotator", streamPath.toLocal8Bit().constData());
    VDebug::setDebugLevel(stream, VDebug::WARNING);
    VPeriodicLogRotator rotator(stream, dir.path(), QStringLiteral("app"), 0, 60);
    QString lastBackup;
    bool rotated = true;
    withinOneSecond(
        rotator,
        [&](const QString& base) {
            // Drops the warnings of an earlier attempt, so that the line count below covers one
            // rotation.
            QFile::remove(streamPath);
            writeFile(rotator.logPath(), "kept");
            // Takes the same 1000 names that rotateLog() tries: the plain one for n = 0, then "_1"
            // to "_999". lastBackup ends as the "_999" name, which is the one the warning
            // mentions.
            for (int n = 0; n < 1000; ++n) {
                lastBackup = n == 0 ? base + QStringLiteral(".log") : base + QStringLiteral("_%1.log").arg(n);
                const int fd = ::open(lastBackup.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                ::close(fd);
            }
        },
        [&] { rotated = rotator.rotateLog(false); });
    EXPECT_FALSE(rotated);
    EXPECT_EQ(vexotest::readFile(rotator.logPath()), QByteArray("kept"));
    QStringList lines = vexotest::lines(vexotest::readFile(streamPath));
    // Leading and trailing blanks are no part of what is compared.
    for (QString& line : lines)
        line = line.trimmed();
    ASSERT_EQ(lines.size(), 2) << vexotest::readFile(streamPath).toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("WARNING"))) << lines[0].toStdString();
    // The stream puts blanks between the items. "\S*" accepts whatever directory __FILE__ carries,
    // and the line number is left open so that edits to the source do not break the test.
    EXPECT_TRUE(lines[0].contains(QRegularExpression(
        QStringLiteral("\\[ \\S*VPeriodicLogRotator\\.cpp : \\d+ \\( VPeriodicLogRotator::rotateLog \\) \\] "
                       "failed to rename "))))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(rotator.logPath() + QStringLiteral(" to ") + lastBackup))
        << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("rotation of log failed"));
    VDebug::unregisterStream(stream);
}

// A writer process logs numbered lines through a VDebug stream while the
// rotator renames its file again and again: every line is found exactly once,
// in the log or in a backup.
TEST(VPeriodicLogRotator, RealWriterLosesNoLine)
{
    TempDir dir;
    const QString log = dir.file(QStringLiteral("app.log"));
    constexpr int kLines = 20000;
    Child writer([&] {
        const VDebug::StreamId id = VDebug::registerStream("app", log.toLocal8Bit().constData());
        for (int i = 0; i < kLines; ++i)
            vDebugError(id) << "line" << i << flush;
        VDebug::unregisterStream(id);
        return 0;
    });

    VPeriodicLogRotator rotator(VDebug::STDERR, dir.path(), QStringLiteral("app"), 4, 60);
    int rotations = 0;
    for (;;) {
        siginfo_t info{};
        // WNOHANG makes this a poll: si_pid stays 0 while the writer runs, which is why info is
        // zeroed on each round. WNOWAIT leaves the ended child to be collected by writer.wait().
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(writer.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
        if (info.si_pid != 0)
            break;
        // Called without a pause, so renames happen as soon as the log reaches 4 * 1024 = 4096
        // bytes, at arbitrary moments of the writer's work.
        rotations += rotator.rotateLog(true) ? 1 : 0;
    }
    const int status = writer.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    QList<int> seen(kLines, 0);
    const QRegularExpression pattern(QStringLiteral(" line (\\d+) ?$"));
    QStringList files = backups(dir.path());
    files << QStringLiteral("app.log");
    for (const QString& name : files) {
        // The log itself is absent when the last rotation came after the writer's last line.
        if (!QFile::exists(dir.file(name)))
            continue;
        for (const QString& line : vexotest::lines(vexotest::readFile(dir.file(name)))) {
            const QRegularExpressionMatch match = pattern.match(line);
            // A line torn or mixed with another would not match and fails here.
            ASSERT_TRUE(match.hasMatch()) << name.toStdString() << ": " << line.toStdString();
            ++seen[match.captured(1).toInt()];
        }
    }
    // A count of 0 means a lost line, 2 a line written twice.
    for (int i = 0; i < kLines; ++i)
        ASSERT_EQ(seen[i], 1) << "line " << i;
    // With fewer than two rotations the run would hardly have tested the writer's reopening.
    EXPECT_GT(rotations, 1);
    // Each successful rename must have left a backup of its own.
    EXPECT_EQ(backups(dir.path()).size(), rotations);
}

// The thread rotates at its interval and ends with the rotator.
TEST(VPeriodicLogRotator, ThreadRotatesUntilDestroyed)
{
    TempDir dir;
    {
        VPeriodicLogRotator rotator(VDebug::STDERR, dir.path(), QStringLiteral("app"), 0, 1);
        writeFile(rotator.logPath(), "a");
        rotator.start();
        // The second call returns early because the task exists; the first thread carries on.
        rotator.start();
        EXPECT_TRUE(vexotest::waitFor([&] { return !QFile::exists(rotator.logPath()); }));
        // The first file goes in the round that starts at once, this one after the pause of one
        // second.
        writeFile(rotator.logPath(), "b");
        EXPECT_TRUE(vexotest::waitFor([&] { return !QFile::exists(rotator.logPath()); }));
    }
    // Counted after the inner block, when the destructor has joined the thread and no rename can
    // be under way.
    EXPECT_EQ(backups(dir.path()).size(), 2);
}

} // namespace
