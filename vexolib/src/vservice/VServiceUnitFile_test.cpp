/*
 * Checks how a service description becomes a systemd unit file and how that file enters and leaves
 * a directory. The first tests work on the value itself: the quoting in its text, then names and
 * paths that must be refused. The install test needs its steps in order, since each one looks at
 * what the previous one left under the same path. The last test runs the example program as
 * separate processes, so exit codes, output and the file show the result.
 */
#include "VServiceUnitFile.h"

#include "ServiceTestSupport.h"
#include "VexoTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

using vexotest::TempDir;

namespace {

// Gives the first matching line without its newline, or an empty string when there is none, so a
// missing command fails the comparison.
QString execStartLine(const QString& text)
{
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("ExecStart=")))
            return line;
    }
    return {};
}

TEST(VServiceUnitFile, QuotesEveryWordOfTheCommand)
{
    const VServiceUnitFile unit(QStringLiteral("my-svc"), QStringLiteral("/opt/my dir/svc"),
                                {QStringLiteral("a b"), QStringLiteral("100%"), QStringLiteral("$HOME"),
                                 QStringLiteral("q\"x"), QStringLiteral("back\\slash")});
    EXPECT_EQ(unit.problem(), QString());
    // Each word has its own quotes, so the space in the path splits nothing. The literal adds C++
    // escaping on top: the argument q"x stands in the file as "q\"x", and 100% as "100%%".
    EXPECT_EQ(execStartLine(unit.text()),
              QStringLiteral("ExecStart=\"/opt/my dir/svc\" \"a b\" \"100%%\" \"$$HOME\" \"q\\\"x\" \"back\\\\slash\""));
    EXPECT_TRUE(unit.text().contains(QStringLiteral("\nType=notify\n")));
    EXPECT_TRUE(unit.text().startsWith(VServiceUnitFile::mark() + QLatin1Char('\n')));
}

TEST(VServiceUnitFile, RefusesNamesThatAreNoUnitNames)
{
    TempDir dir;
    // The last name is one character over the limit: 247 plus the 8 characters of ".service" makes
    // 255.
    for (const QString& name : {QString(), QStringLiteral("../x"), QStringLiteral("a/b"),
                                QStringLiteral("a b"), QStringLiteral(".hidden"), QStringLiteral("-x"),
                                QStringLiteral("x@y"), QString(248, QLatin1Char('n'))}) {
        SCOPED_TRACE(name.toStdString());
        const VServiceUnitFile unit(name, QStringLiteral("/bin/true"));
        EXPECT_FALSE(unit.problem().isEmpty());
        EXPECT_FALSE(unit.install(dir.path()).isEmpty());
    }
    EXPECT_FALSE(VServiceUnitFile(QStringLiteral("ok"), QStringLiteral("bin/true")).problem().isEmpty());
    // Hidden entries are listed too, otherwise a file left for the name ".hidden" would go
    // unnoticed.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

TEST(VServiceUnitFile, InstallsOnceAndRemovesOnlyItsOwnFile)
{
    TempDir dir;
    const VServiceUnitFile unit(QStringLiteral("svc"), QStringLiteral("/bin/true"));
    const QString path = dir.file(QStringLiteral("svc.service"));
    ASSERT_EQ(unit.install(dir.path()), QString());
    EXPECT_EQ(QString::fromUtf8(vexotest::readFile(path)), unit.text());
    // Qt reports the owner's bits twice, as Owner and as User, because the test runs as the file's
    // owner. Mode 0644 thus reads as 0x6644 after the mask.
    EXPECT_EQ(QFileInfo(path).permissions() & 0x7777, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                          | QFileDevice::ReadUser | QFileDevice::WriteUser
                                                          | QFileDevice::ReadGroup | QFileDevice::ReadOther);

    // A second install leaves the first file as it was.
    const VServiceUnitFile other(QStringLiteral("svc"), QStringLiteral("/bin/false"));
    // The different executable makes the two texts differ, so an overwrite would show in the
    // comparison below.
    EXPECT_TRUE(other.install(dir.path()).contains(QStringLiteral("exists already")));
    EXPECT_EQ(QString::fromUtf8(vexotest::readFile(path)), unit.text());

    EXPECT_EQ(unit.uninstall(dir.path()), QString());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(unit.uninstall(dir.path()).isEmpty());

    // A unit file someone else wrote under that name stays.
    QFile foreign(path);
    ASSERT_TRUE(foreign.open(QIODevice::WriteOnly));
    foreign.write("[Service]\nExecStart=/bin/true\n");
    foreign.close();
    EXPECT_TRUE(unit.uninstall(dir.path()).contains(QStringLiteral("left alone")));
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Hidden | QDir::Files).size() == 1);
}

// The example service installs a unit starting itself, and removes it again.
TEST(VServiceUnitFile, ServiceInstallsAndUninstallsItself)
{
    TempDir dir;
    QProcess install;
    install.start(QStringLiteral(VEXO_EXAMPLE_SERVICE),
                  {QStringLiteral("install"), dir.path(), QStringLiteral("--flag")});
    ASSERT_TRUE(install.waitForFinished(10000));
    EXPECT_EQ(install.exitCode(), 0) << install.readAllStandardOutput().toStdString();
    const QString text = QString::fromUtf8(vexotest::readFile(dir.file(QStringLiteral("vexo-example.service"))));
    // The unit must name the program by its resolved path, so links are followed here too. The
    // expected line has no escaping and fits only a path without '%', '$', quotes or backslashes.
    const QString executable = QFileInfo(QStringLiteral(VEXO_EXAMPLE_SERVICE)).canonicalFilePath();
    EXPECT_EQ(execStartLine(text), QStringLiteral("ExecStart=\"%1\" \"--flag\"").arg(executable));

    QProcess uninstall;
    uninstall.start(QStringLiteral(VEXO_EXAMPLE_SERVICE), {QStringLiteral("uninstall"), dir.path()});
    ASSERT_TRUE(uninstall.waitForFinished(10000));
    EXPECT_EQ(uninstall.exitCode(), 0) << uninstall.readAllStandardOutput().toStdString();
    EXPECT_FALSE(QFile::exists(dir.file(QStringLiteral("vexo-example.service"))));

    uninstall.start(QStringLiteral(VEXO_EXAMPLE_SERVICE), {QStringLiteral("uninstall"), dir.path()});
    ASSERT_TRUE(uninstall.waitForFinished(10000));
    EXPECT_EQ(uninstall.exitCode(), 1);
    EXPECT_TRUE(uninstall.readAllStandardOutput().contains("uninstall failed"));
}

} // namespace
