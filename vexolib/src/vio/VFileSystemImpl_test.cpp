/*
 * Runs the file helpers against real files in temporary directories, covering both results and
 * side effects. The path cases share one directory and build on each other, so their order
 * matters. The read and write cases check offsets, descriptor ownership and the output size as
 * well as the data, and use unsuitable descriptors to reach the failure paths. The size limit case
 * runs in a child process because it changes settings of the whole process.
 */
#include "VFileSystemImpl.h"

#include "VDebug.h"
#include "VexoTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

using vexotest::TempDir;

namespace {

QByteArray local(const QString& path)
{
    return path.toLocal8Bit();
}

// An fd the test closes itself.
struct Fd
{
    explicit Fd(int value) : fd(value) {}
    // Also accepts -1 from a failed open, so an ASSERT that leaves the test early needs no cleanup
    // of its own.
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};

TEST(VFileSystemImpl, CheckAccessAndCreateDir)
{
    TempDir dir;
    VFileSystemImpl fs;
    const QByteArray sub = local(dir.file(QStringLiteral("sub")));
    const QByteArray file = local(dir.file(QStringLiteral("file")));

    EXPECT_FALSE(fs.checkAccess(sub.constData()));
    EXPECT_FALSE(fs.checkAccess(nullptr));
    EXPECT_TRUE(fs.createDir(sub.constData()));
    EXPECT_TRUE(fs.createDir(sub.constData())) << "an existing directory is fine";
    EXPECT_TRUE(fs.checkAccess(sub.constData()));

    // Creates an empty file and closes it at once; a failed open would make close(-1) fail and
    // stop the test here.
    ASSERT_EQ(::close(::open(file.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
    EXPECT_FALSE(fs.createDir(file.constData())) << "a file in the way is not a directory";
    // The parent "missing" does not exist, and createDir() makes one level only.
    EXPECT_FALSE(fs.createDir(local(dir.file(QStringLiteral("missing/sub"))).constData()));
    EXPECT_FALSE(fs.createDir(nullptr));
}

TEST(VFileSystemImpl, MakePath)
{
    TempDir dir;
    VFileSystemImpl fs;
    const QByteArray base = local(dir.path());

    struct Case
    {
        const char* relative;
        QByteArray expected; // relative to base; null: an empty answer
    };
    const Case cases[] = {
        {"/a//b", "/a/b"},
        {"/a/b", "/a/b"},            // exists: the concatenation itself
        {"/a/b/c/", "/a/b/c"},        // created: built from the pieces
        {"/a/b/c/", "/a/b/c/"},       // exists now
        {"/x/../../escape", QByteArray()},
        {"/./x", QByteArray()},
        {"/..", QByteArray()},
        {"/a/..", QByteArray()},      // refused even though it exists
    };
    // The rows run in order: the third creates "c", so the fourth, with the same input, finds it
    // and gets the trailing slash back. Reordering them would change the expected answers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        const QByteArray result = fs.makePath(base, c.relative);
        // A default-constructed QByteArray is null, whereas one made from a literal is not, which
        // is how a row marks an expected refusal.
        if (c.expected.isNull()) {
            EXPECT_TRUE(result.isEmpty()) << result.constData();
        } else {
            EXPECT_EQ(result, base + c.expected);
            EXPECT_TRUE(QFileInfo(QString::fromLocal8Bit(result)).isDir());
        }
    }
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("x")))) << "nothing is created for a refused path";
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(dir.path()).dir().filePath(QStringLiteral("escape"))));

    // A base that does not exist gives nothing, although the pieces could be
    // created below its parent.
    EXPECT_TRUE(fs.makePath(base + "/none", "/p/q").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("none"))));

    // A piece that cannot be created (a file is in the way).
    ASSERT_EQ(::close(::open((base + "/f").constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
    // mkdir() reports that "f" exists, stat() shows it is no directory, and the walk stops before
    // "g".
    EXPECT_TRUE(fs.makePath(base, "/f/g").isEmpty());
}

TEST(VFileSystemImpl, WriteThenReadWholeFile)
{
    TempDir dir;
    VFileSystemImpl fs;
    const QByteArray path = local(dir.file(QStringLiteral("data")));

    // More than one pipe or page buffer, with every byte value.
    QByteArray data(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    // 131 is odd, so its multiples run through all 256 byte values in every 256 positions, and a
    // misplaced block would be likely to show up.
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131) & 0xff);

    {
        Fd out(::open(path.constData(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_GE(out.fd, 0);
        ASSERT_TRUE(fs.writeToFile(out.fd, data.constData(), static_cast<unsigned int>(data.size())));
        // A second call must append at the offset where the first one stopped, giving 3145745 + 4
        // = 3145749 bytes in total.
        ASSERT_TRUE(fs.writeToFile(out.fd, "tail", 4)) << "writes continue at the offset";
    }
    Fd in(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(in.fd, 0);
    // Moves the offset away from 0 so that a read depending on it would lose the first 100 bytes.
    ASSERT_EQ(::lseek(in.fd, 100, SEEK_SET), 100);
    unsigned int size = 12345;
    char* buffer = fs.readFromFile(in.fd, &size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(QByteArray(buffer, size), data + "tail") << "the whole file, whatever the offset";
    std::free(buffer);
    EXPECT_EQ(::lseek(in.fd, 0, SEEK_CUR), 100) << "the offset is left alone";
    EXPECT_NE(::fcntl(in.fd, F_GETFD), -1) << "the descriptor stays open";
}

TEST(VFileSystemImpl, ReadFromFileEdges)
{
    TempDir dir;
    VFileSystemImpl fs;
    const QByteArray empty = local(dir.file(QStringLiteral("empty")));
    Fd fd(::open(empty.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_GE(fd.fd, 0);

    // A nonzero start value shows that the call itself sets the size to 0; the later cases reset
    // it for the same reason.
    unsigned int size = 99;
    char* buffer = fs.readFromFile(fd.fd, &size);
    EXPECT_NE(buffer, nullptr) << "an empty file gives a buffer";
    EXPECT_EQ(size, 0u);
    std::free(buffer);

    EXPECT_EQ(fs.readFromFile(fd.fd, nullptr), nullptr);
    size = 99;
    EXPECT_EQ(fs.readFromFile(-1, &size), nullptr);
    EXPECT_EQ(size, 0u);

    // Not a regular file: a size cannot be known, so nothing is claimed.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    Fd r(pipeFds[0]), w(pipeFds[1]);
    // Data is waiting in the pipe, so the null answer comes from the file type check and not from
    // an empty read.
    ASSERT_EQ(::write(w.fd, "abc", 3), 3);
    size = 99;
    EXPECT_EQ(fs.readFromFile(r.fd, &size), nullptr);
    EXPECT_EQ(size, 0u);

    // A directory descriptor: reading fails, which is not success.
    Fd d(::open(local(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size = 99;
    // The file type check turns the directory away before any read is tried.
    EXPECT_EQ(fs.readFromFile(d.fd, &size), nullptr);
    EXPECT_EQ(size, 0u);

    // A descriptor opened for writing only: the read fails.
    const QByteArray full = local(dir.file(QStringLiteral("full")));
    Fd wo(::open(full.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // Three bytes make the reported size nonzero, so the code gets past its checks and into
    // pread(), which fails on a write-only descriptor.
    ASSERT_EQ(::write(wo.fd, "abc", 3), 3);
    size = 99;
    EXPECT_EQ(fs.readFromFile(wo.fd, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(VFileSystemImpl, WriteToFileFailuresAreLogged)
{
    TempDir dir;
    VFileSystemImpl fs;
    Fd fd(::open(local(dir.file(QStringLiteral("f"))).constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    // Opened after the descriptor above, whose O_CREAT makes the file exist.
    Fd readOnly(::open(local(dir.file(QStringLiteral("f"))).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.fd, 0);

    struct Case
    {
        int fd;
        const char* data;
        unsigned int length;
        const char* message;
    };
    // Error code 9 is EBADF on Linux, which write() gives for a read-only descriptor. The space
    // after it keeps a longer number such as 95 from matching.
    const Case cases[] = {
        {-1, "x", 1, "Failed in writeToFile - invalid handle received."},
        {fd.fd, nullptr, 1, "Failed in writeToFile - null data received."},
        {fd.fd, "x", 0, "Failed in writeToFile - data with length 0 received."},
        {readOnly.fd, "x", 1, "Failed in writeToFile - error code 9 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Capturing anew for each row keeps an earlier row's message from satisfying this one.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(fs.writeToFile(c.fd, c.data, c.length));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
    }
    struct stat st;
    ASSERT_EQ(::fstat(fd.fd, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "nothing was written";
}

TEST(VFileSystemImpl, ShortWriteIsAFailure)
{
    // With a file size limit of 1000 bytes, write(2) stores the first 1000
    // bytes of 5000 and then fails with EFBIG.
    TempDir dir;
    const QByteArray path = local(dir.file(QStringLiteral("limited")));
    // The limit, the signal setting and the redirected standard error would otherwise stay in
    // force for later tests. SIGXFSZ is ignored because its default action ends the process before
    // write() can return EFBIG.
    vexotest::Child child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {1000, 1000};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 10;
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        const QByteArray data(5000, 'x');
        ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), STDERR_FILENO);
        // Status 0 means writeToFile() answered false as it should, 1 that it claimed success, and
        // 10 that the limit could not be set.
        return VFileSystemImpl().writeToFile(fd, data.constData(), 5000) ? 1 : 0;
    });
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a short write was reported as success";
    // The exact size shows that the first 1000 bytes were stored, so the failure was not a failed
    // open.
    EXPECT_EQ(QFileInfo(QString::fromLocal8Bit(path)).size(), 1000);
}

} // namespace
