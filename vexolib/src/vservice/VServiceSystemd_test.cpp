// The service's notifications against the real systemd-notify, and its unit
// file against systemd's own checker.

#include "ServiceTestSupport.h"
#include "VServiceUnitFile.h"
#include "VexoTestSupport.h"
#include "vexoTestSupport.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>

using vexotest::NotifySocket;
using vexotest::ServiceProcess;

namespace {

constexpr const char* kSystemdNotify = "/usr/bin/systemd-notify";
constexpr const char* kSystemdAnalyze = "/usr/bin/systemd-analyze";

// What systemd-notify sends to `socket` for `arguments`.
QByteArray referenceDatagram(NotifySocket& socket, const QStringList& arguments)
{
    QProcess notify;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(socket.name()));
    notify.setProcessEnvironment(environment);
    // --no-block: no barrier message; the test socket passes no fd back.
    notify.start(QString::fromLatin1(kSystemdNotify), QStringList{QStringLiteral("--no-block")} + arguments);
    // The error text is returned in place of a datagram, so the caller's comparison fails and
    // prints it.
    if (!notify.waitForFinished(10000) || notify.exitCode() != 0)
        return "systemd-notify failed: " + notify.readAllStandardError();
    return socket.receive();
}

// Walks one service through start, pause, resume and stop, collecting its five datagrams. The
// reference datagrams are requested after the service has exited, because both come in on the same
// socket and would otherwise mix.
TEST(VServiceSystemd, DatagramsMatchSystemdNotify)
{
    VEXO_REQUIRE_PROGRAM(kSystemdNotify);
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket path");
        NotifySocket manager(abstract);
        ServiceProcess service({}, manager.name());
        // These two arrive unprompted, one before serviceInit() and one after it.
        const QByteArray initializing = manager.receive();
        const QByteArray ready = manager.receive();
        ASSERT_TRUE(service.waitForLine(QStringLiteral("main")));
        // Each signal is sent after the answer to the previous one has been received. Signals
        // pending together need not be taken in the order they were sent.
        service.signal(SIGUSR1);
        const QByteArray paused = manager.receive();
        service.signal(SIGUSR2);
        const QByteArray resumed = manager.receive();
        service.signal(SIGTERM);
        const QByteArray stopping = manager.receive();
        EXPECT_EQ(service.waitForExit(), 0);

        EXPECT_EQ(initializing, referenceDatagram(manager, {QStringLiteral("--status=Initializing")}));
        EXPECT_EQ(ready, referenceDatagram(manager, {QStringLiteral("--ready"), QStringLiteral("--status=Running")}));
        EXPECT_EQ(paused, referenceDatagram(manager, {QStringLiteral("--status=Paused")}));
        EXPECT_EQ(resumed, referenceDatagram(manager, {QStringLiteral("--status=Running")}));
        // systemd-notify passes a plain assignment on unchanged, so no option is needed for this
        // state.
        EXPECT_EQ(stopping, referenceDatagram(manager, {QStringLiteral("STOPPING=1")}));
    }
}

TEST(VServiceSystemd, InstalledUnitPassesSystemdAnalyzeVerify)
{
    VEXO_REQUIRE_PROGRAM(kSystemdAnalyze);
    vexotest::TempDir dir;
    // install() refuses an executable whose path is not absolute.
    const QString executable = QFileInfo(QStringLiteral(VEXO_EXAMPLE_SERVICE)).canonicalFilePath();
    // The arguments cover a blank and the characters that quoted() must escape: "50%" becomes
    // "50%%" in the unit, and the last one has its dollar sign, quote and backslash escaped.
    const VServiceUnitFile unit(QStringLiteral("vexo-verify"), executable,
                                {QStringLiteral("a b"), QStringLiteral("50%"), QStringLiteral("$x\"y\\")});
    ASSERT_EQ(unit.install(dir.path()), QString());
    QProcess verify;
    // Merged, so that the checker's diagnostics appear in the failure message whichever channel
    // they use.
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(QString::fromLatin1(kSystemdAnalyze),
                 {QStringLiteral("verify"), QStringLiteral("--man=no"), dir.file(unit.fileName())});
    ASSERT_TRUE(verify.waitForFinished(30000));
    EXPECT_EQ(verify.exitCode(), 0) << verify.readAll().toStdString();
}

} // namespace
