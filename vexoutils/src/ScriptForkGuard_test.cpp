#include "ScriptForkGuard.h"

#include "VexoTestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool isSocket(int fd)
{
    struct stat status{};
    return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

bool isDevNull(int fd)
{
    struct stat status{};
    struct stat null{};
    return ::fstat(fd, &status) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(status.st_mode)
           && status.st_rdev == null.st_rdev;
}

// What a process forked now has: bit 0 set when descriptor 0 is /dev/null,
// bit 1 when `accepted` is, bit 2 when `own` is still a socket.
int whatAForkedChildHas(int accepted, int own)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit((isDevNull(0) ? 1 : 0) | (isDevNull(accepted) ? 2 : 0) | (isSocket(own) ? 4 : 0));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// As a php-cgi serving FastCGI: the listening socket on descriptor 0, a
// connection accepted from it and a socket of a script's own. A process
// forked while a request is served gets /dev/null for the first two; one
// forked between requests, as php-cgi forks its serving children, keeps
// them, and so does the forking process.
TEST(ScriptForkGuardTest, OnlyAChildForkedDuringARequestLosesTheFastCgiSockets)
{
    vexotest::TempDir dir;
    const QByteArray path = QFile::encodeName(dir.file(QStringLiteral("php.sock")));
    vexotest::Child php([&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener, 4) != 0 || ::dup2(listener, 0) != 0)
            return 100;
        ::close(listener);
        const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return 101;
        const int accepted = ::accept(0, nullptr, nullptr);
        int own[2];
        if (accepted < 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, own) != 0)
            return 102;
        if (!vexoutils::installScriptForkGuard() || !vexoutils::installScriptForkGuard())
            return 103;

        vexoutils::setServingRequest(false);
        const int between = whatAForkedChildHas(accepted, own[0]);
        vexoutils::setServingRequest(true);
        const int during = whatAForkedChildHas(accepted, own[0]);
        if (between != 4)
            return 10 + between;
        if (during != 7)
            return 20 + during;
        return isSocket(0) && isSocket(accepted) ? 0 : 104;
    });
    const int status = php.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Without a listening socket on descriptor 0 (a command-line PHP) nothing
// is replaced.
TEST(ScriptForkGuardTest, NothingToDetachWithoutAListeningSocket)
{
    vexotest::Child cli([] {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || ::dup2(pair[0], 0) != 0)
            return 100;
        return vexoutils::detachFromFastCgiSockets() == 0 && isSocket(0) ? 0 : 1;
    });
    const int status = cli.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
