// Apache's own configuration check reads the enabler's file the way the
// children will: every file that vexo-enabler-configtest refuses fails
// `apache2 -t` and the start at once, with the checker's message, and every
// file it accepts passes. One staged server; each row puts a file in place
// of its enabler configuration.
#include "veApacheTestServer.h"

#include "vexoTestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <vector>

namespace {

constexpr const char* ApacheProgram = "/usr/sbin/apache2";
constexpr const char* PhpCgiProgram = "/usr/bin/php-cgi8.2";
constexpr const char* Refusal = "Vexo Enabler cannot load because of a problem in its configuration file: ";

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QByteArray& path, const QByteArray& text)
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

QByteArray fixture(const char* name)
{
    return readFile(QDir(QStringLiteral(VE_CONFIG_FIXTURES)).filePath(QString::fromUtf8(name)));
}

// What the checker says of `path`: its exit code and its last line.
std::pair<int, QByteArray> runChecker(const QByteArray& path)
{
    QProcess checker;
    checker.start(QStringLiteral(VE_CONFIGTEST_TOOL), {QFile::decodeName(path)});
    if (!checker.waitForFinished(60000) || checker.exitStatus() != QProcess::NormalExit)
        return {-1, QByteArray()};
    const QByteArray out = checker.readAllStandardOutput() + checker.readAllStandardError();
    const QList<QByteArray> lines = out.trimmed().split('\n');
    return {checker.exitCode(), lines.last()};
}

// The first line of /etc/passwd, which some rows' entities name: it must
// never be printed.
QByteArray passwdLine()
{
    QFile passwd(QStringLiteral("/etc/passwd"));
    return passwd.open(QIODevice::ReadOnly) ? passwd.readLine().trimmed() : QByteArray();
}

struct Row
{
    const char* name;
    // The configuration's text; null for a path that names no file.
    QByteArray text;
    bool accepted;
    // Besides the checker's message, what the refusal must say.
    QByteArray says;
};

class veApacheConfigCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VEXO_REQUIRE_PROGRAM(ApacheProgram);
        VEXO_REQUIRE_PROGRAM(PhpCgiProgram);
    }
};

TEST_F(veApacheConfigCheckTest, RefusedFilesFailTheCheckAndTheStart)
{
    veApacheTestServer server;
    server.addSiteFile("pid.php", "<?php echo getmypid();\n");
    ASSERT_TRUE(server.stage());
    const QByteArray conf = server.runDirectory() + "/conf";
    const QByteArray xmlPath = conf + "/vexo-enabler.xml";
    const QByteArray sample = readFile(QFile::decodeName(xmlPath));
    ASSERT_FALSE(sample.isEmpty());
    // The external DTDs some rows name, where the rows would find them.
    const QDir fixtures(QStringLiteral(VE_CONFIG_FIXTURES));
    for (const QString& dtd : fixtures.entryList({QStringLiteral("*.dtd")}, QDir::Files))
        ASSERT_TRUE(writeFile(conf + '/' + dtd.toUtf8(), readFile(fixtures.filePath(dtd))));
    const QByteArray secret = passwdLine();
    ASSERT_FALSE(secret.isEmpty());
    const QByteArray doctype = "a DOCTYPE is not allowed: a configuration file may declare no document type and no "
                               "entities (in \"" + xmlPath + "\")";

    const std::vector<Row> rows = {
        {"the staged sample", sample, true, {}},
        {"the shipped file", readFile(QStringLiteral(VEXO_TEST_SOURCE_DIR "/deploy/vexo-enabler.xml")), true, {}},
        {"every setting", fixture("full.xml"), true, {}},
        {"ten levels of entities", fixture("doctype-billion-laughs.xml"), false, doctype},
        {"/etc/passwd through an error message", fixture("doctype-passwd-in-error-message.xml"), false, doctype},
        {"/etc/passwd through an attribute default", fixture("doctype-passwd-in-attribute-default.xml"), false,
         doctype},
        {"a DOCTYPE alone", fixture("doctype-empty.xml"), false, doctype},
        {"an empty schema location", fixture("schema-location-empty.xml"), false,
         "xsi:noNamespaceSchemaLocation=\"\" was not read: it names no file (in \"" + xmlPath + "\" on line 3)"},
        {"an element the schema does not know", fixture("schema-unknown-element.xml"), false,
         "no declaration found for element 'Processes' (in \"" + xmlPath + "\")"},
        {"time-outs the wrong way round", fixture("timeouts-not-bigger.xml"), false,
         "found CTO=16 RTO=8 (in \"" + xmlPath + "\" on line 5)"},
        {"two pools of one MIME type", fixture("duplicate-mime-type.xml"), false, " on line 6)"},
        {"no default pool", fixture("no-default-pool.xml"), false, "can't get root element DefaultPool"},
        {"PHP_FCGI_MAX_REQUESTS of 0", fixture("max-requests-zero.xml"), false, "found 0 (in"},
        {"a user without a group", fixture("shared-hosting-user-only.xml"), false, "found User=\"web\""},
        {"a path that names no file", QByteArray(), false, "xml file \"" + xmlPath + "\" doesn't exists"},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.text.isNull()) {
            ASSERT_TRUE(QFile::remove(QFile::decodeName(xmlPath)));
        } else {
            ASSERT_TRUE(writeFile(xmlPath, row.text));
        }

        const auto [checkerStatus, checkerSays] = runChecker(xmlPath);
        EXPECT_EQ(checkerStatus, row.accepted ? 0 : 1) << checkerSays.constData();
        QByteArray output;
        const bool passed = server.checkConfiguration(output);
        EXPECT_EQ(passed, row.accepted) << output.constData();
        EXPECT_FALSE(output.contains(secret)) << output.constData();
        if (row.accepted) {
            EXPECT_TRUE(output.contains("Syntax OK")) << output.constData();
            continue;
        }
        EXPECT_TRUE(output.contains(Refusal + checkerSays)) << output.constData();
        EXPECT_TRUE(output.contains(row.says)) << output.constData();

        // A start stops just as early, with the same message, rather than
        // leaving children that answer 500.
        QFile::remove(QFile::decodeName(server.runDirectory() + "/logs/apache.out"));
        const ::testing::AssertionResult started = server.start();
        EXPECT_FALSE(started);
        if (started) {
            ASSERT_TRUE(server.stop());
        }
        const QByteArray startOutput = started.message();
        EXPECT_TRUE(startOutput.contains(Refusal + checkerSays)) << startOutput.constData();
        EXPECT_FALSE(startOutput.contains(secret)) << startOutput.constData();
        EXPECT_TRUE(server.phpProcesses().isEmpty());
    }

    // The file the checks read is the one the children serve with.
    ASSERT_TRUE(writeFile(xmlPath, sample));
    ASSERT_TRUE(server.start());
    const veHttpResponse script = server.get("/pid.php");
    EXPECT_EQ(script.status, 200) << script.error.constData() << script.body.left(300).constData();
    ASSERT_TRUE(server.stop());
}

} // namespace
