/*
 * Checks the time stamp functions against real files, on the test directory's file system and on
 * tmpfs. Each time is set through a descriptor and then through the path, and is read back by the
 * three getters and by the separate stat program, so that a setter and a getter sharing one error
 * cannot agree unnoticed. Further tests cover the conversion to 1601-based units, the failure
 * results and the refusal to change another user's file.
 */
#include "VFileTimeStamp.h"

#include "VexoTestSupport.h"
#include "vexoTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

using vexotest::TempDir;

namespace {

// A directory on tmpfs, removed with its contents.
class ShmDir
{
public:
    ShmDir()
    {
        // mkdtemp replaces the X characters in place, so the template must be a writable array,
        // not a string literal.
        char templ[] = "/dev/shm/vexo-ts-XXXXXX";
        if (::mkdtemp(templ))
            _path = QString::fromLocal8Bit(templ);
    }
    ~ShmDir()
    {
        // The path stays empty when mkdtemp failed. The check keeps the recursive removal away
        // from an empty path, which QDir takes as the current directory.
        if (!_path.isEmpty())
            QDir(_path).removeRecursively();
    }
    const QString& path() const { return _path; }

private:
    QString _path;
};

// Used only to label failures, so an error or an unlisted type gives a text and does not fail the
// test.
QString fileSystemType(const QString& dir)
{
    struct statfs fs;
    if (::statfs(dir.toLocal8Bit().constData(), &fs) != 0)
        return QStringLiteral("unknown");
    switch (fs.f_type) {
    case 0xEF53: return QStringLiteral("ext4");
    case 0x01021994: return QStringLiteral("tmpfs");
    default: return QStringLiteral("0x%1").arg(static_cast<qulonglong>(fs.f_type), 0, 16);
    }
}

// The modification time as coreutils' stat prints it.
QByteArray statModificationTime(const QByteArray& path)
{
    QProcess stat;
    stat.start(QStringLiteral("/usr/bin/stat"), {QStringLiteral("-c"), QStringLiteral("%Y"),
                                                 QString::fromLocal8Bit(path)});
    // The error text is returned as the result: it can never equal a number, so the comparison in
    // the caller fails and shows it.
    if (!stat.waitForFinished(30000))
        return "stat did not finish";
    return stat.readAllStandardOutput().trimmed();
}

// Runs the set and read cycle on one file in `dir`. A failed ASSERT leaves only this function, not
// the test that called it.
void checkTimeStampsIn(const QString& dir)
{
    SCOPED_TRACE(qPrintable(QStringLiteral("%1 on %2").arg(dir, fileSystemType(dir))));
    const QByteArray path = (dir + QStringLiteral("/entry")).toLocal8Bit();
    const int fd = ::open(path.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);

    // The values lie on both sides of zero and of the signed 32-bit limit. As t + 1 is set as
    // well, 2147483647 also crosses that limit within one round.
    const long times[] = {
        0,                 // 1970-01-01 00:00:00 UTC
        1700000000,
        2147483647,        // 2038-01-19 03:14:07, the last signed 32-bit second
        2147483648,        // one second later
        4102444800,        // 2100-01-01
        -86400,            // 1969-12-31
    };
    for (long t : times) {
        SCOPED_TRACE(t);
        ASSERT_TRUE(VFileTimeStamp::setFileTimeStamp(fd, t));
        EXPECT_EQ(VFileTimeStamp::getFileTimeStamp(path.constData()), t);
        // Exact equality holds because the setter writes zero nanoseconds; a fraction would add
        // units to the right-hand value.
        EXPECT_EQ(VFileTimeStamp::getFileTimeStamp(fd), VFileTimeStamp::toFileTime(t));
        EXPECT_EQ(statModificationTime(path), QByteArray::number(static_cast<qlonglong>(t)));

        // By path, with the descriptor still open.
        ASSERT_TRUE(VFileTimeStamp::setFileTimeStamp(path.constData(), t + 1));
        // Filled by the test's own stat call, so the overload taking a record is checked apart
        // from the one taking a path.
        struct stat st;
        ASSERT_EQ(::stat(path.constData(), &st), 0);
        EXPECT_EQ(VFileTimeStamp::getFileTimeStamp(&st), t + 1);
        EXPECT_EQ(static_cast<long>(st.st_atim.tv_sec), t + 1) << "the access time is set too";
        EXPECT_EQ(statModificationTime(path), QByteArray::number(static_cast<qlonglong>(t + 1)));
    }
    ::close(fd);
}

TEST(VFileTimeStamp, SetAndReadBackOnDiskAndTmpfs)
{
    VEXO_REQUIRE_PROGRAM("/usr/bin/stat");
    TempDir disk;
    checkTimeStampsIn(disk.path());
    ShmDir shm;
    // An empty path means that the directory could not be made; the check below would then try to
    // create /entry in the root directory.
    ASSERT_FALSE(shm.path().isEmpty());
    checkTimeStampsIn(shm.path());
}

TEST(VFileTimeStamp, FileTimeConversion)
{
    // The hexadecimal value is 116444736000000000, the offset itself, written independently of the
    // constant under test.
    EXPECT_EQ(VFileTimeStamp::toFileTime(0), Q_INT64_C(0x019DB1DED53E8000));
    EXPECT_EQ(VFileTimeStamp::toFileTime(1), Q_INT64_C(0x019DB1DED53E8000) + 10000000);
    // -11644473600 s times 10000000 is exactly minus the offset, so the sum is 0, a valid result
    // and not a failure.
    EXPECT_EQ(VFileTimeStamp::toFileTime(-11644473600L), 0) << "1601-01-01";
    EXPECT_EQ(VFileTimeStamp::toFileTime(Q_INT64_C(922337203685)), -1) << "does not fit";
}

TEST(VFileTimeStamp, Failures)
{
    TempDir dir;
    const QByteArray missing = dir.file(QStringLiteral("missing")).toLocal8Bit();
    EXPECT_EQ(VFileTimeStamp::getFileTimeStamp(static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(VFileTimeStamp::getFileTimeStamp(static_cast<const struct stat*>(nullptr)), -1);
    EXPECT_EQ(VFileTimeStamp::getFileTimeStamp(missing.constData()), -1);
    EXPECT_EQ(VFileTimeStamp::getFileTimeStamp(-1), -1);
    EXPECT_FALSE(VFileTimeStamp::setFileTimeStamp(-1, 0));
    EXPECT_FALSE(VFileTimeStamp::setFileTimeStamp(static_cast<const char*>(nullptr), 0));
    EXPECT_FALSE(VFileTimeStamp::setFileTimeStamp(missing.constData(), 0));
    EXPECT_FALSE(QFile::exists(QString::fromLocal8Bit(missing))) << "setting never creates a file";
    EXPECT_FALSE(VFileTimeStamp::setFileTimeStamp(dir.path().toLocal8Bit().constData(), 0))
        << "a directory cannot be opened for writing";

    // A FIFO without a reader: opening must not hang.
    const QByteArray fifo = dir.file(QStringLiteral("fifo")).toLocal8Bit();
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    // With O_NONBLOCK, opening a FIFO for writing without a reader fails at once with ENXIO, which
    // the setter reports as false.
    EXPECT_FALSE(VFileTimeStamp::setFileTimeStamp(fifo.constData(), 0));
}

TEST(VFileTimeStamp, SettingAnotherUsersFileNeedsOwnership)
{
    VEXO_REQUIRE_ROOT("changes to an unprivileged user");
    TempDir dir;
    const QByteArray path = dir.file(QStringLiteral("rootfile")).toLocal8Bit();
    // The umask may remove bits from the mode given to open, so fchmod sets 0666 afterwards. The
    // directory becomes 0755 so that the other user can reach the file; what is left to refuse the
    // change is ownership.
    const int fd = ::open(path.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, 0666);
    ::close(fd);
    ::chmod(dir.path().toLocal8Bit().constData(), 0755);

    // The identity is changed in a child process because it cannot be taken back. The group goes
    // first: after setuid the process no longer has the right to change it. Exit code 10 means the
    // change of user failed, 1 that the time was wrongly set, 0 that it was refused.
    vexotest::Child child([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 10;
        // Write access alone does not allow setting an arbitrary time.
        return VFileTimeStamp::setFileTimeStamp(path.constData(), 12345) ? 1 : 0;
    });
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(VFileTimeStamp::getFileTimeStamp(path.constData()), 12345);
}

} // namespace
