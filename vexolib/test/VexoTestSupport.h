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

// Polls `condition` every few milliseconds for at most `timeoutMs`.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

QByteArray readFile(const QString& path);
QStringList lines(const QByteArray& text);

} // namespace vexotest

// Skips the calling test unless it runs as root; fails instead when CI=true,
// as a CI machine must provide what the tests need.
#define VEXO_REQUIRE_ROOT(reason)                                  \
    do {                                                           \
        if (::geteuid() != 0) {                                    \
            if (qgetenv("CI") == "true")                           \
                FAIL() << "needs root on CI: " << (reason);        \
            GTEST_SKIP() << (reason);                              \
        }                                                          \
    } while (0)
