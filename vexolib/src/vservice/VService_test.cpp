#include "ServiceTestSupport.h"
#include "VSystemdNotifier.h"

#include <gtest/gtest.h>

#include <csignal>

using vexotest::NotifySocket;
using vexotest::ServiceProcess;

namespace {

// Started under a notify socket, the service reports each state change, and
// the signals systemd and an administrator send drive it: SIGUSR1 pauses,
// SIGUSR2 continues, SIGTERM (stop) ends it through serviceShutdown with
// exit status 0.
class VServiceUnderManager : public ::testing::TestWithParam<bool>
{
};

TEST_P(VServiceUnderManager, ReportsStatesAndFollowsSignals)
{
    NotifySocket manager(GetParam());
    ServiceProcess service({QStringLiteral("x")}, manager.name());

    EXPECT_EQ(manager.receive(), QByteArray("STATUS=Initializing"));
    EXPECT_EQ(manager.receive(), QByteArray("READY=1\nSTATUS=Running"));
    ASSERT_TRUE(service.waitForLine(QStringLiteral("main"))) << service.output().toStdString();
    EXPECT_TRUE(service.output().contains(QStringLiteral("\ninit x\n")));

    service.signal(SIGUSR1);
    EXPECT_EQ(manager.receive(), QByteArray("STATUS=Paused"));
    EXPECT_TRUE(service.waitForLine(QStringLiteral("pause")));
    service.signal(SIGUSR2);
    EXPECT_EQ(manager.receive(), QByteArray("STATUS=Running"));
    EXPECT_TRUE(service.waitForLine(QStringLiteral("resume")));

    service.signal(SIGTERM);
    EXPECT_EQ(manager.receive(), QByteArray("STOPPING=1"));
    EXPECT_EQ(service.waitForExit(), 0);
    const QString output = service.output();
    EXPECT_TRUE(output.contains(QStringLiteral("\nshutdown\n"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("\nmain returns\n"))) << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstractSocket, VServiceUnderManager, ::testing::Values(false, true));

TEST(VService, FailedInitialisationIsReportedAndFailsTheRun)
{
    NotifySocket manager(false);
    ServiceProcess service({QStringLiteral("--fail-init")}, manager.name());
    EXPECT_EQ(manager.receive(), QByteArray("STATUS=Initializing"));
    EXPECT_EQ(manager.receive(), QByteArray("STATUS=Initialization failed"));
    EXPECT_EQ(service.waitForExit(), 1);
    EXPECT_FALSE(service.output().contains(QStringLiteral("\nmain\n")));
}

// VService's own serviceShutdown does nothing for a service: the stop is
// announced, and the main routine goes on until the service ends it.
TEST(VService, DefaultShutdownOfAServiceLeavesItRunning)
{
    NotifySocket manager(false);
    ServiceProcess service({QStringLiteral("--default-shutdown")}, manager.name());
    EXPECT_EQ(manager.receive(), QByteArray("STATUS=Initializing"));
    EXPECT_EQ(manager.receive(), QByteArray("READY=1\nSTATUS=Running"));
    service.signal(SIGTERM);
    EXPECT_EQ(manager.receive(), QByteArray("STOPPING=1"));
    ASSERT_TRUE(service.waitForLine(QStringLiteral("vexo-example: Service stopped")));
    EXPECT_TRUE(service.isRunning());
    EXPECT_FALSE(service.output().contains(QStringLiteral("main returns")));
}

TEST(VService, WithoutServiceManagerOrApplicationFlagRunFails)
{
    ServiceProcess service({QStringLiteral("x")}, QByteArray());
    EXPECT_EQ(service.waitForExit(), 1);
    EXPECT_TRUE(service.output().contains(QStringLiteral("use -e to run as an application")))
        << service.output().toStdString();
    EXPECT_FALSE(service.output().contains(QStringLiteral("init")));
}

// "-E " selects application mode and never reaches serviceInit; a notify
// socket in the environment is not used then. SIGTERM and SIGINT end the
// application through the overridden shutdown, or, with VService's own
// serviceShutdown, by exit(0) from the signal thread.
TEST(VService, ApplicationModeEndsOnSignalsWithExitCodeZero)
{
    struct Case
    {
        int signal;
        bool defaultShutdown;
    };
    for (const Case& c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGTERM, true}}) {
        SCOPED_TRACE(testing::Message() << "signal " << c.signal << " default " << c.defaultShutdown);
        NotifySocket manager(false);
        QStringList arguments{QStringLiteral("-E "), QStringLiteral("x")};
        if (c.defaultShutdown)
            arguments << QStringLiteral("--default-shutdown");
        ServiceProcess service(arguments, manager.name());
        ASSERT_TRUE(service.waitForLine(QStringLiteral("main"))) << service.output().toStdString();
        EXPECT_TRUE(service.output().contains(
            c.defaultShutdown ? QStringLiteral("\ninit x|--default-shutdown\n") : QStringLiteral("\ninit x\n")))
            << service.output().toStdString();
        EXPECT_TRUE(service.output().contains(QStringLiteral("service is starting (as application) ...")));

        service.signal(c.signal);
        EXPECT_EQ(service.waitForExit(), 0);
        EXPECT_TRUE(service.output().contains(QStringLiteral("\nshutdown\n")));
        EXPECT_EQ(service.output().contains(QStringLiteral("main returns")), !c.defaultShutdown);
        EXPECT_EQ(manager.receive(0), QByteArray());
    }
}

TEST(VSystemdNotifier, RefusesUnusableSocketNames)
{
    EXPECT_EQ(VSystemdNotifier(QByteArray()).notify("READY=1"), 0);
    EXPECT_FALSE(VSystemdNotifier(QByteArray()).isActive());
    for (const QByteArray& name : {QByteArray("relative/socket"), QByteArray("@"),
                                   QByteArray("/") + QByteArray(200, 'x')}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(VSystemdNotifier(name).notify("READY=1"), EINVAL);
    }
    EXPECT_EQ(VSystemdNotifier("/nonexistent/notify").notify("READY=1"), ENOENT);
}

} // namespace
