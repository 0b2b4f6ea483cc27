#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>
#include <unistd.h>

namespace vexotest {

// A fresh directory under $TMPDIR (mkdtemp), removed with its contents.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const QString& path() const { return _path; }
    QString file(const QString& name) const { return _path + QLatin1Char('/') + name; }

private:
    QString _path;
};

// A forked child running `body`; its exit status is what `body` returns.
// The destructor kills (SIGKILL) and reaps a child still running.
class Child
{
public:
    explicit Child(const std::function<int()>& body);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return _pid; }
    // Waits at most `timeoutMs`; the raw wait status, or -1 on time-out.
    int wait(int timeoutMs = 30000);
    void kill(int signal);

private:
    pid_t _pid = -1;
    bool _reaped = false;
};

// Lets a forked child tell the test that it has got somewhere: the child
// calls `signal`, the test `wait`s. Made before the fork.
class ReadyPipe
{
public:
    ReadyPipe();
    ~ReadyPipe();
    ReadyPipe(const ReadyPipe&) = delete;
    ReadyPipe& operator=(const ReadyPipe&) = delete;

    // In the child.
    bool signal();
    // In the test: true once the child has signalled, false when it ended
    // without doing so.
    bool wait();

private:
    int _read = -1;
    int _write = -1;
};

// Polls `condition` every few milliseconds for at most `timeoutMs`.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

QByteArray readFile(const QString& path);
// Writes `bytes` as the whole file; a test failure names the file it could
// not write.
void writeFile(const QString& path, const QByteArray& bytes);
QStringList lines(const QByteArray& text);

} // namespace vexotest
