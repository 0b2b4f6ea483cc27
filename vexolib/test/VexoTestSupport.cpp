#include "VexoTestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vexotest {

namespace {

void sleepMs(int milliseconds)
{
    timespec interval{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep stores the remaining time in interval, so the loop sleeps only the
    // rest.
    while (nanosleep(&interval, &interval) != 0 && errno == EINTR) {
    }
}

} // namespace

TempDir::TempDir()
{
    const QByteArray base = qgetenv("TMPDIR").isEmpty() ? QByteArray("/tmp") : qgetenv("TMPDIR");
    // mkdtemp replaces the six X's in place.
    QByteArray pattern = base + "/vexolib-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        ADD_FAILURE() << "mkdtemp failed";
    _path = QFile::decodeName(pattern);
}

TempDir::~TempDir()
{
    QDir(_path).removeRecursively();
}

Child::Child(const std::function<int()>& body)
{
    // Otherwise the child would inherit a copy of unwritten output.
    std::fflush(nullptr);
    _pid = ::fork();
    if (_pid == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
            // An exception must not leave this block, or the child would go on running the test.
            status = 98;
        }
        ::_exit(status);
    }
    if (_pid < 0)
        ADD_FAILURE() << "fork failed";
}

Child::~Child()
{
    if (_pid > 0 && !_reaped) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
}

// Returns the raw wait status, or -1 on timeout, when the child keeps running.
int Child::wait(int timeoutMs)
{
    int status = 0;
    for (int waited = 0; waited <= timeoutMs; waited += 5) {
        const pid_t rc = ::waitpid(_pid, &status, WNOHANG);
        if (rc == _pid) {
            _reaped = true;
            return status;
        }
        sleepMs(5);
    }
    return -1;
}

void Child::kill(int signal)
{
    ::kill(_pid, signal);
}

ReadyPipe::ReadyPipe()
{
    int ends[2];
    if (::pipe(ends) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    _read = ends[0];
    _write = ends[1];
}

ReadyPipe::~ReadyPipe()
{
    if (_read >= 0)
        ::close(_read);
    if (_write >= 0)
        ::close(_write);
}

bool ReadyPipe::signal()
{
    const char byte = 'r';
    return ::write(_write, &byte, 1) == 1;
}

bool ReadyPipe::wait()
{
    // Without the test's own write end, a child that ends first ends the
    // read instead of leaving it waiting for good.
    if (_write >= 0)
        ::close(_write);
    _write = -1;
    char byte = 0;
    ssize_t got;
    do {
        got = ::read(_read, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 5) {
        if (condition())
            return true;
        sleepMs(5);
    }
    return condition();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size()) << path.toStdString();
}

QStringList lines(const QByteArray& text)
{
    QStringList result = QString::fromUtf8(text).split(QLatin1Char('\n'));
    // "a\nb\n" splits into "a", "b" and an empty string; only that last one is dropped.
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

} // namespace vexotest
