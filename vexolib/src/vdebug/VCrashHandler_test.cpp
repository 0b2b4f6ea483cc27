/*
 * Crashes a separate victim program in various ways and checks what its crash handler leaves
 * behind: the wait status, the report line and the minidump. Each test passes the victim a handler
 * description and a way to crash through runCrashVictim(), then works from the returned run: its
 * pid names the dump, its captured output holds the report. The victim gets a temporary directory
 * of its own per run, so no dump or log carries over between cases. The last test calls the
 * directory check directly, without a crash.
 */
#include "VCrashHandler.h"

#include "CrashVictimRun.h"
#include "MinidumpReader.h"
#include "VexoTestSupport.h"
#include "vexoTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using vexotest::CrashVictimOptions;
using vexotest::CrashVictimRun;
using vexotest::MinidumpReader;
using vexotest::TempDir;

namespace {

// Stream types looked up in the dump: the Pid line of the victim is expected in the first, its
// path among the mappings in the second.
constexpr uint32_t kLinuxProcStatus = 0x47670004;
constexpr uint32_t kLinuxMaps = 0x47670009;

// Compared literally with module names and with the path the handler reads from /proc/self/exe, so
// the macro must give the resolved path, without links.
QString victimPath() { return QString::fromLocal8Bit(VEXO_CRASH_VICTIM); }

// Must follow the name built by the handler's writeDump(): "/p<pid>.mdmp" below the dump
// directory.
QString dumpPath(const TempDir& tmp, pid_t pid)
{
    return vexotest::crashDumpDirectory(tmp.path()) + QStringLiteral("/p%1.mdmp").arg(pid);
}

// Uses lstat() so that a link shows its own mode, not its target's. The mask keeps the set-id and
// sticky bits, so a comparison with 0600 or 0700 is exact; the -1 of a failed call equals no mode.
int fileMode(const QString& path)
{
    struct stat st{};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

::testing::AssertionResult diedOf(const CrashVictimRun& run, int signo)
{
    // A negative status is not taken for a wait status. A victim that exits normally fails here
    // too, whatever its exit code, since the handler must hand the signal on.
    if (run.status >= 0 && WIFSIGNALED(run.status) && WTERMSIG(run.status) == signo)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wait status " << run.status << ", expected death by signal "
                                         << signo << "; stderr: " << run.standardError.constData()
                                         << " stdout: " << run.standardOutput.constData();
}

// The dots in a path would otherwise match any character in the patterns below.
QString escaped(const QString& text) { return QRegularExpression::escape(text); }

// One way to crash and how the process must end by it.
struct SignalCase
{
    // Passed to the victim as its last argument, and also the source of the test's name.
    const char* how;
    int signo;
    // False where the crash happens in a second thread, whose id differs from the process id.
    bool mainThread = true;
};

// Found by GoogleTest through the argument's namespace; a failing case then shows its name instead
// of the struct's raw bytes.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.how; }

class CrashBySignal : public ::testing::TestWithParam<SignalCase>
{
};

// Each way of crashing ends the process by its own signal, logs one line on
// the registered stream, and leaves a dump that describes the crash: the
// signal, the crashing thread with its stack, the modules with their build
// ids, the data segments and the Linux streams.
TEST_P(CrashBySignal, DumpsReportsAndDiesOfTheSignal)
{
    const SignalCase c = GetParam();
    TempDir tmp;
    const QString log = tmp.file(QStringLiteral("crash.log"));
    // After the arguments come the temporary directory, an empty preparation hook and the flag for
    // running under a tracer, off here.
    const CrashVictimRun run = vexotest::runCrashVictim(
        {{QStringLiteral("stream:") + log, QString::fromLatin1(c.how)}, tmp.path(), {}, false});
    // Fatal, because the checks below make sense only for a victim that really crashed.
    ASSERT_TRUE(diedOf(run, c.signo));
    EXPECT_TRUE(run.standardOutput.isEmpty()) << run.standardOutput.constData();

    const QString dump = dumpPath(tmp, run.pid);
    // The three-argument arg() fills in one pass, so a percent sign in a path is not taken for a
    // placeholder. The time has no milliseconds, which is the default of VDebug. The anchors make
    // any second line in the log a failure.
    const QRegularExpression line(
        QStringLiteral("^\\[crash \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d ERROR\\] %1 \\(pid %2\\) has "
                       "exited unexpectedly\\. Minidump is at %3\n$")
            .arg(escaped(victimPath()), QString::number(run.pid), escaped(dump)));
    const QString logged = QString::fromLocal8Bit(vexotest::readFile(log));
    EXPECT_TRUE(line.match(logged).hasMatch()) << logged.toStdString();

    EXPECT_EQ(fileMode(vexotest::crashDumpDirectory(tmp.path())), 0700);
    EXPECT_EQ(fileMode(dump), 0600);
    const QByteArray bytes = vexotest::readFile(dump);
    const MinidumpReader reader(bytes);
    ASSERT_TRUE(reader.hasValidHeader());
    EXPECT_EQ(reader.processId(), uint32_t(run.pid));

    const auto exception = reader.exception();
    ASSERT_TRUE(exception.has_value());
    EXPECT_EQ(exception->code, uint32_t(c.signo));
    // On Linux the main thread's id equals the process id, so this comparison tells whether the
    // dump blames the right kind of thread.
    EXPECT_EQ(exception->threadId == uint32_t(run.pid), c.mainThread);
    if (std::string(c.how) == "segv" || std::string(c.how) == "thread") {
        // These two cases are expected to touch the unmapped address 0: the flags carry the
        // signal's si_code, the address its fault address. The overflow cases fault at the end of
        // a stack instead, so no fixed address could be expected.
        EXPECT_EQ(exception->flags, uint32_t(SEGV_MAPERR));
        EXPECT_EQ(exception->address, 0u);
    }

    const auto threads = reader.threads();
    // Just the crashing thread is listed, even where the main thread is still alive beside it.
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0].threadId, exception->threadId);
    EXPECT_EQ(threads[0].rsp, exception->rsp);
    if (std::string(c.how).find("overflow") != std::string::npos) {
        // The stack pointer reached the stack's lowest address or went
        // below it; what is left is dumped.
        EXPECT_GE(threads[0].stackStart, exception->rsp);
        // Bounds how far the pointer may have run past the dumped part: with the pointer 4096
        // bytes below the start the gap passes, at 65536 bytes it fails.
        EXPECT_LT(threads[0].stackStart - exception->rsp, 64u * 1024);
        // More than one page must be left, or the dump would say little about the calls that led
        // to the overflow.
        EXPECT_GT(threads[0].stackSize, 4096u);
    } else {
        EXPECT_LE(threads[0].stackStart, exception->rsp);
        // The range must reach beyond the pointer by more than 64 bytes, so that the read of 64
        // bytes below lies wholly inside it.
        EXPECT_GT(threads[0].stackStart + threads[0].stackSize, exception->rsp + 64);
        EXPECT_EQ(reader.memoryAt(exception->rsp, 64).size(), 64);
    }
    EXPECT_EQ(reader.memoryAt(exception->rip, 1).size(), 1) << "code around the instruction pointer";

    bool victimListed = false, ripInAModule = false;
    for (const auto& module : reader.modules()) {
        // The end is exclusive: a module at 0x1000 of size 0x200 covers 0x1000 to 0x11ff. Any
        // module counts, since abort() for one raises its signal inside the C library.
        if (exception->rip >= module.base && exception->rip < module.base + module.size)
            ripInAModule = true;
        if (module.name == victimPath()) {
            victimListed = true;
            // The expected id is read from the file on disk, independently of the dump. Two
            // missing ids would compare equal, hence the separate check that it is not empty.
            EXPECT_EQ(module.buildId.toHex(), vexotest::elfFileBuildId(victimPath()).toHex());
            EXPECT_FALSE(module.buildId.isEmpty());
        }
    }
    EXPECT_TRUE(victimListed);
    EXPECT_TRUE(ripInAModule);

    EXPECT_TRUE(bytes.contains("vexo-crash-victim-data-marker")) << "the data segment is in the dump";
    // A missing stream becomes an empty array, so it fails the check instead of accessing an empty
    // optional.
    EXPECT_TRUE(reader.stream(kLinuxMaps).value_or(QByteArray()).contains(QFile::encodeName(victimPath())));
    // The newline before and after keep a pid of 12 from matching a line for 123, or the PPid
    // line.
    EXPECT_TRUE(reader.stream(kLinuxProcStatus)
                    .value_or(QByteArray())
                    .contains("\nPid:\t" + QByteArray::number(run.pid) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashBySignal,
                         ::testing::Values(SignalCase{"segv", SIGSEGV}, SignalCase{"abort", SIGABRT},
                                           SignalCase{"fpe", SIGFPE}, SignalCase{"ill", SIGILL},
                                           SignalCase{"bus", SIGBUS}, SignalCase{"kill", SIGSEGV},
                                           SignalCase{"overflow", SIGSEGV}, SignalCase{"thread", SIGSEGV, false},
                                           SignalCase{"overflow-thread", SIGSEGV, false},
                                           SignalCase{"overflow-masked-thread", SIGSEGV, false},
                                           SignalCase{"overflow-vthread", SIGSEGV, false}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "overflow-vthread" becomes "overflow_vthread".
                             std::string name = info.param.how;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

// The process-line report, and which registration is in force.
TEST(VCrashHandler, ReportsFollowTheLatestRegistration)
{
    struct Case
    {
        const char* name;
        // With "both" the log stream is registered first and the process line second; the second
        // must win.
        QString handler; // "%1" stands for the log file
        bool dumpExpected;
    };
    const Case cases[] = {
        {"line with dumps", QStringLiteral("line:dumps"), true},
        {"stream, then line", QStringLiteral("both:%1"), true},
        {"line with breaks only", QStringLiteral("line:breaks"), false},
        {"line with neither", QStringLiteral("line:"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const QString log = tmp.file(QStringLiteral("crash.log"));
        // The handler string is copied first because replace() changes its object and the cases
        // are const. Strings without "%1" pass unchanged.
        const CrashVictimRun run =
            vexotest::runCrashVictim({{QString(c.handler).replace(QStringLiteral("%1"), log), QStringLiteral("segv")}, tmp.path(), {}, false});
        ASSERT_TRUE(diedOf(run, SIGSEGV));
        EXPECT_EQ(QFile::exists(dumpPath(tmp, run.pid)), c.dumpExpected);
        EXPECT_TRUE(vexotest::readFile(log).isEmpty()) << "the stream's report was replaced";
        // The handler reports from within its dump step, so with dumps off it prints nothing at
        // all, yet the process still dies of its signal.
        if (!c.dumpExpected) {
            EXPECT_TRUE(run.standardError.isEmpty()) << run.standardError.constData();
            continue;
        }
        // The pid goes in first and the path last, so nothing inside the path is expanded again.
        // The carriage return and newline belong to the report's format.
        const QRegularExpression line(
            QStringLiteral("^\\[Vexo Test \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\] Process %1 has exited "
                           "unexpectedly\\. Minidump is at %2\\.\r\n$")
                .arg(run.pid)
                .arg(escaped(dumpPath(tmp, run.pid))));
        EXPECT_TRUE(line.match(QString::fromLocal8Bit(run.standardError)).hasMatch())
            << run.standardError.constData();
        EXPECT_TRUE(MinidumpReader(vexotest::readFile(dumpPath(tmp, run.pid))).hasValidHeader());
    }
}

// What may already lie at the dump's place: an old dump is replaced; a link
// or a directory others could have prepared is refused, and the refusal is
// reported with its error code.
TEST(VCrashHandler, DumpPlaceIsPrivate)
{
    struct Case
    {
        const char* name;
        // Prepares the dump directory `dir` for the process `pid`, using
        // `elsewhere` for anything that must not be touched.
        std::function<void(const QString& dir, pid_t pid, const QString& elsewhere)> prepare;
        // Expected in the report as a number, exactly as the handler's check or its open()
        // returned it.
        int error; // 0: the dump is written
        bool needsRoot;
    };
    // 8 bytes times 131072 is 1 MiB. Were the file overwritten without truncation, JUNKJUNK would
    // remain behind any shorter dump.
    const QByteArray junk = QByteArray("JUNKJUNK").repeated(1 << 17);
    // The explicit chmod() makes the mode independent of the umask. A failed ASSERT leaves just
    // this lambda; the test is marked failed but goes on.
    auto makeDir = [](const QString& dir, int mode) {
        ASSERT_TRUE(QDir().mkpath(dir));
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), mode_t(mode)), 0);
    };
    const Case cases[] = {
        {"an older dump of the same process id",
         [&](const QString& dir, pid_t pid, const QString&) {
             makeDir(dir, 0700);
             QFile old(dir + QStringLiteral("/p%1.mdmp").arg(pid));
             ASSERT_TRUE(old.open(QIODevice::WriteOnly));
             old.write(junk);
             // Readable by others on purpose: open() does not change the mode of an existing file,
             // so the later check for 0600 proves that the handler's fchmod() ran.
             old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
         },
         0, false},
        {"a link planted at the dump's name",
         [&](const QString& dir, pid_t pid, const QString& elsewhere) {
             makeDir(dir, 0700);
             // The directory itself passes the check, so the refusal must come from O_NOFOLLOW,
             // which makes open() fail with ELOOP.
             ASSERT_TRUE(QFile::link(elsewhere + QStringLiteral("/victim"), dir + QStringLiteral("/p%1.mdmp").arg(pid)));
         },
         ELOOP, false},
        {"a directory others may write to",
         [&](const QString& dir, pid_t, const QString&) { makeDir(dir, 0777); }, EACCES, false},
        {"a link in place of the directory",
         [&](const QString& dir, pid_t, const QString& elsewhere) {
             // The link leads to a directory that would pass, so only lstat() tells the
             // difference: mkdir() fails with EEXIST, then the link itself is seen and gives
             // ENOTDIR.
             ASSERT_TRUE(QFile::link(elsewhere, dir));
         },
         ENOTDIR, false},
        {"a directory of another user",
         [&](const QString& dir, pid_t, const QString&) {
             makeDir(dir, 0700);
             // The mode 0700 is fine and root could write here anyway, so the owner comparison
             // alone must cause the refusal.
             ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), 65534, 65534), 0);
         },
         EACCES, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Skips this one case and keeps the others; on CI the gap counts as a failure, so the case
        // cannot go untested there unnoticed.
        if (c.needsRoot && ::geteuid() != 0) {
            if (vexoRunningInCi())
                ADD_FAILURE() << "needs root on CI";
            continue;
        }
        TempDir tmp, elsewhere;
        QFile precious(elsewhere.file(QStringLiteral("victim")));
        ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
        precious.write("precious");
        precious.close();
        const QString dir = vexotest::crashDumpDirectory(tmp.path());

        // The hook receives the pid because the dump's name contains it; the trap has to be in
        // place before the victim crashes.
        const CrashVictimRun run = vexotest::runCrashVictim(
            {{QStringLiteral("line:dumps"), QStringLiteral("segv")},
             tmp.path(),
             [&](pid_t pid) { c.prepare(dir, pid, elsewhere.path()); },
             false});
        ASSERT_TRUE(diedOf(run, SIGSEGV));
        const QString dump = dumpPath(tmp, run.pid);
        const QString err = QString::fromLocal8Bit(run.standardError);
        if (c.error == 0) {
            EXPECT_TRUE(err.contains(QStringLiteral("Minidump is at ") + dump)) << err.toStdString();
            const QByteArray bytes = vexotest::readFile(dump);
            EXPECT_TRUE(MinidumpReader(bytes).hasValidHeader());
            EXPECT_FALSE(bytes.contains("JUNKJUNK"));
            EXPECT_EQ(fileMode(dump), 0600);
        } else {
            EXPECT_TRUE(err.contains(QStringLiteral("Unable to create minidump file at %1 . Error %2.\r\n")
                                         .arg(dump)
                                         .arg(c.error)))
                << err.toStdString();
        }
        // Holds for every case: nothing was written through a planted link, and no extra file
        // appeared behind a linked directory.
        EXPECT_EQ(vexotest::readFile(elsewhere.file(QStringLiteral("victim"))), QByteArray("precious"));
        EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::Files).size(), 1);
        ::chown(QFile::encodeName(dir).constData(), ::geteuid(), ::getegid());
    }
}

// The break stops in an attached debugger, after the dump; without a
// debugger it does nothing (the process would otherwise die of SIGTRAP).
TEST(VCrashHandler, BreaksOnlyIntoAnAttachedDebugger)
{
    struct Case
    {
        QString flags;
        bool traced;
        // The first SIGSEGV is the fault, SIGTRAP is the handler's break, and the last SIGSEGV is
        // the fault recurring once the previous action is back. Without the break the two SIGSEGV
        // remain.
        std::vector<int> expectedSignals; // as the tracer sees them
        bool dumpExpected;
    };
    const Case cases[] = {
        {QStringLiteral("breaks"), true, {SIGSEGV, SIGTRAP, SIGSEGV}, false},
        {QStringLiteral("dumps,breaks"), true, {SIGSEGV, SIGTRAP, SIGSEGV}, true},
        {QStringLiteral("dumps"), true, {SIGSEGV, SIGSEGV}, true},
        {QStringLiteral("breaks"), false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.flags + (c.traced ? QStringLiteral(" traced") : QString())).toStdString());
        TempDir tmp;
        const CrashVictimRun run = vexotest::runCrashVictim(
            {{QStringLiteral("line:") + c.flags, QStringLiteral("segv")}, tmp.path(), {}, c.traced});
        // Some systems and containers forbid ptrace. The skip leaves the whole test, including the
        // untraced case after it; on CI it is a failure instead.
        if (run.traceRefused) {
            if (vexoRunningInCi())
                FAIL() << "ptrace is refused here";
            GTEST_SKIP() << "ptrace is refused here";
        }
        ASSERT_TRUE(diedOf(run, SIGSEGV));
        EXPECT_EQ(run.tracedSignals, c.expectedSignals);
        EXPECT_EQ(QFile::exists(dumpPath(tmp, run.pid)), c.dumpExpected);
    }
}

// The directory check the handler makes, on its own.
TEST(VCrashHandler, PreparePrivateDirectory)
{
    TempDir tmp;
    const QByteArray dir = QFile::encodeName(tmp.file(QStringLiteral("dumps")));
    // With an empty mask the 0700 found below can come only from the mode passed to mkdir().
    const mode_t oldMask = ::umask(0);
    EXPECT_EQ(VCrashHandler::preparePrivateDirectory(dir.constData()), 0);
    ::umask(oldMask);
    EXPECT_EQ(fileMode(QString::fromLocal8Bit(dir)), 0700);
    EXPECT_EQ(VCrashHandler::preparePrivateDirectory(dir.constData()), 0) << "an existing one is fine";
    ::chmod(dir.constData(), 0720);
    // Write permission for the group alone is enough to be refused.
    EXPECT_EQ(VCrashHandler::preparePrivateDirectory(dir.constData()), EACCES);
    // Just the last path component is created, so a missing parent comes back as mkdir()'s own
    // error.
    EXPECT_EQ(VCrashHandler::preparePrivateDirectory((dir + "/missing/below").constData()), ENOENT);
}

} // namespace
