/*
 * Gives the service tests a datagram socket to receive notifications on and a child process to
 * send them. The socket's name is handed to ServiceProcess, which puts it in the child's
 * environment, so the socket must exist before the process starts. Output read from the child
 * gathers in one buffer, which both waiting methods extend and neither clears.
 */
#include "ServiceTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcessEnvironment>

#include <cstddef>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexotest {

NotifySocket::NotifySocket(bool abstract)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (abstract) {
        _name = "@vexo-notify-test-" + QByteArray::number(::getpid()) + "-"
                + QByteArray::number(reinterpret_cast<quintptr>(this), 16);
        std::memcpy(address.sun_path, _name.constData(), static_cast<size_t>(_name.size()));
        // The name keeps its '@' for the environment, while in the address a leading zero byte is
        // what selects Linux's abstract namespace.
        address.sun_path[0] = '\0';
        // An abstract name ends where the length says, so a terminator counted here would become
        // part of the name.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + _name.size());
    } else {
        QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/vexo-notify.XXXXXX";
        if (::mkdtemp(pattern.data()))
            _directory = QString::fromLocal8Bit(pattern);
        // Built only now because mkdtemp replaces the X's of the pattern in place.
        _name = pattern + "/notify";
        std::memcpy(address.sun_path, _name.constData(), static_cast<size_t>(_name.size()));
        // The extra byte is the path's terminator, already zero because the address was
        // zero-initialized.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + _name.size() + 1);
    }
    _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(_fd);
        // Marks the socket unusable: receive() then returns empty at once and the destructor skips
        // the close.
        _fd = -1;
    }
}

NotifySocket::~NotifySocket()
{
    if (_fd >= 0)
        ::close(_fd);
    if (!_directory.isEmpty())
        QDir(_directory).removeRecursively();
}

QByteArray NotifySocket::receive(int timeoutMs)
{
    if (_fd < 0)
        return {};
    pollfd entry{_fd, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0)
        return {};
    char buffer[4096];
    const ssize_t got = ::recv(_fd, buffer, sizeof buffer, 0);
    return got > 0 ? QByteArray(buffer, static_cast<qsizetype>(got)) : QByteArray();
}

ServiceProcess::ServiceProcess(const QStringList& arguments, const QByteArray& notifySocket)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Both could be inherited when the tests themselves run under a service manager.
    environment.remove(QStringLiteral("NOTIFY_SOCKET"));
    environment.remove(QStringLiteral("INVOCATION_ID"));
    if (!notifySocket.isEmpty())
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(notifySocket));
    _process.setProcessEnvironment(environment);
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    _process.setProgram(QStringLiteral(VEXO_EXAMPLE_SERVICE));
    _process.setArguments(arguments);
    _process.start();
    _process.waitForStarted(10000);
}

ServiceProcess::~ServiceProcess()
{
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        _process.waitForFinished(10000);
    }
}

void ServiceProcess::signal(int number)
{
    ::kill(static_cast<pid_t>(_process.processId()), number);
}

bool ServiceProcess::waitForLine(const QString& line)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        _output += _process.readAllStandardOutput();
        // Searches everything received so far, so a line printed before the call matches at once,
        // and a repeated line can't be told from its first printing.
        if (output().split(QLatin1Char('\n')).contains(line))
            return true;
        const qint64 left = 10000 - timer.elapsed();
        if (left <= 0)
            return false;
        if (_process.state() == QProcess::NotRunning) {
            // The child may have printed and exited after the read above, so its last output is
            // collected before giving up.
            _output += _process.readAllStandardOutput();
            return output().split(QLatin1Char('\n')).contains(line);
        }
        _process.waitForReadyRead(static_cast<int>(left));
    }
}

int ServiceProcess::waitForExit()
{
    const bool finished = _process.waitForFinished(10000);
    _output += _process.readAllStandardOutput();
    if (!finished || _process.exitStatus() != QProcess::NormalExit)
        return -1;
    return _process.exitCode();
}

} // namespace vexotest
