/*
 * Runs the directory functions against real directories, sockets and processes in a temporary
 * tree. The first test sets up one removable directory beside several that must survive, and
 * checks both the count and what is left on disk. The second checks the mode and owner of a
 * freshly made path, then that a link is refused.
 */
#include "veUnixSocketDirectory.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The pid of a process that has ended and been collected.
pid_t deadPid()
{
    // Collecting the child matters: until waitpid() returns, a zombie keeps its pid and kill(pid,
    // 0) would still succeed.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

void makeSocket(const QByteArray& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short, so the path stays terminated.
    // bind() creates the socket's file, which remains after the descriptor is closed.
    std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path.constData();
    ::close(fd);
}

TEST(veUnixSocketDirectoryTest, RemovesOnlyDirectoriesOfDeadChildren)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QByteArray base = QFile::encodeName(temporary.path());
    const QByteArray dead = QByteArray::number(deadPid());
    const QByteArray alive = QByteArray::number(::getpid());
    const QByteArray deadLink = QByteArray::number(deadPid());
    const QByteArray deadWithSubdirectory = QByteArray::number(deadPid());

    ASSERT_EQ(::mkdir(base + '/' + dead, 0700), 0);
    // With a socket inside, the directory can be removed only after it has been emptied.
    makeSocket(base + '/' + dead + "/vexo_enabler_conn.1");
    ASSERT_EQ(::mkdir(base + '/' + alive, 0700), 0);
    // A link named like a dead child's directory points at a directory
    // that must survive, and so must a directory holding more than files.
    ASSERT_EQ(::mkdir(base + "/target", 0700), 0);
    ASSERT_TRUE(QFile(QFile::decodeName(base + "/target/keep")).open(QIODevice::WriteOnly));
    ASSERT_EQ(::symlink(base + "/target", base + '/' + deadLink), 0);
    ASSERT_EQ(::mkdir(base + '/' + deadWithSubdirectory, 0700), 0);
    ASSERT_EQ(::mkdir(base + '/' + deadWithSubdirectory + "/inner", 0700), 0);

    // Just one of five entries qualifies: "target" is no pid, `alive` has a running process,
    // `deadLink` is a link, and "inner" keeps the last one from being emptied.
    EXPECT_EQ(veUnixSocketDirectory::removeDeadChildren(base, ::geteuid()), 1);
    const QDir dir(temporary.path());
    EXPECT_FALSE(dir.exists(QString::fromLatin1(dead)));
    EXPECT_TRUE(dir.exists(QString::fromLatin1(alive)));
    EXPECT_TRUE(QFile::exists(QFile::decodeName(base + "/target/keep")));
    EXPECT_TRUE(QFileInfo(QFile::decodeName(base + '/' + deadLink)).isSymLink());
    EXPECT_TRUE(dir.exists(QString::fromLatin1(deadWithSubdirectory + "/inner")));

    // Directories of another user are left alone.
    ASSERT_EQ(::mkdir(base + '/' + dead, 0700), 0);
    // The directory is empty and its pid dead, so the owner mismatch is the only thing that can
    // spare it.
    EXPECT_EQ(veUnixSocketDirectory::removeDeadChildren(base, ::geteuid() + 1), 0);
    EXPECT_TRUE(dir.exists(QString::fromLatin1(dead)));
}

TEST(veUnixSocketDirectoryTest, PrepareMakesParentsAndRestrictsTheDirectory)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    // Neither "run" nor "apache2" exists yet, so both have to be created as parents.
    const QByteArray path = QFile::encodeName(temporary.path()) + "/run/apache2/vexo-enabler";
    QByteArray error;
    ASSERT_TRUE(veUnixSocketDirectory::prepare(path, ::geteuid(), ::getegid(), error)) << error.constData();
    struct stat status;
    ASSERT_EQ(::stat(path.constData(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set
    // either.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, ::geteuid());

    // A link in place of the directory is refused, and its target untouched.
    const QByteArray link = QFile::encodeName(temporary.path()) + "/link";
    ASSERT_EQ(::symlink(QFile::encodeName(temporary.path()) + "/run", link), 0);
    ::chmod(QFile::encodeName(temporary.path() + QStringLiteral("/run")).constData(), 0755);
    // The target's mode was set to 0755, so following the link would show up as 0700 in the check
    // below.
    EXPECT_FALSE(veUnixSocketDirectory::prepare(link, ::geteuid(), ::getegid(), error));
    EXPECT_TRUE(error.contains(link)) << error.constData();
    ASSERT_EQ(::stat(QFile::encodeName(temporary.path() + QStringLiteral("/run")).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
}

} // namespace
