// The utilities extension inside real PHP 8.2 programs: php-cgi serving
// FastCGI on a listening socket, as the enabler runs it, with the extension
// manager managing the utilities extension and fixture engine extensions.
#include "UtilsPhpTestFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace utilstest;

// The info functions' arrays: one per managed extension, in load order,
// keyed by id, each with the same keys in the same order and types.
TEST_F(UtilsInPhpCgiTest, InfoFunctionsDescribeTheManagedExtensions)
{
    const QString alphaBase = install(QStringLiteral("alpha"), VEM_FIXTURE_ALPHA, QStringLiteral("alpha.so"));
    const QString betaBase = install(QStringLiteral("beta"), VEM_FIXTURE_BETA, QStringLiteral("beta.so"));
    // The missing directory stands between two good ones on purpose: a failed load must keep its
    // place and must not stop the entry after it. The expected orders are therefore utils 0, alpha
    // 1, missing 2 and beta 3, with utils first although these lines do not name it.
    const QString ini = writeIni("vexo_extension_manager.alpha=" + alphaBase.toLocal8Bit() + "\n"
                                 "vexo_extension_manager.missing=" + dir.file(QStringLiteral("nowhere")).toLocal8Bit() + "\n"
                                 "vexo_extension_manager.beta=" + betaBase.toLocal8Bit() + "\n");
    // Everything is gathered into one JSON object, so nothing else may reach the answer's body;
    // that is why phpinfo() is caught in an output buffer, with its HTML tags stripped before the
    // match. array_values() drops the ids so that the shapes encode as a JSON list, and === on
    // arrays compares key order and value types as well as contents.
    const QString page = script("info.php", R"(<?php
function shape($a) { return array_map(fn($k) => $k . ':' . gettype($a[$k]), array_keys($a)); }
$all = vem_get_extensions_info('ignored', 'too');
$report = ['ids' => array_keys($all), 'shapes' => array_map('shape', array_values($all)), 'all' => $all,
           'byId' => vem_get_extension_info_by_id('alpha') === $all['alpha'],
           'byName' => vem_get_extension_info_by_name('Beta') === $all['beta'],
           'unknownId' => vem_get_extension_info_by_id('nope'),
           'unknownName' => vem_get_extension_info_by_name('Missing'),
           'intId' => vem_get_extension_info_by_id(7),
           'changed' => vexo_is_configuration_changed()];
try { vem_get_extension_info_by_id([]); } catch (TypeError $e) { $report['arrayId'] = $e->getMessage(); }
ob_start(); phpinfo(INFO_MODULES); $report['info'] = (bool)preg_match('/VexoUtils\s*(=>)?\s*Running/', strip_tags(ob_get_clean()));
echo json_encode($report);
)");
    FastCgiTestProcess php(QString::fromLatin1(phpCgi), ini, dir.path());
    ASSERT_TRUE(php.started());
    const FastCgiTestProcess::Response response = php.run(page);
    ASSERT_TRUE(response.ended) << response.out.toStdString() << php.standardError().toStdString();
    QJsonParseError error;
    const QJsonObject report = QJsonDocument::fromJson(body(response), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << response.out.toStdString();

    // QJsonObject does not keep the order in which keys were inserted, so load order can't be read
    // from "all"; the separate list of ids carries it.
    EXPECT_EQ(report.value(QStringLiteral("ids")).toVariant().toStringList(),
              (QStringList{QStringLiteral("utils"), QStringLiteral("alpha"), QStringLiteral("missing"),
                           QStringLiteral("beta")}));
    // Each item is a key joined to what gettype() calls its value, hence "integer" and "boolean"
    // rather than int and bool. The entry that failed to load is held to the same shape, so its
    // unset texts must be empty strings and not null.
    const QStringList shape = {
        QStringLiteral("extension_id:string"),  QStringLiteral("expected_name:string"),
        QStringLiteral("extension_name:string"), QStringLiteral("version:string"),
        QStringLiteral("copyright:string"),     QStringLiteral("author:string"),
        QStringLiteral("order:integer"),        QStringLiteral("full_path:string"),
        QStringLiteral("is_loaded:boolean"),    QStringLiteral("is_enabled:boolean"),
        QStringLiteral("loaded_error_message:string"), QStringLiteral("enabled_error_message:string")};
    for (const QJsonValue& s : report.value(QStringLiteral("shapes")).toArray())
        EXPECT_EQ(s.toVariant().toStringList(), shape);

    const QJsonObject all = report.value(QStringLiteral("all")).toObject();
    const QJsonObject alpha = all.value(QStringLiteral("alpha")).toObject();
    EXPECT_EQ(alpha.value(QStringLiteral("extension_name")).toString(), QStringLiteral("Alpha"));
    // The ini line for alpha gives just a directory, so no name was expected, and this marker is
    // reported instead of an empty string.
    EXPECT_EQ(alpha.value(QStringLiteral("expected_name")).toString(), QStringLiteral("[NOT SPECIFIED]"));
    EXPECT_EQ(alpha.value(QStringLiteral("version")).toString(), QStringLiteral("1.0"));
    EXPECT_EQ(alpha.value(QStringLiteral("author")).toString(), QStringLiteral("Fixture Author"));
    EXPECT_EQ(alpha.value(QStringLiteral("copyright")).toString(), QStringLiteral("Copyright (c) Fixture"));
    EXPECT_EQ(alpha.value(QStringLiteral("order")).toInt(), 1);
    // The ini names the base directory alone; the php-8.2.x part shows that the manager picked the
    // library by the version of the running PHP.
    EXPECT_EQ(alpha.value(QStringLiteral("full_path")).toString(), alphaBase + QStringLiteral("/php-8.2.x/alpha.so"));
    EXPECT_TRUE(alpha.value(QStringLiteral("is_loaded")).toBool());
    EXPECT_TRUE(alpha.value(QStringLiteral("is_enabled")).toBool());
    const QJsonObject utils = all.value(QStringLiteral("utils")).toObject();
    EXPECT_EQ(utils.value(QStringLiteral("extension_name")).toString(), QStringLiteral("Vexo Utils"));
    EXPECT_EQ(utils.value(QStringLiteral("version")).toString(), QStringLiteral("1.0"));
    EXPECT_EQ(utils.value(QStringLiteral("order")).toInt(), 0);
    const QJsonObject missing = all.value(QStringLiteral("missing")).toObject();
    EXPECT_FALSE(missing.value(QStringLiteral("is_loaded")).toBool());
    // toString() also gives an empty string for an absent key; the shape check above is what
    // proves that the key is there.
    EXPECT_EQ(missing.value(QStringLiteral("extension_name")).toString(), QString());
    EXPECT_TRUE(missing.value(QStringLiteral("loaded_error_message")).toString().contains(QStringLiteral("the dir does not exist")));
    EXPECT_EQ(all.value(QStringLiteral("beta")).toObject().value(QStringLiteral("order")).toInt(), 3);

    EXPECT_TRUE(report.value(QStringLiteral("byId")).toBool());
    EXPECT_TRUE(report.value(QStringLiteral("byName")).toBool());
    // The comparison needs a real boolean false: null or an absent key would differ from it. The
    // integer 7 is no type error, because a script without strict types has it converted to "7",
    // which is then simply an unknown id; the array below can't be converted and throws. "Missing"
    // finds nothing since that entry never got an extension name.
    for (const char* key : {"unknownId", "unknownName", "intId", "changed"})
        EXPECT_EQ(report.value(QLatin1String(key)), QJsonValue(false)) << key;
    EXPECT_EQ(report.value(QStringLiteral("arrayId")).toString(),
              QStringLiteral("vem_get_extension_info_by_id(): Argument #1 ($id) must be of type string, array given"));
    EXPECT_TRUE(report.value(QStringLiteral("info")).toBool());
    // The call with two superfluous arguments must not draw a warning either, so the whole answer
    // is searched.
    EXPECT_FALSE(response.out.contains("Warning")) << response.out.toStdString();
}

// The restart permission follows the server software: an IIS server needs
// the restart account, which no Unix thread acts for; under Apache it is
// granted, and the restart of this lone process then runs to its end.
TEST_F(UtilsInPhpCgiTest, RestartPermissionFollowsTheServerSoftware)
{
    const QString ini = writeIni({});
    const QString page = script("restart.php", "<?php var_export(vexo_restart_php());\n");
    FastCgiTestProcess php(QString::fromLatin1(phpCgi), ini, dir.path());
    ASSERT_TRUE(php.started());

    // One process serves these cases in turn, so their order matters: the refusals leave it
    // running, while the granted restart under Apache ends it. That case has to stay last.
    const struct
    {
        const char* software; // null: no SERVER_SOFTWARE parameter
        const char* shown;    // in the answer besides the notice
        const char* logged;   // the line the attempt leaves in utils.log
        const char* result;
    } cases[] = {
        {"Microsoft-IIS/10.0", nullptr, "Restart permissions check error: the calling thread acts for no user account",
         "false"},
        {"microsoft-iis/8.5", nullptr, "Restart permissions check error: the calling thread acts for no user account",
         "false"},
        {nullptr, "Cannot restart PHP: Unable to resolve the server software.", nullptr, "false"},
        {"Apache/2.4.57 (Debian)", nullptr, "Shutdown manager is reseting the shutdown in progress event", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.software ? c.software : "no server software");
        // The log file grows across the cases. Its size before the request lets mid() below return
        // just what this request added, so a line left by an earlier case can't satisfy or spoil a
        // check.
        const qsizetype logged = utilsLog().size();
        FastCgiTestProcess::Params params;
        if (c.software)
            params.append(qMakePair(QByteArray("SERVER_SOFTWARE"), QByteArray(c.software)));
        const FastCgiTestProcess::Response response = php.run(page, params);
        ASSERT_TRUE(response.ended) << php.standardError().toStdString();
        const QByteArray answer = body(response);
        // var_export() writes the result after any notice, so the result is looked for at the end
        // of the body.
        EXPECT_TRUE(answer.endsWith(c.result)) << answer.toStdString();
        // The notice is expected in the refused cases too: it shows that the request arrived, not
        // that a restart was allowed.
        EXPECT_TRUE(answer.contains("Notice: Vexo Utils: user restart request received, restarting"))
            << answer.toStdString();
        if (c.shown) {
            EXPECT_TRUE(answer.contains(c.shown)) << answer.toStdString();
        }
        const QByteArray log = utilsLog().mid(logged);
        EXPECT_TRUE(log.contains("NOTICE] user restart request received, restarting")) << log.toStdString();
        // Both fragments are checked in each case, for absence as well as presence. With IIS the
        // first must be there and the second not, under Apache it is the reverse, and without
        // server software neither may appear. The spelling "reseting" must stay as the log has it.
        for (const char* line : {"Restart permissions check error", "Shutdown manager is reseting"}) {
            const bool expected = c.logged && QByteArray(c.logged).contains(line);
            EXPECT_EQ(log.contains(line), expected) << line << "\n" << log.toStdString();
        }
    }
    // The restarting process ends through its host once its answer is out.
    const int status = php.wait(10000);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first. A status of -1
    // fails here too, since its low seven bits are not zero.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The administration page of the demo site answers loopback clients only,
// whatever they ask for.
TEST_F(UtilsInPhpCgiTest, AdministrationPageRefusesOtherClients)
{
    const QString ini = writeIni({});
    FastCgiTestProcess php(QString::fromLatin1(phpCgi), ini, dir.path());
    ASSERT_TRUE(php.started());
    const QString page = QStringLiteral(VEXO_TEST_SOURCE_DIR "/deploy/site/admin.php");
    // The second address is the first client's in its IPv4-mapped IPv6 form, and the empty one is
    // a client whose address is unknown; neither may pass for loopback.
    for (const char* address : {"192.0.2.7", "::ffff:192.0.2.7", "2001:db8::1", ""}) {
        SCOPED_TRACE(address);
        const FastCgiTestProcess::Response response =
            php.run(page, {qMakePair(QByteArray("REMOTE_ADDR"), QByteArray(address))});
        ASSERT_TRUE(response.ended);
        // PHP's CGI output puts the status ahead of the other headers, and the exact comparison of
        // the body shows that no part of the page leaks out with the refusal.
        EXPECT_TRUE(response.out.startsWith("Status: 403")) << response.out.toStdString();
        EXPECT_EQ(body(response), "The administration page answers loopback clients only.\n");
    }
    // Without this request a page that refused everyone would pass. It goes to the same process,
    // so earlier refusals must not linger.
    const FastCgiTestProcess::Response local =
        php.run(page, {qMakePair(QByteArray("REMOTE_ADDR"), QByteArray("127.0.0.1"))});
    EXPECT_TRUE(body(local).contains("<h1>Vexo Server administration</h1>")) << local.out.toStdString();
}

// With crash dumps on, a crash leaves a minidump that lldb opens and a line
// on standard error; with breaks alone nothing is written. The process
// still dies of its signal.
TEST_F(UtilsInPhpCgiTest, ACrashLeavesAMinidumpThatLldbOpens)
{
    VEXO_REQUIRE_PROGRAM("/usr/bin/lldb");
    const char* ffi = "/usr/lib/php/20220829/ffi.so";
    if (::access(ffi, R_OK) != 0) {
        // In CI a missing library fails the test instead of skipping it, so the crash path can't
        // go untested there unnoticed.
        if (vexoRunningInCi())
            FAIL() << ffi << " is missing: the test scripts must install it";
        GTEST_SKIP() << ffi << " is not installed";
    }
    // FFI calls libc's strlen directly with a null pointer, so the fault is a genuine SIGSEGV in
    // native code and not a PHP error that the engine could report.
    const QString page = script("crash.php", "<?php\n"
                                             "echo 'crashing';\n"
                                             "FFI::cdef('size_t strlen(const char *s);')->strlen(null);\n");
    // The directory's name ends in the effective user id: for user 1000 it is vexo_dump-1000.
    const QString dumpDirectory = dir.file(QStringLiteral("vexo_dump-%1").arg(::geteuid()));
    const struct
    {
        const char* settings;
        bool dump;
    } cases[] = {
        {"vexo_utils.enable_crash_dumps=1\n", true},
        {"vexo_utils.enable_crash_breaks=1\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        // Clears what the previous case left, so that a dump found below belongs to this one.
        QDir(dumpDirectory).removeRecursively();
        // ffi.enable=1 is needed because FFI is by default limited to the command line and
        // preloaded files, and cdef() would throw here instead of crashing.
        const QString ini = writeIni(QByteArray("extension=ffi\nffi.enable=1\n") + c.settings);
        FastCgiTestProcess php(QString::fromLatin1(phpCgi), ini, dir.path());
        ASSERT_TRUE(php.started());
        const FastCgiTestProcess::Response response = php.run(page);
        // The process dies within the request, so the answer never gets its proper end.
        EXPECT_FALSE(response.ended);
        const int status = php.wait(30000);
        ASSERT_TRUE(WIFSIGNALED(status)) << status << php.standardError().toStdString();
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);

        const QString dump = dumpDirectory + QStringLiteral("/p%1.mdmp").arg(php.pid());
        const QByteArray err = php.standardError();
        EXPECT_EQ(QFile::exists(dump), c.dump);
        if (!c.dump) {
            EXPECT_FALSE(err.contains("has exited unexpectedly")) << err.toStdString();
            continue;
        }
        // The multiline option lets ^ and $ match at each line, so other output on standard error
        // does no harm. The path is escaped because its dots would match any character, and it is
        // inserted after the pid so that a percent sign in it can't be taken for a placeholder.
        const QRegularExpression line(
            QStringLiteral("^\\[Vexo Utils \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\] Process %1 has exited "
                           "unexpectedly\\. Minidump is at %2\\.\\r?$")
                .arg(php.pid())
                .arg(QRegularExpression::escape(dump)),
            QRegularExpression::MultilineOption);
        EXPECT_TRUE(line.match(QString::fromLocal8Bit(err)).hasMatch()) << err.toStdString();
        // A dump holds memory of the process, which may include request data, so group and others
        // must not be able to read it.
        EXPECT_EQ(QFile(dump).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);

        QProcess lldb;
        // readAll() reads standard output; with the channels merged, lldb's own error messages
        // show up in a failure's text as well.
        lldb.setProcessChannelMode(QProcess::MergedChannels);
        // With no input to read, lldb can't sit waiting at a prompt.
        lldb.setStandardInputFile(QProcess::nullDevice());
        // Batch mode loads the dump as a core file, with php-cgi as the program it came from, runs
        // bt and quits.
        lldb.start(QStringLiteral("/usr/bin/lldb"),
                   {QStringLiteral("-b"), QStringLiteral("-c"), dump, QString::fromLatin1(phpCgi), QStringLiteral("-o"),
                    QStringLiteral("bt")});
        ASSERT_TRUE(lldb.waitForFinished(120000)) << "lldb did not finish";
        const QString out = QString::fromLocal8Bit(lldb.readAll());
        EXPECT_TRUE(out.contains(QStringLiteral("signal SIGSEGV"))) << out.toStdString();
        // The crashing thread's stack, from libc's strlen through libffi.
        for (const char* frame : {"`__strlen", "`ffi_call", "php-cgi8.2`execute_ex"})
            EXPECT_TRUE(out.contains(QLatin1String(frame))) << frame << "\n" << out.toStdString();
    }
}

// Loaded by the engine itself, without the manager, the module logs why
// and stays inert instead of ending the PHP process.
TEST_F(UtilsInPhpCgiTest, WithoutTheManagerTheModuleIsInert)
{
    // -n keeps PHP from reading any php.ini, so nothing loads the manager, and the library is
    // given to the engine directly. Errors are sent to standard output because the checks read
    // them there, among the script's own output.
    const phptest::PhpRun run = phptest::runPhp(dir, phpCli,
        {QStringLiteral("-n"), QStringLiteral("-d"), QStringLiteral("zend_extension=" VEXOUTILS_LIBRARY),
         QStringLiteral("-d"), QStringLiteral("vexo.log_dir=") + dir.file(QStringLiteral("logs")),
         QStringLiteral("-d"), QStringLiteral("display_errors=stdout"), QStringLiteral("-r"),
         QStringLiteral("var_dump(extension_loaded('Vexo Utils'), vexo_is_configuration_changed()); "
                        "vem_get_extensions_info(); echo 'not reached';")});
    ASSERT_NE(run.status, -1) << "php did not finish";
    const QByteArray out = run.out;
    // The warning has to come first, as it is raised while the engine starts and before the script
    // prints anything.
    EXPECT_TRUE(out.startsWith("\nWarning: VexoUtils: Vexo Extension Manager not loaded in")) << out.toStdString();
    // The extension counts as loaded, and the configuration query still answers false; asking for
    // the managed extensions is what ends the script with a fatal error, so the final echo must
    // not appear.
    EXPECT_TRUE(out.contains("bool(true)\nbool(false)\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("Fatal error: VexoUtils: Vexo Extension Manager not loaded")) << out.toStdString();
    EXPECT_FALSE(out.contains("not reached"));
    EXPECT_TRUE(utilsLog().contains("ERROR] VexoUtils can't be loaded without Vexo Extension Manager"))
        << utilsLog().toStdString();
}

} // namespace
