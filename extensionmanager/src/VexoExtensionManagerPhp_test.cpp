// Runs the extension manager inside real PHP 8.2 programs (CLI and CGI).
#include "PhpExtensionTest.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <utility>

#ifndef VEM_PROBE
#error "VEM_PROBE must name the built probe module"
#endif

namespace {

using namespace phptest;
using vexotest::writeFile;

// Fixture for the tests that run PHP with the manager loaded and judge it from outside: by the
// process's exit, its two output streams and the manager's log. The log is read under the name
// vem.log, so a change of that file name in the manager has to be made here too.
class ManagerInPhpTest : public PhpExtensionTest
{
protected:
    QByteArray vemLog() const { return log("vem.log"); }
};

TEST_F(ManagerInPhpTest, BannerAndLogInCliAndCgi)
{
    // Verbosity 5 is needed for the last check of this test: the line about the reserved directive
    // is a debugging message that a low level would hold back.
    const QString ini = writeIni(logDirLine() + "vexo_extension_manager.log_verbosity_level = 5\n");
    for (const char* program : {phpCli, phpCgi}) {
        // With -n PHP reads no default php.ini and no scan directory, yet a file named by -c is
        // still read. The run thus depends on the test's own file and not on the machine's PHP
        // configuration.
        const PhpRun run = runPhp(dir, program, {QStringLiteral("-n"), QStringLiteral("-c"), ini, QStringLiteral("-v")});
        ASSERT_TRUE(WIFEXITED(run.status)) << program;
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << program;
        // The manager's line carries the status text in its author field.
        EXPECT_TRUE(run.out.contains("    with Vexo Extension Manager v5.1, Copyright (c) 2026 Vexo Server Project, "
                                     "by Vexo Server Project\n"))
            << program << ": " << run.out.toStdString();
        // A log directory is configured here, so the warnings checked below must go to the log
        // file and leave the error stream empty.
        EXPECT_EQ(run.err, "") << program;
    }
    // Read once after the loop, so these checks are on the log as the CLI and the CGI run together
    // leave it.
    const QByteArray log = vemLog();
    EXPECT_TRUE(log.contains("WARNING] [VexoExtensionManager.cpp:")) << log.toStdString();
    EXPECT_TRUE(log.contains("problem with load order file : vexo_extension_manager.load_order_file not specified, "
                             "will load by order of declarations in INI files"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("The reserved directive vexo_extension_manager.load_order_file found with value"))
        << log.toStdString();
}

// The manager needs a php.ini that was really opened. Here -n suppresses the default one and no -c
// names another, while -d still gets the library loaded, so its start-up function runs and finds
// an empty path.
TEST_F(ManagerInPhpTest, WithoutPhpIniStartUpFails)
{
    const PhpRun run = runPhp(dir, phpCgi,
                           {QStringLiteral("-n"), QStringLiteral("-d"), QStringLiteral("zend_extension=" VEM_LIBRARY),
                            QStringLiteral("-v")});
    ASSERT_TRUE(WIFEXITED(run.status));
    // A failed start-up must also keep the manager out of the version text, so the banner's
    // absence is part of the result.
    EXPECT_FALSE(run.out.contains("Vexo Extension Manager")) << run.out.toStdString();
    // No log directory can be known without a php.ini, and the error is therefore expected on the
    // error stream instead of in vem.log.
    EXPECT_TRUE(run.err.contains("ERROR] [VexoExtensionManager.cpp:"));
    EXPECT_TRUE(run.err.contains("(vexo_extension_manager_startup)] Error while starting VexoExtensionManager: "
                                 "php.ini not found (path: )"))
        << run.err.toStdString();
}

// Directives of php.ini, and what the manager's log must then hold.
TEST_F(ManagerInPhpTest, DirectiveProblemsAreLoggedAndStartUpGoesOn)
{
    // Each row is appended to a php.ini that already names the log directory. The two rows on the
    // load order file also set the verbosity to 2, while the first row gives an illegal level and
    // expects the fallback to 1.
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
        // The rows share one log directory. Without this removal a message left by an earlier row
        // could satisfy the check of a later one.
        QFile::remove(dir.file(QStringLiteral("logs/vem.log")));
        const QString ini = writeIni(logDirLine() + c.ini);
        const PhpRun run = runPhp(dir, phpCli, {QStringLiteral("-n"), QStringLiteral("-c"), ini, QStringLiteral("-v")});
        // The banner is the proof that start-up went on: as the test without a php.ini shows, it
        // is missing when the manager fails to start.
        EXPECT_TRUE(run.out.contains("with Vexo Extension Manager v5.1")) << c.ini;
        EXPECT_TRUE(vemLog().contains(c.logged)) << c.ini << vemLog().toStdString();
    }
}

// The system INI scanner finds the log directory in the scan directory:
// only "*.ini" files (case-sensitive) are read, and the later file wins.
TEST_F(ManagerInPhpTest, ScanDirectoryChoosesTheLogDirectory)
{
    // The file names make each mistake visible. Sorted by name, a.ini comes before b.ini, so b
    // must win; c.INI and d.txt come after both, so if either were read, its directory would win
    // instead of b.
    QDir().mkpath(dir.file(QStringLiteral("conf/scan")));
    const auto logDir = [&](const char* name) { return dir.file(QString::fromLatin1(name)).toLocal8Bit(); };
    for (const char* name : {"a", "b", "upper", "text"})
        QDir().mkpath(dir.file(QString::fromLatin1(name)));
    writeFile(dir.file(QStringLiteral("conf/scan/a.ini")), "vexo.log_dir=" + logDir("a") + "\n");
    // The winning file also has a section header and a quoted value, so the scanner must pass over
    // the first and strip the quotes of the second to arrive at the right directory.
    writeFile(dir.file(QStringLiteral("conf/scan/b.ini")), "[section]\nvexo.log_dir=\"" + logDir("b") + "\"\n");
    writeFile(dir.file(QStringLiteral("conf/scan/c.INI")), "vexo.log_dir=" + logDir("upper") + "\n");
    writeFile(dir.file(QStringLiteral("conf/scan/d.txt")), "vexo.log_dir=" + logDir("text") + "\n");
    // php.ini names a log directory of its own, which the scan directory must override. The value
    // "scan" is relative and is resolved against vexo.conf_dir, giving conf/scan.
    const QString ini = writeIni(logDirLine() + "vexo.conf_dir=" + dir.file(QStringLiteral("conf")).toLocal8Bit()
                                          + "\nvexo.ini_scandir=scan\n");

    // The -n option turns off the engine's own scan directory, so the files in conf/scan can take
    // effect through the manager's scanner alone.
    const PhpRun run = runPhp(dir, phpCli, {QStringLiteral("-n"), QStringLiteral("-c"), ini, QStringLiteral("-v")});
    EXPECT_TRUE(run.out.contains("with Vexo Extension Manager v5.1")) << run.out.toStdString();
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(QFile::exists(dir.file(QStringLiteral("b/vem.log"))));
    // A log in a second place would mean that the manager had begun logging before it settled the
    // directory, or had read a file it must ignore. The last entry is the directory named by
    // php.ini itself.
    for (const char* other : {"a/vem.log", "upper/vem.log", "text/vem.log", "logs/vem.log"})
        EXPECT_FALSE(QFile::exists(dir.file(QString::fromLatin1(other)))) << other;
}

TEST_F(ManagerInPhpTest, AMissingConfDirIsAnEngineError)
{
    // No log directory is set on purpose: the message is looked for in PHP's output and not in
    // vem.log, unlike the similar vexo.ini_scandir problem, which the manager logs.
    const QString ini = writeIni("vexo.ini_file=extra.ini\n");
    const PhpRun run = runPhp(dir, phpCli, {QStringLiteral("-n"), QStringLiteral("-c"), ini, QStringLiteral("-v")});
    // Both streams are joined because the test does not care on which of them PHP shows the error.
    const QByteArray all = run.out + run.err;
    EXPECT_TRUE(all.contains("vexo.ini_file was specified (extra.ini), but vexo.conf_dir was not: can't locate the "
                             "ini file"))
        << all.toStdString();
}

// Managed extensions: fixture engine extensions (their name, version and
// start-up result fixed when they were built) in version directories of
// their own, loaded by the manager into real PHP.
class ManagedExtensionsTest : public ManagerInPhpTest
{
protected:
    // Runs a script under `ini` that prints, as JSON, the manager's records,
    // the engine's list of engine extensions and the general information
    // page, which carries the version banner.
    // With `scanDir`, the engine also reads that scan directory.
    QJsonObject runScript(const QString& ini, const QString& scanDir = QString(),
                          const QString& workingDirectory = QString())
    {
        const QString script = dir.file(QStringLiteral("report.php"));
        // vem_probe_records() comes from the probe module, so every php.ini given to this method
        // must load VEM_PROBE. Output buffering catches what phpinfo() prints; otherwise that text
        // would precede the JSON on the output stream and the parse below would fail.
        writeFile(script, "<?php\n"
                          "$report = ['records' => vem_probe_records(), 'engine' => get_loaded_extensions(true)];\n"
                          "ob_start(); phpinfo(INFO_GENERAL); $report['banner'] = ob_get_clean();\n"
                          "echo json_encode($report);\n");
        // PHP ignores its scan directory under -n, so the option is dropped when a scan directory
        // is to be read. Without one it is kept, which shuts out the machine's own module INI
        // files.
        const QStringList args = scanDir.isEmpty() ? QStringList{QStringLiteral("-n"), QStringLiteral("-c"), ini, script}
                                                   : QStringList{QStringLiteral("-c"), ini, script};
        last = runPhp(dir, phpCli, args, scanDir.toLocal8Bit(), QFile::encodeName(workingDirectory));
        // Non-fatal checks are used because GoogleTest's ASSERT macros need a function returning
        // void. After a failure the caller goes on with whatever was parsed, possibly an empty
        // object, and the printed error stream tells the cause.
        EXPECT_TRUE(WIFEXITED(last.status) && WEXITSTATUS(last.status) == 0)
            << last.status << last.err.toStdString();
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(last.out, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << last.out.toStdString();
        return document.object();
    }

    // Returns the first record with this id, or an empty object when there is none. Reading a
    // field of an empty object gives false or an empty string, which looks just like an extension
    // that was not loaded, so a caller expecting a refusal must check that the record exists or
    // compare its message.
    static QJsonObject record(const QJsonObject& report, const QString& id)
    {
        for (const QJsonValue& value : report.value(QStringLiteral("records")).toArray()) {
            if (value.toObject().value(QStringLiteral("extension_id")).toString() == id)
                return value.toObject();
        }
        return {};
    }

    // Keeps the engine's order and any duplicates, so that callers can count how often a name is
    // registered.
    static QStringList engineExtensions(const QJsonObject& report)
    {
        QStringList names;
        for (const QJsonValue& value : report.value(QStringLiteral("engine")).toArray())
            names << value.toString();
        return names;
    }

    // The log line holding `text`, or "" when there is none.
    QByteArray logLine(const QString& text) const
    {
        // The first matching line wins, so pass a text specific enough to name one event; the
        // level and source file in the returned line are then those of that event.
        for (const QString& line : vexotest::lines(vemLog())) {
            if (line.contains(text))
                return line.toUtf8();
        }
        return {};
    }

    // The common start of a php.ini for these tests: log directory, probe module and a verbosity
    // that lets debugging lines such as DBG2 through. It ends with a newline, so callers can
    // append directives directly.
    QByteArray iniHead() const
    {
        return logDirLine() + "extension=" VEM_PROBE "\nvexo_extension_manager.log_verbosity_level=5\n";
    }

    // The latest run, replaced by each runScript() call. Tests read the fixtures' start and
    // message lines from its error stream, which the JSON report does not carry.
    PhpRun last;
};

// One php.ini declares many extensions, each with its own fault: each ends
// as its row says, and none stops the others.
TEST_F(ManagedExtensionsTest, EachExtensionEndsAsItsDeclarationAndLibraryAllow)
{
    // install() returns the base directory that a directive names; the library itself lies one
    // level deeper, in php-8.2.x. The text file added beside alpha.so must not count as a second
    // library.
    const QString alphaBase = install(QStringLiteral("alpha"), VEM_FIXTURE_ALPHA, QStringLiteral("alpha.so"));
    writeFile(alphaBase + QStringLiteral("/php-8.2.x/readme.txt"), "not a library\n");
    // Both installs go to the same version directory, which then holds two.so and two.dll. Either
    // alone would be acceptable; together they leave the choice open and the manager must refuse.
    install(QStringLiteral("two"), VEM_FIXTURE_DELTA, QStringLiteral("two.so"));
    const QString twoBase = install(QStringLiteral("two"), VEM_FIXTURE_DELTA, QStringLiteral("two.dll"));
    const QString renamedBase = install(QStringLiteral("renamed"), VEM_FIXTURE_BETA, QStringLiteral("renamed.so"));
    const QString noStartBase = install(QStringLiteral("nostart"), VEM_FIXTURE_NOSTART, QStringLiteral("nostart.so"));
    const QString failingBase = install(QStringLiteral("failing"), VEM_FIXTURE_FAILING, QStringLiteral("failing.so"));
    const QString probeBase = install(QStringLiteral("probe"), VEM_FIXTURE_DELTA, QStringLiteral("probe.so"));
    // Installed under the file name gamma.so, the same as the engine's copy below, because the
    // collision to be detected is one of file names.
    const QString twinBase = install(QStringLiteral("twin"), VEM_FIXTURE_GAMMA, QStringLiteral("gamma.so"));
    // The engine loads its own copy of Gamma, named by a plain line.
    QDir().mkpath(dir.file(QStringLiteral("engine")));
    const QString engineGamma = dir.file(QStringLiteral("engine/gamma.so"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VEM_FIXTURE_GAMMA), engineGamma));

    // The order of these lines matters. The dir.alpha key precedes the plain alpha key, so the
    // valid directory is the first appearance and wins over /nonexistent-vexo. The dup key reuses
    // alpha's directory and comes later, so alpha is already loaded when dup is tried. The banner
    // check at the end relies on two following alpha.
    const QString ini = writeIni(
        iniHead() + "zend_extension=" + engineGamma.toLocal8Bit() + "\n"
                 + "vexo_extension_manager.dir.alpha=" + alphaBase.toLocal8Bit() + "\n"
                 + "vexo_extension_manager.alpha=/nonexistent-vexo\n"
                 + "vexo_extension_manager.two=" + twoBase.toLocal8Bit() + "\n"
                 + "vexo_extension_manager.dir.renamed=" + renamedBase.toLocal8Bit() + "\n"
                 + "vexo_extension_manager.name.renamed=Other\n"
                 + "vexo_extension_manager.dup=" + alphaBase.toLocal8Bit() + "\n"
                 + "vexo_extension_manager.nostart=" + noStartBase.toLocal8Bit() + "\n"
                 + "vexo_extension_manager.failing=" + failingBase.toLocal8Bit() + "\n"
                 + "vexo_extension_manager.probe=" + probeBase.toLocal8Bit() + "\n"
                 + "vexo_extension_manager.name.probe=VEM_Probe\n"
                 + "vexo_extension_manager.twin=" + twinBase.toLocal8Bit() + "\n"
                 + "vexo_extension_manager.missing=" + dir.file(QStringLiteral("nowhere")).toLocal8Bit() + "\n");
    const QJsonObject report = runScript(ini);
    // The manager appends this version directory to the base directory, so messages and paths show
    // base plus v.
    const QString v = QStringLiteral("/php-8.2.x");

    // One row for each outcome. An empty message means that the record must hold no error, and a
    // null level means that no log line is looked up. The nostart row has a name but is not
    // loaded: the library was read far enough to know its name, yet it never started.
    const struct
    {
        const char* id;
        bool loaded;
        const char* extensionName; // of the record
        QString message;           // loaded_error_message
        const char* level;         // of the log line with the message
    } cases[] = {
        {"alpha", true, "Alpha", {}, nullptr},
        {"two", false, "",
         QStringLiteral("Will not load extension 'two' from path '%1': the dir should have only one file with "
                        "sharedlib/dll extension (*.dll, *.DLL, *.so, *.dylib), found 2: '")
             .arg(twoBase + v),
         "WARNING"},
        {"renamed", false, "",
         QStringLiteral("The loaded extension name 'Beta' differs from the expected extension name 'Other' please "
                        "verify the following keys 'vexo_extension_manager.dir.renamed', "
                        "'vexo_extension_manager.name.renamed'. The extension will be unloaded."),
         "WARNING"},
        // Every key with the prefix declares an extension, a name key too;
        // the same key then names its base directory, a relative one.
        {"name.renamed", false, "",
         QStringLiteral("Will not load extension 'name.renamed': key 'vexo_extension_manager.name.renamed' names the "
                        "directory 'Other', which is not an absolute path"),
         "WARNING"},
        // The engine's loader refuses a second library of a loaded name.
        {"dup", false, "",
         QStringLiteral("Failed to load extension 'dup', path given: '%1/alpha.so'").arg(alphaBase + v), "WARNING"},
        {"nostart", false, "NoStart", QStringLiteral(""), nullptr}, // stays in the engine, not started
        {"failing", false, "",
         QStringLiteral("Will not load extension 'failing': failed to start '%1/failing.so'").arg(failingBase + v),
         "WARNING"},
        // The engine registers modules under lower-case names.
        {"probe", false, "",
         QStringLiteral("Will not load extension 'probe': it is already managed by PHP (registered name: "
                        "'VEM_Probe')"),
         "DBG2"},
        {"twin", false, "",
         QStringLiteral("Will not load extension 'twin': it has the same file name and is probably already managed "
                        "by PHP (registered file name: '%1', collision with: 'gamma.so')")
             .arg(engineGamma),
         "NOTICE"},
        {"missing", false, "",
         QStringLiteral("Will not load extension 'missing' from path '%1%2': the dir does not exist")
             .arg(dir.file(QStringLiteral("nowhere")), v),
         "WARNING"},
    };
    for (const auto& c : cases) {
        const QJsonObject r = record(report, QString::fromLatin1(c.id));
        // Must be fatal: an empty record reads as not loaded, without a name, and would agree with
        // several expectations of the refused rows.
        ASSERT_FALSE(r.isEmpty()) << c.id << ": no record in " << last.out.toStdString();
        EXPECT_EQ(r.value(QStringLiteral("is_loaded")).toBool(), c.loaded) << c.id;
        // Nothing in this test enables or disables an extension later, so the enabled state must
        // follow the loaded state.
        EXPECT_EQ(r.value(QStringLiteral("is_enabled")).toBool(), c.loaded) << c.id;
        EXPECT_EQ(r.value(QStringLiteral("extension_name")).toString().toStdString(), c.extensionName) << c.id;
        const QString message = r.value(QStringLiteral("loaded_error_message")).toString();
        // Compared as a prefix because the message for two goes on with the names of the files
        // found, which the row leaves open. A row without a message demands an empty one instead.
        EXPECT_TRUE(c.message.isEmpty() ? message.isEmpty() : message.startsWith(c.message))
            << c.id << ": " << message.toStdString();
        if (c.level) {
            const QByteArray line = logLine(c.message);
            EXPECT_TRUE(line.contains(QByteArray(c.level) + "] [ManagedExtensionLoader.cpp:"))
                << c.id << ": " << line.toStdString() << "\n" << vemLog().toStdString();
        }
    }

    // Found beside a text file; the directory key wins over the second one,
    // which draws a warning.
    EXPECT_EQ(record(report, QStringLiteral("alpha")).value(QStringLiteral("full_path")).toString(),
              alphaBase + v + QStringLiteral("/alpha.so"));
    EXPECT_FALSE(logLine(QStringLiteral("The directive, named 'vexo_extension_manager.alpha', is encountered more "
                                        "than once, only the first appearance will be considered..."))
                     .isEmpty());
    // Both libraries of "two" are named.
    const QString two = record(report, QStringLiteral("two")).value(QStringLiteral("loaded_error_message")).toString();
    // Checked one by one, since the order in which a directory lists its files is not fixed.
    EXPECT_TRUE(two.contains(QStringLiteral("two.so")) && two.contains(QStringLiteral("two.dll"))) << two.toStdString();
    EXPECT_EQ(record(report, QStringLiteral("probe")).value(QStringLiteral("expected_name")).toString(),
              QStringLiteral("VEM_Probe"));
    // Without a start-up function the library stays in the engine.
    EXPECT_FALSE(logLine(QStringLiteral("Extension 'nostart' is loaded successfully, but does not have any startup "
                                        "function, so cannot be started"))
                     .isEmpty());

    // The engine's list: what was removed again is gone; Gamma is there once.
    const QStringList engine = engineExtensions(report);
    // The list must agree with the records. Alpha is there once although dup pointed at the same
    // library, and Gamma once although twin offered a second copy. NoStart remains registered even
    // though its record says not loaded.
    EXPECT_EQ(engine.count(QStringLiteral("Alpha")), 1) << engine.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(engine.count(QStringLiteral("NoStart")), 1);
    EXPECT_EQ(engine.count(QStringLiteral("Gamma")), 1);
    for (const char* removed : {"Beta", "Failing", "Delta"})
        EXPECT_FALSE(engine.contains(QString::fromLatin1(removed))) << removed;

    // Each start-up hook ran once, although Gamma follows the manager in the
    // engine's list.
    // Beta was unloaded before its start.
    for (const auto& [name, starts] : {std::pair{"Alpha", 1}, {"Gamma", 1}, {"Failing", 1}, {"Beta", 0}})
        EXPECT_EQ(last.err.count(QByteArray("fixture ") + name + " started\n"), starts)
            << name << ": " << last.err.toStdString();

    // The banner: the manager's status text, one line per extension.
    const QString banner = report.value(QStringLiteral("banner")).toString();
    // The expected text spans two extensions, so it also fixes their order: two follows alpha as
    // declared, and a refused extension is shown by its id because it has no name.
    EXPECT_TRUE(banner.contains(QStringLiteral("by Vexo Server Project\n    - with Alpha v1.0, Copyright (c) "
                                               "Fixture, by Fixture Author [loaded] [enabled]\n    - without two "
                                               "[not loaded]\n")))
        << banner.toStdString();
    EXPECT_TRUE(banner.contains(QStringLiteral("    - without nostart [not loaded]\n"))) << banner.toStdString();
}

// A relative directory is never looked for from the engine's current
// directory, where anybody may have planted a library: neither the
// directory a name key declares nor one a directory key names.
TEST_F(ManagedExtensionsTest, RelativeDirectoriesAreRefused)
{
    const QString work = dir.file(QStringLiteral("work"));
    // The libraries are planted exactly where a lookup from the current directory would end, for
    // example work/ext/alpha/php-8.2.x/planted.so. Without them the test would pass merely because
    // nothing was there to load.
    for (const char* planted : {"Planted", "ext/alpha"}) {
        const QString versionDir = work + QLatin1Char('/') + QLatin1String(planted) + QStringLiteral("/php-8.2.x");
        QDir().mkpath(versionDir);
        ASSERT_TRUE(QFile::copy(QStringLiteral(VEM_FIXTURE_ALPHA), versionDir + QStringLiteral("/planted.so")));
    }
    // Three ways to give a relative directory: a name key whose value is taken as a directory, a
    // directory key, and a plain key with a leading "./". The last two lead to the same planted
    // library.
    const QString ini = writeIni(iniHead() + "vexo_extension_manager.name.planted=Planted\n"
                                                  "vexo_extension_manager.dir.reldir=ext/alpha\n"
                                                  "vexo_extension_manager.relalt=./ext/alpha\n");
    // PHP is started with work as its current directory; this is what would make the planted paths
    // resolve.
    const QJsonObject report = runScript(ini, QString(), work);
    // Two checks are needed: the engine's list shows what stayed loaded at the end, while the
    // start line would also reveal a library that was started and then removed again.
    EXPECT_FALSE(engineExtensions(report).contains(QStringLiteral("Alpha"))) << last.err.toStdString();
    EXPECT_FALSE(last.err.contains("fixture Alpha started")) << last.err.toStdString();

    const struct
    {
        const char* id;
        const char* key;
        const char* value;
    } cases[] = {
        {"name.planted", "vexo_extension_manager.name.planted", "Planted"},
        {"reldir", "vexo_extension_manager.dir.reldir", "ext/alpha"},
        {"relalt", "vexo_extension_manager.relalt", "./ext/alpha"},
    };
    for (const auto& c : cases) {
        // The message repeats the key and the value as written in php.ini, not a resolved path, so
        // that the faulty line can be found by searching for it.
        const QString expected = QStringLiteral("Will not load extension '%1': key '%2' names the directory '%3', "
                                                "which is not an absolute path")
                                     .arg(QLatin1String(c.id), QLatin1String(c.key), QLatin1String(c.value));
        const QJsonObject r = record(report, QString::fromLatin1(c.id));
        EXPECT_FALSE(r.value(QStringLiteral("is_loaded")).toBool()) << c.id;
        EXPECT_EQ(r.value(QStringLiteral("loaded_error_message")).toString().toStdString(), expected.toStdString());
        EXPECT_TRUE(logLine(expected).contains("WARNING] [ManagedExtensionLoader.cpp:")) << vemLog().toStdString();
    }
}

// The load order: from the load order file when it can be read, else the
// order of declaration; with the engine's opcode cache after the manager no
// extension starts twice, and each hears once that the manager is done.
TEST_F(ManagedExtensionsTest, LoadOrderAndOneStartEach)
{
    const char* opcache = "/usr/lib/php/20220829/opcache.so";
    // A missing opcode cache is an error in CI, where skipping would silently drop the coverage,
    // but only a skip on a developer's machine.
    if (::access(opcache, R_OK) != 0) {
        if (vexoRunningInCi())
            FAIL() << opcache << " is missing: the test scripts must install it";
        GTEST_SKIP() << opcache << " is not installed (scripts/install-deps.sh test installs it)";
    }
    const QString alpha = install(QStringLiteral("a"), VEM_FIXTURE_ALPHA, QStringLiteral("a.so"));
    const QString beta = install(QStringLiteral("b"), VEM_FIXTURE_BETA, QStringLiteral("b.so"));
    const QString gamma = install(QStringLiteral("c"), VEM_FIXTURE_GAMMA, QStringLiteral("c.so"));
    QDir().mkpath(dir.file(QStringLiteral("conf/order-dir")));
    // Parsed, the file gives c, x, a: blanks around an id are trimmed and lines starting with # or
    // ; are comments. No extension is declared as x, so it is passed over, and b, which is not
    // listed, comes after the listed ones. The result is c, a, b, that is Gamma, Alpha, Beta.
    writeFile(dir.file(QStringLiteral("conf/order.txt")), "  c \n# a comment\n; another\nx\na\n");

    // The second row repeats the first with the opcode cache added, so the two must give the same
    // order. The last names a directory as the order file: the manager logs the problem and falls
    // back to the order of declaration, a, b, c.
    const struct
    {
        const char* orderFile;
        bool opcache;
        const char* started; // names in start order
        const char* logged;
    } cases[] = {
        {"order.txt", false, "Gamma,Alpha,Beta", nullptr},
        {"order.txt", true, "Gamma,Alpha,Beta", nullptr},
        {"order-dir", true, "Alpha,Beta,Gamma", "the load order file is neither regular file nor symlink"},
    };
    for (const auto& c : cases) {
        QFile::remove(dir.file(QStringLiteral("logs/vem.log")));
        const QString ini = writeIni(
            iniHead() + (c.opcache ? QByteArray("zend_extension=") + opcache + "\n" : QByteArray())
                     + "vexo.conf_dir=" + dir.file(QStringLiteral("conf")).toLocal8Bit() + "\n"
                     + "vexo_extension_manager.load_order_file=" + c.orderFile + "\n"
                     + "vexo_extension_manager.a=" + alpha.toLocal8Bit() + "\n"
                     + "vexo_extension_manager.b=" + beta.toLocal8Bit() + "\n"
                     + "vexo_extension_manager.c=" + gamma.toLocal8Bit() + "\n");
        const QJsonObject report = runScript(ini);
        const QStringList expected = QString::fromLatin1(c.started).split(QLatin1Char(','));

        QStringList started;
        for (const QString& line : vexotest::lines(last.err)) {
            // From "fixture Gamma started" the second blank-separated field, Gamma, is taken.
            // Repeats are kept, so an extension started twice would show up twice in the joined
            // list and fail the comparison.
            if (line.startsWith(QStringLiteral("fixture ")) && line.endsWith(QStringLiteral(" started")))
                started << line.section(QLatin1Char(' '), 1, 1);
        }
        EXPECT_EQ(started.join(QLatin1Char(',')).toStdString(), c.started) << c.orderFile << (c.opcache ? " with opcache" : "") << ": "
                                     << last.err.toStdString();
        for (const QString& name : expected) {
            // The fixtures print the number of each message they receive and whether it came with
            // an argument. Exactly one message 256 with a null argument is expected for each
            // extension, whether or not the opcode cache is loaded.
            EXPECT_EQ(last.err.count(("fixture " + name + " message 256 null\n").toUtf8()), 1)
                << name.toStdString() << ": " << last.err.toStdString();
        }
        EXPECT_FALSE(last.err.contains(" message 256 with argument")) << last.err.toStdString();

        // The records must come out in the load order too, not in the order of declaration.
        QStringList recorded;
        for (const QJsonValue& value : report.value(QStringLiteral("records")).toArray())
            recorded << value.toObject().value(QStringLiteral("extension_name")).toString();
        EXPECT_EQ(recorded.join(QLatin1Char(',')).toStdString(), c.started) << c.orderFile;
        if (c.opcache) {
            // Makes sure that the opcode cache was really loaded; otherwise the row would prove
            // nothing about running beside it.
            EXPECT_TRUE(engineExtensions(report).contains(QStringLiteral("Zend OPcache")));
        }

        QString statusLines;
        for (const QString& name : expected)
            statusLines += QStringLiteral("    - with %1 v").arg(name);
        QString shown;
        for (const QString& line : vexotest::lines(report.value(QStringLiteral("banner")).toString().toUtf8())) {
            // The prefix "    - with " is 11 characters long, so the search for "v" begins at the
            // extension's name. For "    - with Gamma v1.0" it finds position 17 and keeps 18
            // characters, "    - with Gamma v", cutting off the version. This works as long as no
            // fixture name contains a small "v".
            if (line.startsWith(QStringLiteral("    - with ")))
                shown += line.left(line.indexOf(QLatin1Char('v'), 11) + 1);
        }
        EXPECT_EQ(shown.toStdString(), statusLines.toStdString());
        if (c.logged) {
            EXPECT_FALSE(logLine(QString::fromLatin1(c.logged)).isEmpty()) << vemLog().toStdString();
        }
    }
}

// The engine's scan directory is part of its configuration: a module INI
// file there (as Debian's phpenmod links one) declares managed extensions
// and the manager's directives, after php.ini's and in the engine's order.
TEST_F(ManagedExtensionsTest, TheEnginesScanDirectoryDeclaresExtensions)
{
    const QString alpha = install(QStringLiteral("a"), VEM_FIXTURE_ALPHA, QStringLiteral("a.so"));
    const QString beta = install(QStringLiteral("b"), VEM_FIXTURE_BETA, QStringLiteral("b.so"));
    const QString gamma = install(QStringLiteral("c"), VEM_FIXTURE_GAMMA, QStringLiteral("c.so"));
    const QString scanDir = dir.file(QStringLiteral("conf.d"));
    QDir().mkpath(scanDir);
    // The file for Gamma is written first but sorts last, so the expected order can come from the
    // file names and not from the order of creation.
    writeFile(scanDir + QStringLiteral("/30-gamma.ini"), "vexo_extension_manager.dir.c=" + gamma.toLocal8Bit() + "\n");
    writeFile(scanDir + QStringLiteral("/20-alpha.ini"), "vexo_extension_manager.dir.a=" + alpha.toLocal8Bit() + "\n"
                                                           "vexo_extension_manager.log_verbosity_level=5\n");
    // iniHead() is not used here because it sets the verbosity itself; in this test the level must
    // come from 20-alpha.ini, or the later check on it would prove nothing.
    const QString ini = writeIni(logDirLine() + "extension=" VEM_PROBE "\n"
                                          "vexo_extension_manager.dir.b=" + beta.toLocal8Bit() + "\n");

    const QJsonObject report = runScript(ini, scanDir);
    QStringList loaded;
    for (const QJsonValue& value : report.value(QStringLiteral("records")).toArray()) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("is_loaded")).toBool())
            loaded << entry.value(QStringLiteral("extension_name")).toString();
    }
    // php.ini is read before the scan directory, so its Beta comes first; then 20-alpha.ini and
    // 30-gamma.ini follow in name order.
    EXPECT_EQ(loaded.join(QLatin1Char(',')).toStdString(), "Beta,Alpha,Gamma") << last.err.toStdString();
    // The verbosity from the scan directory lets the DBG3 lines through.
    EXPECT_FALSE(logLine(QStringLiteral("found with value")).isEmpty()) << vemLog().toStdString();

    // Without the scan directory, only php.ini's declaration is known.
    const QJsonObject alone = runScript(ini);
    // The same php.ini is run again with -n, so the files in conf.d are not read. The one record
    // left is that of b, which shows that a and c came from the scan directory.
    EXPECT_EQ(alone.value(QStringLiteral("records")).toArray().size(), 1) << last.out.toStdString();
}

} // namespace
