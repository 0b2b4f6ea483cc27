#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace vexotest {

// A datagram socket standing in for the service manager's notify socket:
// a path in a private directory, or an abstract name ("@…").
class NotifySocket
{
public:
    explicit NotifySocket(bool abstract);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The value for $NOTIFY_SOCKET.
    const QByteArray& name() const { return _name; }
    // The next datagram, or an empty array after `timeoutMs`.
    QByteArray receive(int timeoutMs = 10000);

private:
    QByteArray _name;
    QString _directory;
    int _fd = -1;
};

// The example service as a child process with its standard output read
// line by line. NOTIFY_SOCKET is set when `notifySocket` is not empty and
// removed otherwise, as are INVOCATION_ID and the caller's CI setting.
class ServiceProcess
{
public:
    ServiceProcess(const QStringList& arguments, const QByteArray& notifySocket);
    ~ServiceProcess();

    qint64 pid() const { return _process.processId(); }
    void signal(int number);
    bool isRunning() const { return _process.state() == QProcess::Running; }
    // Waits (10 s at most) until a line equal to `line` has been printed.
    bool waitForLine(const QString& line);
    // Waits for the end; the exit code, or -1 after a crash or 10 s.
    int waitForExit();
    QString output() const { return QString::fromLocal8Bit(_output); }

private:
    QProcess _process;
    QByteArray _output;
};

} // namespace vexotest
