/*
 * Crashes a victim program in several ways, has LLDB open the minidump each crash leaves, and
 * checks the backtrace it prints. A case pairs the argument that selects the crash with the
 * signal, stop reason and function names expected from it. The victim's wait status is checked
 * before LLDB starts, and its pid gives the name of the dump to open.
 */
#include "CrashVictimRun.h"
#include "VexoTestSupport.h"
#include "vexoTestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <vector>

using vexotest::TempDir;

namespace {

// A debugger opens the dump as a core of the victim program and walks the
// crashing thread's stack back to main through the victim's own functions.
TEST(VCrashHandlerLldb, DebuggerShowsTheCrashingFrames)
{
    VEXO_REQUIRE_PROGRAM("/usr/bin/lldb");
    struct Case
    {
        const char* how;
        int signo;
        const char* stopReason;
        std::vector<const char*> frames;
    };
    const Case cases[] = {
        {"segv", SIGSEGV, "signal SIGSEGV", {"crashVictimFault", "crashVictimRun", "main"}},
        {"abort", SIGABRT, "signal SIGABRT", {"crashVictimFault", "crashVictimRun", "main"}},
        // A thread other than the main one: its own stack, from its start.
        {"thread", SIGSEGV, "signal SIGSEGV", {"crashVictimFault", "start_thread"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir tmp;
        const vexotest::CrashVictimRun run = vexotest::runCrashVictim(
            {{QStringLiteral("line:dumps"), QString::fromLatin1(c.how)}, tmp.path(), {}, false});
        ASSERT_TRUE(run.status >= 0 && WIFSIGNALED(run.status) && WTERMSIG(run.status) == c.signo)
            << run.standardError.constData();
        const QString dump = vexotest::crashDumpDirectory(tmp.path()) + QStringLiteral("/p%1.mdmp").arg(run.pid);

        QProcess lldb;
        lldb.setProcessChannelMode(QProcess::MergedChannels);
        // With no input to read, LLDB cannot sit waiting for commands.
        lldb.setStandardInputFile(QProcess::nullDevice());
        lldb.start(QStringLiteral("/usr/bin/lldb"),
                   {QStringLiteral("-b"), QStringLiteral("-c"), dump, QString::fromLocal8Bit(VEXO_CRASH_VICTIM),
                    QStringLiteral("-o"), QStringLiteral("bt")});
        // Two minutes instead of Qt's default of 30 seconds, as loading symbols can be slow.
        ASSERT_TRUE(lldb.waitForFinished(120000)) << "lldb did not finish";
        const QString out = QString::fromLocal8Bit(lldb.readAll());
        EXPECT_TRUE(out.contains(QLatin1String(c.stopReason))) << out.toStdString();
        // LLDB prints a frame as module`function, so the backtick ties the match to the start of
        // the function's name.
        for (const char* frame : c.frames)
            EXPECT_TRUE(out.contains(QLatin1String("`") + QLatin1String(frame))) << frame << "\n" << out.toStdString();
    }
}

} // namespace
