#pragma once

// Runs the crash victim program (test/CrashVictim.cpp) for the crash
// handler's tests and collects how it ended.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>

namespace vexotest {

struct CrashVictimRun
{
    pid_t pid = -1;
    int status = -1; // raw wait status; -1 when it had to be killed
    QByteArray standardOutput;
    QByteArray standardError;
    std::vector<int> tracedSignals; // signals the tracer saw, when traced
    bool traceRefused = false;      // PTRACE_TRACEME failed
};

struct CrashVictimOptions
{
    QStringList arguments;
    QString temporaryDirectory; // TMPDIR of the victim
    // Runs once the victim is started and before it crashes; the victim
    // is then started with "wait".
    std::function<void(pid_t)> beforeCrash;
    // Runs the victim under ptrace, passing every signal on except the
    // SIGTRAP of the exec and SIGTRAPs it raises itself.
    bool traced = false;
};

CrashVictimRun runCrashVictim(const CrashVictimOptions& options);

// The dump directory of a victim run with `temporaryDirectory` as TMPDIR.
QString crashDumpDirectory(const QString& temporaryDirectory);

} // namespace vexotest
