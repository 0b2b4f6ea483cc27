// Runs the extension manager inside real PHP 8.2 programs (CLI and CGI).
#include "VexoTestSupport.h"
#include "vexoTestSupport.h"

#include <QFile>
#include <QDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#ifndef VEM_LIBRARY
#error "VEM_LIBRARY must name the built extension"
#endif

namespace {

const char* const phpCli = "/usr/bin/php8.2";
const char* const phpCgi = "/usr/bin/php-cgi8.2";

struct PhpRun
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Runs `program` with `args`, no scan directory of the system, and waits at
// most 30 s.
PhpRun runPhp(const vexotest::TempDir& dir, const char* program, const QStringList& args)
{
    const QByteArray outPath = dir.file(QStringLiteral("stdout")).toLocal8Bit();
    const QByteArray errPath = dir.file(QStringLiteral("stderr")).toLocal8Bit();
    QList<QByteArray> argv = {program};
    for (const QString& a : args)
        argv << a.toLocal8Bit();
    vexotest::Child child([&]() {
        const int out = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0)
            return 126;
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setenv("PHP_INI_SCAN_DIR", "", 1);
        std::vector<char*> raw;
        for (QByteArray& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execv(program, raw.data());
        return 127;
    });
    PhpRun run;
    run.status = child.wait(30000);
    run.out = vexotest::readFile(QString::fromLocal8Bit(outPath));
    run.err = vexotest::readFile(QString::fromLocal8Bit(errPath));
    return run;
}

void writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(text);
}

// php.ini loading the manager, followed by `extra`.
QString writeIni(const vexotest::TempDir& dir, const QByteArray& extra)
{
    const QString path = dir.file(QStringLiteral("php.ini"));
    writeFile(path, "zend_extension=" VEM_LIBRARY "\n" + extra);
    return path;
}

class ManagerInPhpTest : public testing::Test
{
protected:
    void SetUp() override
    {
        VEXO_REQUIRE_PROGRAM(phpCli);
        VEXO_REQUIRE_PROGRAM(phpCgi);
        QDir().mkpath(dir.file(QStringLiteral("logs")));
    }

    QByteArray logDirLine() const { return "vexo.log_dir=" + dir.file(QStringLiteral("logs")).toLocal8Bit() + "\n"; }
    QByteArray vemLog() const { return vexotest::readFile(dir.file(QStringLiteral("logs/vem.log"))); }

    vexotest::TempDir dir;
};

TEST_F(ManagerInPhpTest, BannerAndLogInCliAndCgi)
{
    const QString ini = writeIni(dir, logDirLine() + "vexo_extension_manager.log_verbosity_level = 5\n");
    for (const char* program : {phpCli, phpCgi}) {
        const PhpRun run = runPhp(dir, program, {QStringLiteral("-n"), QStringLiteral("-c"), ini, QStringLiteral("-v")});
        ASSERT_TRUE(WIFEXITED(run.status)) << program;
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << program;
        // The manager's line carries the status text in its author field.
        EXPECT_TRUE(run.out.contains("    with Vexo Extension Manager v5.1, Copyright (c) 2026 Vexo Server Project, "
                                     "by Vexo Server Project\n"))
            << program << ": " << run.out.toStdString();
        EXPECT_EQ(run.err, "") << program;
    }
    const QByteArray log = vemLog();
    EXPECT_TRUE(log.contains("WARNING] [VexoExtensionManager.cpp:")) << log.toStdString();
    EXPECT_TRUE(log.contains("problem with load order file : vexo_extension_manager.load_order_file not specified, "
                             "will load by order of declarations in INI files"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("The reserved directive vexo_extension_manager.load_order_file found with value"))
        << log.toStdString();
}

TEST_F(ManagerInPhpTest, WithoutPhpIniStartUpFails)
{
    const PhpRun run = runPhp(dir, phpCgi,
                           {QStringLiteral("-n"), QStringLiteral("-d"), QStringLiteral("zend_extension=" VEM_LIBRARY),
                            QStringLiteral("-v")});
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_FALSE(run.out.contains("Vexo Extension Manager")) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains("ERROR] [VexoExtensionManager.cpp:"));
    EXPECT_TRUE(run.err.contains("(vexo_extension_manager_startup)] Error while starting VexoExtensionManager: "
                                 "php.ini not found (path: )"))
        << run.err.toStdString();
}

// Directives of php.ini, and what the manager's log must then hold.
TEST_F(ManagerInPhpTest, DirectiveProblemsAreLoggedAndStartUpGoesOn)
{
    const struct
    {
        const char* ini;
        const char* logged;
    } cases[] = {
        {"vexo_extension_manager.log_verbosity_level=abc\n",
         "Error in log infrastructure initialization, setting the verbosity level to 1 [VWARNING] ( message: "
         "Illegal debug level: abc )"},
        {"vexo.ini_scandir=scan\n",
         "vexo.ini_scandir was specified, but  vexo.conf_dir was not: can't locate the scandir."},
        {"vexo.conf_dir=/nonexistent-vexo\nvexo.ini_file=x.ini\n", "INI file problem: "},
        {"vexo_extension_manager.log_verbosity_level=2\nvexo_extension_manager.load_order_file=order.txt\n",
         "vexo_extension_manager.load_order_file was specified, but vexo.conf_dir was not: can't locate the order "
         "file"},
        {"vexo_extension_manager.log_verbosity_level=2\nvexo.conf_dir=/nonexistent-vexo\n"
         "vexo_extension_manager.load_order_file=order.txt\n",
         "problem with load order file \"/nonexistent-vexo/order.txt\" : the load order file does not exist"},
    };
    for (const auto& c : cases) {
        QFile::remove(dir.file(QStringLiteral("logs/vem.log")));
        const QString ini = writeIni(dir, logDirLine() + c.ini);
        const PhpRun run = runPhp(dir, phpCli, {QStringLiteral("-n"), QStringLiteral("-c"), ini, QStringLiteral("-v")});
        EXPECT_TRUE(run.out.contains("with Vexo Extension Manager v5.1")) << c.ini;
        EXPECT_TRUE(vemLog().contains(c.logged)) << c.ini << vemLog().toStdString();
    }
}

// The system INI scanner finds the log directory in the scan directory:
// only "*.ini" files (case-sensitive) are read, and the later file wins.
TEST_F(ManagerInPhpTest, ScanDirectoryChoosesTheLogDirectory)
{
    QDir().mkpath(dir.file(QStringLiteral("conf/scan")));
    const auto logDir = [&](const char* name) { return dir.file(QString::fromLatin1(name)).toLocal8Bit(); };
    for (const char* name : {"a", "b", "upper", "text"})
        QDir().mkpath(dir.file(QString::fromLatin1(name)));
    writeFile(dir.file(QStringLiteral("conf/scan/a.ini")), "vexo.log_dir=" + logDir("a") + "\n");
    writeFile(dir.file(QStringLiteral("conf/scan/b.ini")), "[section]\nvexo.log_dir=\"" + logDir("b") + "\"\n");
    writeFile(dir.file(QStringLiteral("conf/scan/c.INI")), "vexo.log_dir=" + logDir("upper") + "\n");
    writeFile(dir.file(QStringLiteral("conf/scan/d.txt")), "vexo.log_dir=" + logDir("text") + "\n");
    const QString ini = writeIni(dir, logDirLine() + "vexo.conf_dir=" + dir.file(QStringLiteral("conf")).toLocal8Bit()
                                          + "\nvexo.ini_scandir=scan\n");

    const PhpRun run = runPhp(dir, phpCli, {QStringLiteral("-n"), QStringLiteral("-c"), ini, QStringLiteral("-v")});
    EXPECT_TRUE(run.out.contains("with Vexo Extension Manager v5.1")) << run.out.toStdString();
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(QFile::exists(dir.file(QStringLiteral("b/vem.log"))));
    for (const char* other : {"a/vem.log", "upper/vem.log", "text/vem.log", "logs/vem.log"})
        EXPECT_FALSE(QFile::exists(dir.file(QString::fromLatin1(other)))) << other;
}

TEST_F(ManagerInPhpTest, AMissingConfDirIsAnEngineError)
{
    const QString ini = writeIni(dir, "vexo.ini_file=extra.ini\n");
    const PhpRun run = runPhp(dir, phpCli, {QStringLiteral("-n"), QStringLiteral("-c"), ini, QStringLiteral("-v")});
    const QByteArray all = run.out + run.err;
    EXPECT_TRUE(all.contains("vexo.ini_file was specified (extra.ini), but vexo.conf_dir was not: can't locate the "
                             "ini file"))
        << all.toStdString();
}

} // namespace
