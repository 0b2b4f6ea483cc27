/*
 * Tests the configuration reader against fixture files copied beside the deployed schema in a
 * temporary directory. Each entry of the fixture table goes through three tests: the reader in
 * this process, the checker tool as a separate process, and xmllint as a second opinion on the
 * schema. Further tests cover defaults, warnings, file errors, the shipped sample, network access
 * and readers on several threads. The logger service is shared by the whole process, so the base
 * fixture sets it to marker values before each test and back to its defaults afterwards.
 */
#include "veAsyncSettings.h"
#include "veConfig.h"
#include "veLogger.h"
#include "veLoggerService.h"
#include "veProcessEnv.h"
#include "veProcessPoolDescriptor.h"
#include "veXMLConfigParser.h"
#include "vexoTestPrint.h"
#include "vexoTestSupport.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char SchemaName[] = "VexoEnablerConfiguration.xsd";

// Where the tests read their documents: the fixtures and the schema copied
// side by side, as a deployed configuration names its schema.
class FixtureDir
{
public:
    // The directory is made on first use and shared by all tests of the process; QTemporaryDir
    // removes it when the static object is destroyed at exit. An empty path means that it could
    // not be made, which SetUp() turns into a failure.
    static const QString& path()
    {
        static FixtureDir dir;
        return dir.m_path;
    }

private:
    FixtureDir()
    {
        // Leaves m_path empty, the sign of failure that path() passes on.
        if (!m_dir.isValid())
            return;
        const QDir source(QStringLiteral(VE_CONFIG_FIXTURES));
        for (const QString& name : source.entryList({QStringLiteral("*.xml"), QStringLiteral("*.dtd")}, QDir::Files))
            QFile::copy(source.filePath(name), m_dir.filePath(name));
        // The schema comes from the deployment directory and not from the fixtures, so the tests
        // validate against the very file that is shipped.
        QFile::copy(QDir(QStringLiteral(VE_DEPLOY_DIR)).filePath(SchemaName), m_dir.filePath(SchemaName));
        m_path = m_dir.path();
    }

    QTemporaryDir m_dir;
    QString m_path;
};

// The absolute path serves twice: as the argument of the reader and inside the expected messages,
// where the reader prints the same absolute path.
QByteArray fixture(const char* name)
{
    return QDir(FixtureDir::path()).filePath(QString::fromUtf8(name)).toUtf8();
}

// Truncates, so a shorter document written over a longer one leaves no tail behind; the tests
// rewrite the same file in their loops. The file is flushed and closed when the function returns,
// so a tool started next sees all of it.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

struct ToolResult
{
    // Stays -1 when the tool did not start, ran out of time or crashed, which no normal exit
    // gives.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the program without a shell, so paths need no quoting, and collects both output streams
// separately.
ToolResult runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    ToolResult result;
    // Waits at most 60 seconds. A process still running after that is killed by the destructor of
    // QProcess, and the result keeps its -1 and empty outputs.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// xmllint as the test scripts install it; a missing one skips the test,
// or fails it under CI.
QString xmllintPath()
{
    const QString found = QStandardPaths::findExecutable(QStringLiteral("xmllint"));
    return found.isEmpty() ? QStringLiteral("/usr/bin/xmllint") : found;
}

// Each test starts from a logger state no fixture sets, so a test can see
// whether the reader touched it, and leaves the defaults behind.
class ConfigTestBase : public ::testing::Test
{
public:
    // A valid level that differs from what the fixtures set, such as 0 and 3, so an unwanted
    // change of the logger shows up.
    static constexpr int MarkerVerbosity = 1;
    // Not a multiple of 1024, so no whole number of KiB from a file can produce it.
    static constexpr qint64 MarkerMaxSize = 12345;

protected:

    // An ASSERT that fails here keeps the test body from running, so no test works with an empty
    // fixture path.
    void SetUp() override
    {
        ASSERT_FALSE(FixtureDir::path().isEmpty()) << "no temporary directory for the fixtures";
        veLoggerService::instance().setVerbosity(MarkerVerbosity);
        veLoggerService::instance().setMaxFileSize(MarkerMaxSize);
    }
    // Runs after a failed test body too, so the markers do not leak into other tests of this
    // process.
    void TearDown() override
    {
        veLoggerService::instance().setVerbosity(veLoggerService::DefaultVerbosity);
        veLoggerService::instance().setMaxFileSize(veLogger::DefaultMaxFileSize);
    }
};

// One fixture file and what reading it must give.
struct FixtureCase
{
    // The name within the fixture directory. It also becomes the test's name, so it has to end in
    // a four-character suffix such as ".xml".
    const char* file;
    // The exact error text, without the place the reader appends; null when
    // the file is accepted.
    const char* error;
    // The line the reader names after the file; 0 when the text holds the
    // line itself (Xerces' messages).
    int line;
    // What xmllint must say about the file, independent of `error`: a negative start count fits
    // the schema and is refused by the reader alone, so it has an error and false here.
    bool schemaRejects;
    // Further checks; `config` is null when the file is refused.
    std::function<void(const veConfig* config)> check;
    // Text the reader must log while it reads.
    const char* logged = nullptr;
};

// Found by GoogleTest through the namespace of the type; failure messages then show the file name
// instead of the bytes of the struct.
void PrintTo(const FixtureCase& c, std::ostream* os)
{
    *os << c.file;
}

// The whole text of a refusal: the message, then the file and the line.
QByteArray refusal(const FixtureCase& c)
{
    QByteArray where = " (in \"" + fixture(c.file) + "\"";
    if (c.line > 0)
        where += " on line " + QByteArray::number(c.line);
    return c.error + where + ")";
}

// The first line of /etc/passwd, which the external entities of the
// fixtures name: it must never be printed.
QByteArray passwdLine()
{
    // Empty when the file cannot be read. The caller asserts that it is not, so the search for it
    // cannot go through without a real text to look for.
    QFile passwd(QStringLiteral("/etc/passwd"));
    return passwd.open(QIODevice::ReadOnly) ? passwd.readLine().trimmed() : QByteArray();
}

int verbosity()
{
    return veLoggerService::instance().verbosity();
}

qint64 maxFileSize()
{
    return veLoggerService::instance().maxFileSize();
}


// Gives "name=value" pairs in list order, with "EMPTY=" for an empty value. A missing list and an
// empty one both give no pairs, so tests that care about the difference look at environment()
// itself.
QList<QByteArray> environmentOf(const veProcessPoolDescriptor& pool)
{
    QList<QByteArray> pairs;
    if (const veProcessEnv* env = pool.environment()) {
        for (const veProcessEnvVariable& v : env->variables())
            pairs.append(v.name + "=" + v.value);
    }
    return pairs;
}

// Fields in order: file, error text, line, whether xmllint rejects it, further checks, text to be
// logged. The checks run in InProcess after parsing and get null for a refused file, so such
// entries may look at the logger but not at the configuration.
const FixtureCase Cases[] = {
    {"minimal.xml", nullptr, 0, false,
     [](const veConfig* config) {
         EXPECT_TRUE(config->logFilePath().isEmpty());
         EXPECT_TRUE(config->slowlogFilePath().isEmpty()) << "no log file, no slow log beside it";
         EXPECT_FALSE(config->isAsynchronous());
         EXPECT_FALSE(config->isStatisticsEnabled());
         EXPECT_EQ(config->statisticsSampleInterval(), 10u);
         EXPECT_TRUE(config->poolDescriptors().isEmpty()) << "the default pool is no entry";
         EXPECT_EQ(verbosity(), ConfigTestBase::MarkerVerbosity) << "without Global the logger is left alone";
         EXPECT_EQ(maxFileSize(), ConfigTestBase::MarkerMaxSize);
         EXPECT_EQ(config->maxBodyWithoutLength(), veConfig::DefaultMaxBodyWithoutLength);
     }},
    {"full.xml", nullptr, 0, false,
     [](const veConfig* config) {
         EXPECT_EQ(config->logFilePath(), "logs/enabler.log") << "stored as written";
         EXPECT_EQ(verbosity(), 3) << "\"3x\" reads as 3";
         EXPECT_EQ(maxFileSize(), 16 * 1024) << "\"0x10\" KiB";
         ASSERT_TRUE(config->isAsynchronous());
         EXPECT_EQ(config->asyncSettings()->workerThreadCount(), 10) << "\"010\" is decimal here";
         EXPECT_TRUE(config->isStatisticsEnabled());
         EXPECT_EQ(config->statisticsOutputPath(), "stats/report.txt");
         EXPECT_EQ(config->statisticsSampleInterval(), 30u);
         // An ASSERT returns from this lambda, so the lookups below are not dereferenced when one
         // of the three pools is missing.
         ASSERT_EQ(config->mimeTypes(),
                   (QList<QByteArray>{"application/x-heavy", "text/x-no-env", "text/x-own-env"}));

         const veProcessPoolDescriptor& heavy = *config->poolDescriptor("application/x-heavy");
         EXPECT_EQ(heavy.mimeType(), "application/x-heavy");
         EXPECT_EQ(heavy.commandLine(), "/usr/bin/php-cgi8.2");
         EXPECT_TRUE(heavy.impersonation());
         EXPECT_EQ(heavy.ipcDir(), "/run/vexo");
         EXPECT_EQ(heavy.workingDir(), "/srv/www");
         EXPECT_EQ(heavy.listenQueue(), 32);
         EXPECT_EQ(heavy.startCount(), 3);
         EXPECT_EQ(heavy.extraCount(), 2);
         EXPECT_EQ(heavy.connectionTimeout(), 8);
         EXPECT_EQ(heavy.requestTimeout(), 16);
         EXPECT_EQ(heavy.user(), "web");
         EXPECT_EQ(heavy.group(), "webgroup");
         EXPECT_EQ(heavy.chroot(), "/srv/jail");
         EXPECT_EQ(heavy.processPriority(), 7);
         // Also shows that the request limit accepts a positive value and that a variable with an
         // empty value is kept and not dropped.
         EXPECT_EQ(environmentOf(heavy),
                   (QList<QByteArray>{"PHPRC=/etc/php/8.2/cgi", "PHP_FCGI_MAX_REQUESTS=500", "EMPTY="}));

         const veProcessPoolDescriptor& ownEnv = *config->poolDescriptor("text/x-own-env");
         EXPECT_EQ(ownEnv.commandLine(), "/usr/local/bin/php-cgi");
         EXPECT_FALSE(ownEnv.impersonation()) << "only \"true\" is true";
         EXPECT_EQ(ownEnv.startCount(), 10) << "\"010\" is decimal here";
         EXPECT_EQ(environmentOf(ownEnv), QList<QByteArray>{"APP=two"}) << "its own list replaces the default's";

         const veProcessPoolDescriptor& noEnv = *config->poolDescriptor("text/x-no-env");
         ASSERT_NE(noEnv.environment(), nullptr);
         // Emptied but still present, while a pool whose default has no list at all gives a null
         // environment; server-pool-empty-environment.xml covers that case.
         EXPECT_TRUE(noEnv.environment()->isEmpty()) << "an empty Environment empties the inherited list";
         EXPECT_NE(noEnv.environment(), heavy.environment()) << "pools never share a list";
     }},
    {"global-without-logfile.xml", "error parsing log file settings- can't get root element LogFile", 4, false, {}},
    {"no-default-pool.xml", "error parsing default pool settings- can't get root element DefaultPool", 3, false, {}},
    {"log-settings-kept-on-failure.xml", "error parsing default pool settings- can't get root element DefaultPool", 3,
     false,
     [](const veConfig*) {
         // Both differ from the markers 1 and 12345: readGlobal() had already handed them to the
         // logger when the missing DefaultPool was found, and the refusal does not take them back.
         EXPECT_EQ(verbosity(), 0);
         EXPECT_EQ(maxFileSize(), 1024);
     }},
    {"verbosity-4.xml",
     "error parsing log settings - log level is unknown, please choose a number between 0 and 3 including", 5, false,
     [](const veConfig*) { EXPECT_EQ(verbosity(), ConfigTestBase::MarkerVerbosity); }},
    {"verbosity-negative.xml",
     "error parsing log settings - log level is unknown, please choose a number between 0 and 3 including", 5, false,
     {}},
    {"verbosity-no-digits.xml", nullptr, 0, false, [](const veConfig*) { EXPECT_EQ(verbosity(), 0); }},
    {"maxfilesize-4194304.xml", nullptr, 0, false,
     [](const veConfig*) { EXPECT_EQ(maxFileSize(), 4194304LL * 1024) << "4 GiB, not wrapped to 0"; }},
    {"maxfilesize-zero.xml", nullptr, 0, false,
     [](const veConfig*) { EXPECT_EQ(maxFileSize(), veLogger::DefaultMaxFileSize); },
     "Warning: The maximum log file size maxFileSizeKB=\"0\" is not usable; using the default of 10485760 bytes"},
    {"maxfilesize-overflow.xml", nullptr, 0, false,
     [](const veConfig*) { EXPECT_EQ(maxFileSize(), veLogger::DefaultMaxFileSize); },
     "maxFileSizeKB=\"0x100000000\" is not usable"},
    {"async-without-threads.xml", nullptr, 0, false,
     [](const veConfig* config) { EXPECT_FALSE(config->isAsynchronous()); }},
    {"statistics-empty-enabled.xml", nullptr, 0, false,
     [](const veConfig* config) { EXPECT_FALSE(config->isStatisticsEnabled()); }},
    {"statistics-disabled.xml", nullptr, 0, false,
     [](const veConfig* config) { EXPECT_FALSE(config->isStatisticsEnabled()); }},
    {"body-without-length.xml", nullptr, 0, false,
     [](const veConfig* config) { EXPECT_EQ(config->maxBodyWithoutLength(), 1024u * 1024u) << "\"0x400\" KiB"; }},
    {"body-without-length-zero.xml",
     "error parsing global settings - maxBodyWithoutLengthKB must be 1 to 4294967295 KiB, found \"0\"", 4, false, {}},
    {"statistics-default-interval.xml", nullptr, 0, false,
     [](const veConfig* config) {
         // An output path alone switches statistics on; the interval left out of the file comes
         // from the configuration's default.
         EXPECT_TRUE(config->isStatisticsEnabled());
         EXPECT_EQ(config->statisticsSampleInterval(), veConfig::DefaultStatisticsSampleInterval);
     }},
    {"listenqueue-zero.xml", nullptr, 0, false, {}},
    {"idle-timeout-negative.xml", "error parsing pool settings - idleTimeout must be 0 to 2147483 seconds, found -5", 4,
     false, {}},
    {"idle-timeout-too-long.xml",
     "error parsing pool settings - idleTimeout must be 0 to 2147483 seconds, found 2147484", 4, false, {}},
    {"slowlog.xml", nullptr, 0, false,
     [](const veConfig* config) {
         EXPECT_EQ(config->slowlogFilePath(), "/var/log/vexo/slow.log");
         const veProcessPoolDescriptor& inherits = *config->poolDescriptor("application/x-inherits");
         EXPECT_EQ(inherits.slowlogTimeout(), 5) << "from the default pool";
         // Neither this pool nor the default pool names a file, so the reader fills in the global
         // one after the pool rules have run.
         EXPECT_EQ(inherits.slowlogFile(), "/var/log/vexo/slow.log") << "the global one";
         const veProcessPoolDescriptor& own = *config->poolDescriptor("application/x-own");
         // The text "0" is not empty, so it counts as set and overrides the 5 seconds of the
         // default pool.
         EXPECT_EQ(own.slowlogTimeout(), 0);
         EXPECT_EQ(own.slowlogFile(), "/srv/logs/own-slow.log");
     }},
    {"slowlog-default-path.xml", nullptr, 0, false,
     [](const veConfig* config) {
         EXPECT_EQ(config->slowlogFilePath(), "logs/enabler-slow.log") << "beside the log file";
         const veProcessPoolDescriptor& pool = *config->poolDescriptor("application/x-httpd-php");
         EXPECT_EQ(pool.slowlogTimeout(), 7) << "decimal, blanks around it ignored";
         // The derived path is stored globally before the pools are read, so a pool without a file
         // of its own ends up with it as well.
         EXPECT_EQ(pool.slowlogFile(), "logs/enabler-slow.log");
     }},
    {"slowlog-timeout-fraction.xml",
     "error parsing pool settings - slowlogTimeout must be whole seconds from 0 to 2147483, found \"1.5\"", 4, false,
     {}},
    {"slowlog-timeout-too-long.xml",
     "error parsing pool settings - slowlogTimeout must be whole seconds from 0 to 2147483, found \"2147484\"", 4,
     false, {}},
    {"start-negative.xml", "error parsing process count settings - start must not be negative, found -1", 5, false, {}},
    {"warm-start-invalid.xml", "error parsing pool settings - warmStart must be true or false, found maybe", 4, false, {}},
    {"extra-negative.xml", "error parsing process count settings - extra must not be negative, found -2", 5, false, {}},
    {"timeouts-not-bigger.xml",
     "error parsing timeouts settings - request timeout must be bigger than connection timeout, found CTO=16 RTO=8", 5,
     false, {}},
    {"timeouts-empty.xml",
     "error parsing timeouts settings - request timeout must be bigger than connection timeout, found CTO=0 RTO=0", 5,
     false, {}},
    {"timeouts-request-only.xml", nullptr, 0, false, {}},
    {"timeouts-too-long.xml",
     "error parsing timeouts settings - request timeout must not exceed 2147483 seconds, found 2147484", 5, false, {}},
    {"timeouts-longest.xml", nullptr, 0, false, {}},
    {"max-requests-zero.xml",
     "error parsing \"PHP_FCGI_MAX_REQUESTS\" variable settings - value must be greater than 0, found 0", 5, false, {}},
    {"max-requests-empty.xml",
     "error parsing \"PHP_FCGI_MAX_REQUESTS\" variable settings - value must be greater than 0, found ", 5, false, {}},
    {"max-requests-letters.xml",
     "error parsing \"PHP_FCGI_MAX_REQUESTS\" variable settings - value must be greater than 0, found many", 5, false,
     {}},
    {"max-requests-other-case.xml", nullptr, 0, false, {}},
    {"server-pool-empty-environment.xml", nullptr, 0, false,
     [](const veConfig* config) {
         // Keeps the next check from dereferencing a null pool.
         ASSERT_NE(config->poolDescriptor("text/x-php"), nullptr);
         EXPECT_EQ(config->poolDescriptor("text/x-php")->environment(), nullptr)
             << "no list to empty when the default pool has none";
     }},
    {"duplicate-mime-type.xml",
     "error parsing server pool settings - descriptor with this mime-type \"application/x-httpd-php\" already "
     "declared", 6,
     false, {}},
    {"shared-hosting-user-only.xml", "\"User\" must be used together with \"Group\", found User=\"web\" and Group=\"\"", 5,
     false, {}},
    {"shared-hosting-group-only.xml",
     "\"User\" must be used together with \"Group\", found User=\"\" and Group=\"webgroup\"", 5, false, {}},
    {"shared-hosting-disabled.xml", nullptr, 0, false, {}},
    {"shared-hosting-neither.xml",
     "error parsing shared hosting settings- under SharedHosting should be only Enabled or Disabled", 5, false, {}},
    {"schema-malformed.xml",
     "XML parse error on line 5 column 1 - input ended before all started tags were ended; last tag started is "
     "'DefaultPool'", 0,
     true, {}},
    {"schema-unknown-element.xml", "XML parse error on line 5 column 27 - no declaration found for element 'Processes'", 0,
     true, {}},
    {"schema-unknown-attribute.xml",
     "XML parse error on line 4 column 47 - attribute 'command' is not declared for element 'DefaultPool'", 0, true, {}},
    {"schema-misplaced-element.xml", "XML parse error on line 4 column 32 - no declaration found for element 'LogFile'", 0,
     true, {}},
    {"schema-text-content.xml", "XML parse error on line 4 column 57 - no character data is allowed by content model", 0,
     true, {}},
    {"schema-wrong-root.xml", "XML parse error on line 3 column 101 - no declaration found for element 'DefaultPool'", 0,
     true, {}},
    // No DOCTYPE is read, so nothing it declares is expanded or fetched:
    // not ten levels of entities (which xmllint refuses too), not entities
    // that would print /etc/passwd in a message through an external DTD.
    {"doctype-billion-laughs.xml",
     "XML parse error on line 2 column 36 - a DOCTYPE is not allowed: a configuration file may declare no document type "
     "and no entities",
     0, true, {}},
    {"doctype-passwd-in-error-message.xml",
     "XML parse error on line 2 column 72 - a DOCTYPE is not allowed: a configuration file may declare no document type "
     "and no entities",
     0, false, {}},
    {"doctype-passwd-in-attribute-default.xml",
     "XML parse error on line 2 column 76 - a DOCTYPE is not allowed: a configuration file may declare no document type "
     "and no entities",
     0, false, {}},
    {"doctype-empty.xml",
     "XML parse error on line 2 column 36 - a DOCTYPE is not allowed: a configuration file may declare no document type "
     "and no entities",
     0, false, {}},
    {"entity-undeclared.xml", "XML parse error on line 4 column 34 - entity 'php' not found", 0, true, {}},
    {"schema-location-empty.xml", "xsi:noNamespaceSchemaLocation=\"\" was not read: it names no file", 3, false, {}},
};


// Combines the logger set-up of the base with one FixtureCase per test.
class ConfigFixtureTest : public ConfigTestBase, public ::testing::WithParamInterface<FixtureCase>
{
};

// Compares the whole error text, so a change in wording, file or line fails here. An accepted file
// must also leave no error text behind.
TEST_P(ConfigFixtureTest, InProcess)
{
    const FixtureCase& c = GetParam();
    veXMLConfigParser parser;
    // The logger writes to the standard error stream until it is started.
    ::testing::internal::CaptureStderr();
    const std::unique_ptr<veConfig> config = parser.parse(fixture(c.file));
    // Ends the capture before the first check, so that the failure messages of the checks
    // themselves still reach the terminal.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    if (c.logged) {
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    if (c.error) {
        EXPECT_EQ(config, nullptr);
        EXPECT_EQ(parser.errorText(), refusal(c));
    } else {
        // Stops here on an unexpected refusal, so the checks of an accepted file never see a null
        // configuration.
        ASSERT_NE(config, nullptr) << parser.errorText().constData();
        EXPECT_TRUE(parser.errorText().isEmpty());
    }
    if (c.check)
        c.check(config.get());
}

// Fixes what scripts can rely on: exit code 0 and "Syntax OK" on standard output for an accepted
// file, exit code 1 and the refusal on standard error for the others.
TEST_P(ConfigFixtureTest, ThroughChecker)
{
    const FixtureCase& c = GetParam();
    const ToolResult result = runTool(QStringLiteral(VE_CONFIGTEST_TOOL), {QString::fromUtf8(fixture(c.file))});
    // Tested for both outcomes, before the accepted files leave the test; contains() is enough
    // because other text may surround it.
    if (c.logged) {
        EXPECT_TRUE(result.err.contains(c.logged)) << result.err.constData();
    }
    if (!c.error) {
        EXPECT_EQ(result.exitCode, 0) << result.err.constData();
        EXPECT_EQ(result.out, "Syntax OK\n");
        return;
    }
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.out.isEmpty());
    // The error text is the last thing printed; log warnings may come first.
    EXPECT_TRUE(result.err.endsWith(refusal(c) + '\n')) << result.err.constData();
    // Searched for after every refusal, not just for the fixtures that name /etc/passwd.
    const QByteArray secret = passwdLine();
    ASSERT_FALSE(secret.isEmpty());
    EXPECT_FALSE(result.err.contains(secret)) << result.err.constData();
}

// Guards against the reader and the schema drifting apart: files that break only the reader's own
// rules must still pass xmllint, while those marked schemaRejects must fail there too.
TEST_P(ConfigFixtureTest, SchemaAgreesWithXmllint)
{
    const FixtureCase& c = GetParam();
    const QString xmllint = xmllintPath();
    // Must come before the tool is run; without the program there is nothing to compare with.
    VEXO_REQUIRE_PROGRAM(qPrintable(xmllint));
    const ToolResult result = runTool(
        xmllint, {QStringLiteral("--noout"), QStringLiteral("--nonet"), QStringLiteral("--schema"),
                  QDir(FixtureDir::path()).filePath(SchemaName), QString::fromUtf8(fixture(c.file))});
    // Needed before the next check: the -1 of a tool that did not run is not 0 either and would
    // pass for a rejection.
    ASSERT_GE(result.exitCode, 0) << "xmllint did not run";
    EXPECT_EQ(result.exitCode != 0, c.schemaRejects) << result.err.constData();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ConfigFixtureTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, and they must differ. "verbosity-4.xml" loses its last four
                             // characters and becomes "verbosity_4".
                             std::string name = info.param.file;
                             name = name.substr(0, name.size() - 4);
                             // The cast matters because isalnum() is undefined for negative char
                             // values.
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// Defaults of what a file leaves open, and values that only show through
// a descriptor's getters.
class ConfigReaderTest : public ConfigTestBase
{
};

// First checks a server pool from a file that states little, where most getters show defaults.
// Then reads small fixtures about the default pool, which the configuration does not list, through
// a probe pool that inherits from it.
TEST_F(ConfigReaderTest, DefaultsAndInheritedValues)
{
    veXMLConfigParser parser;
    std::unique_ptr<veConfig> config = parser.parse(fixture("server-pool-empty-environment.xml"));
    ASSERT_NE(config, nullptr) << parser.errorText().constData();
    const veProcessPoolDescriptor* pool = config->poolDescriptor("text/x-php");
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->commandLine(), "/usr/bin/php-cgi8.2");
    EXPECT_TRUE(pool->ipcDir().isEmpty());
    EXPECT_TRUE(pool->workingDir().isEmpty());
    EXPECT_EQ(pool->listenQueue(), 1);
    EXPECT_FALSE(pool->impersonation());
    EXPECT_EQ(pool->startCount(), 1);
    EXPECT_EQ(pool->extraCount(), 0);
    EXPECT_EQ(pool->idleTimeout(), 0);
    EXPECT_TRUE(pool->warmStart());
    EXPECT_EQ(pool->connectionTimeout(), 30);
    EXPECT_EQ(pool->requestTimeout(), 120);
    EXPECT_EQ(pool->processPriority(), 0);
    EXPECT_EQ(config->poolDescriptor("text/x-PHP"), nullptr) << "MIME types match exactly";

    // Each entry pairs a fixture with a check on the inherited values. The files must be
    // acceptable, since the loop asserts a configuration for each one.
    struct Case {
        const char* file;
        std::function<void(const veProcessPoolDescriptor&)> check;
    } cases[] = {
        {"listenqueue-zero.xml", [](const veProcessPoolDescriptor& p) { EXPECT_EQ(p.listenQueue(), 1); }},
        {"idle-timeout.xml", [](const veProcessPoolDescriptor& p) { EXPECT_EQ(p.idleTimeout(), 30); }},
        {"warm-start-off.xml", [](const veProcessPoolDescriptor& p) { EXPECT_FALSE(p.warmStart()); }},
        {"timeouts-request-only.xml",
         [](const veProcessPoolDescriptor& p) {
             EXPECT_EQ(p.connectionTimeout(), 30) << "kept, though larger than the new request time-out";
             EXPECT_EQ(p.requestTimeout(), 20);
         }},
        {"max-requests-other-case.xml",
         [](const veProcessPoolDescriptor& p) {
             // The lower-case name is not the variable the reader limits, so its value 0 is stored
             // as it stands.
             EXPECT_EQ(environmentOf(p), QList<QByteArray>{"php_fcgi_max_requests=0"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The default pool is no entry: read it through a server pool that
        // changes nothing.
        QFile source(QString::fromUtf8(fixture(c.file)));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        QByteArray document = source.readAll();
        // Puts the probe just before the closing tag, so each listed file needs exactly this tag.
        // The probe carries nothing but its MIME type, and so whatever else it shows is inherited
        // or a default.
        document.replace("</VexoEnablerConfiguration>", "<ServerPool mimeType=\"x/probe\"/></VexoEnablerConfiguration>");
        // Written into the fixture directory because the document names its schema relative to
        // itself. Each round overwrites the file of the round before.
        const QString probe = QDir(FixtureDir::path()).filePath(QStringLiteral("probe.xml"));
        ASSERT_TRUE(writeFile(probe, document));
        // Replaces the previous configuration, so `pool` from the first half must not be used from
        // here on.
        config = parser.parse(probe.toUtf8());
        ASSERT_NE(config, nullptr) << parser.errorText().constData();
        c.check(*config->poolDescriptor("x/probe"));
    }
}

// A slow-log time-out that the request time-out cuts short is accepted
// with a warning naming the pool, the values and the line.
TEST_F(ConfigReaderTest, SlowlogTimeoutNotBelowRequestTimeout)
{
    const QByteArray file = fixture("slowlog-timeout-not-below.xml");
    // The comparison is by the whole text, so it also proves that the file's other pool adds no
    // second warning. Equal values, 30 and 30, are enough to warn.
    const QByteArray expected = "warning: slowlogTimeout 30 of the pool \"application/x-quick\" is not below its "
                                "requestTimeout 30: its requests end before any is logged as slow (in \""
                                + file + "\" on line 5)";
    veXMLConfigParser parser;
    ASSERT_NE(parser.parse(file), nullptr) << parser.errorText().constData();
    EXPECT_EQ(parser.warningText(), expected) << "the pool with the longer request time-out is fine";

    const ToolResult tool = runTool(QStringLiteral(VE_CONFIGTEST_TOOL), {QString::fromUtf8(file)});
    // A warning goes to standard error but changes neither the exit code nor "Syntax OK".
    EXPECT_EQ(tool.exitCode, 0);
    EXPECT_EQ(tool.out, "Syntax OK\n");
    EXPECT_EQ(tool.err, expected + "\n");
}

// One reader goes through all steps, accepted and refused in turn, so each step also checks that
// it is not disturbed by what the step before left in the parser.
TEST_F(ConfigReaderTest, MissingFilesAndExplicitSchema)
{
    veXMLConfigParser parser;
    const QByteArray missing = QDir(FixtureDir::path()).filePath(QStringLiteral("absent.xml")).toUtf8();
    EXPECT_EQ(parser.parse(missing), nullptr);
    // No place is appended: the file was never opened, so the reader reports this through fail()
    // and not through refuse().
    EXPECT_EQ(parser.errorText(), "xml file \"" + missing + "\" doesn't exists");

    const ToolResult tool = runTool(QStringLiteral(VE_CONFIGTEST_TOOL), {QString::fromUtf8(missing)});
    EXPECT_EQ(tool.exitCode, 1);
    EXPECT_EQ(tool.err, "xml file \"" + missing + "\" doesn't exists\n");

    EXPECT_EQ(parser.parse(fixture("minimal.xml"), "no/such.xsd"), nullptr);
    // The schema path is quoted as the caller gave it, not in its absolute form.
    EXPECT_EQ(parser.errorText(), "schema file \"no/such.xsd\" doesn't exists");

    // A document that names no schema is refused, unless the caller gives one.
    EXPECT_EQ(parser.parse(fixture("no-schema-named.xml")), nullptr);
    // Validation is always on, so without a schema the root element itself has no declaration. The
    // position is part of Xerces' message, and therefore no line follows the file name.
    EXPECT_EQ(parser.errorText(),
              "XML parse error on line 2 column 27 - no declaration found for element 'VexoEnablerConfiguration' (in \""
                  + fixture("no-schema-named.xml") + "\")");
    const QByteArray schema = QDir(FixtureDir::path()).filePath(SchemaName).toUtf8();
    // The same document passes with the schema handed in, which shows that only the missing schema
    // was at fault.
    EXPECT_NE(parser.parse(fixture("no-schema-named.xml"), schema), nullptr) << parser.errorText().constData();

    // A schema that is named but missing is reported as such.
    const QString misnamed = QDir(FixtureDir::path()).filePath(QStringLiteral("misnamed-schema.xml"));
    ASSERT_TRUE(writeFile(misnamed, "<VexoEnablerConfiguration xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                    "xsi:noNamespaceSchemaLocation=\"Missing.xsd\"><DefaultPool/>"
                                    "</VexoEnablerConfiguration>"));
    EXPECT_EQ(parser.parse(misnamed.toUtf8()), nullptr);
    EXPECT_EQ(parser.errorText(), "xsi:noNamespaceSchemaLocation=\"Missing.xsd\" was not read: there is no file \""
                                      + QDir(FixtureDir::path()).filePath(QStringLiteral("Missing.xsd")).toUtf8()
                                      + "\" (in \"" + misnamed.toUtf8() + "\" on line 1)");
    // A directory exists, so this passes the first test of parse() and has to be caught by the
    // second.
    EXPECT_EQ(parser.parse(FixtureDir::path().toUtf8()), nullptr);
    EXPECT_EQ(parser.errorText(), "xml file \"" + FixtureDir::path().toUtf8() + "\" is a directory");

    EXPECT_NE(parser.parse(fixture("minimal.xml")), nullptr) << parser.errorText().constData();
    EXPECT_TRUE(parser.errorText().isEmpty()) << "nothing of the failed parse remains";
}

// Reads the shipped sample where it lies, beside its schema, so a change to either that breaks the
// pair fails here.
TEST_F(ConfigReaderTest, SampleConfiguration)
{
    const QString sample = QDir(QStringLiteral(VE_DEPLOY_DIR)).filePath(QStringLiteral("vexo-enabler.xml"));
    veXMLConfigParser parser;
    const std::unique_ptr<veConfig> config = parser.parse(sample.toUtf8());
    ASSERT_NE(config, nullptr) << parser.errorText().constData();
    EXPECT_FALSE(config->logFilePath().isEmpty());
    // Differs from the marker 1, so the level must have come from the sample.
    EXPECT_EQ(verbosity(), 2);
    EXPECT_FALSE(config->isAsynchronous());
    EXPECT_FALSE(config->isStatisticsEnabled());

    const ToolResult tool = runTool(QStringLiteral(VE_CONFIGTEST_TOOL), {sample});
    EXPECT_EQ(tool.exitCode, 0) << tool.err.constData();
    EXPECT_EQ(tool.out, "Syntax OK\n");

    const QString xmllint = xmllintPath();
    // Placed last, so a test skipped for want of xmllint has already checked the reader and the
    // tool.
    VEXO_REQUIRE_PROGRAM(qPrintable(xmllint));
    const ToolResult lint = runTool(xmllint, {QStringLiteral("--noout"), QStringLiteral("--nonet"),
                                              QStringLiteral("--schema"),
                                              QDir(QStringLiteral(VE_DEPLOY_DIR)).filePath(SchemaName), sample});
    EXPECT_EQ(lint.exitCode, 0) << lint.err.constData();
}

// Exit code 2 sets a wrong call apart from the 1 of a refused file.
TEST_F(ConfigReaderTest, CheckerUsage)
{
    const ToolResult result = runTool(QStringLiteral(VE_CONFIGTEST_TOOL), {});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(result.err.contains("usage:")) << result.err.constData();
}

// A loopback listener that accepts every connection and closes it at once,
// counting them; a client that did connect gets an error rather than
// waiting for an answer forever.
class Listener
{
public:
    // On any failure the constructor returns with port 0 and no thread, which the test asserts
    // against. The port is left at 0 in the address, so the kernel picks a free one and parallel
    // test runs do not collide.
    Listener()
    {
        // Must not block: acceptPending() calls accept4() until it fails, and a blocking socket
        // would hang there once the backlog is empty.
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || pipe2(m_stop, O_CLOEXEC) != 0
            || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_fd, 16) != 0
            || getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // Closing the write end of the pipe wakes the thread's poll(). The read end and the socket are
    // closed after the join, because the thread still uses both until then.
    ~Listener()
    {
        if (m_thread.joinable()) {
            close(m_stop[1]);
            m_thread.join();
            close(m_stop[0]);
        }
        if (m_fd >= 0)
            close(m_fd);
    }
    int port() const { return m_port; }
    // Connections made so far, those still waiting in the backlog included.
    int connections()
    {
        // Accepts on the caller's thread as well, so a connection the server thread has not got to
        // yet is counted before the number is read.
        acceptPending();
        return m_connections.load();
    }

private:
    void serve()
    {
        for (;;) {
            // The pipe carries no data; closing its other end makes poll() report a hang-up on it,
            // and any event there ends the loop. The time-out of -1 waits without limit.
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || fds[1].revents != 0)
                return;
            acceptPending();
        }
    }

    void acceptPending()
    {
        // Ends when no connection is waiting, as accept4() then returns -1 on the non-blocking
        // socket.
        for (int client; (client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            ++m_connections;
            close(client);
        }
    }

    int m_fd = -1;
    int m_stop[2] = {-1, -1};
    int m_port = 0;
    // Atomic because the server thread and the thread calling connections() both add to it.
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

// Points documents at a local listener in several ways and checks after each read, in this process
// and through the tool, that no connection was made. The refusal texts are compared too, so a
// document refused for some other reason does not pass.
TEST_F(ConfigReaderTest, NeverFetchesFromTheNetwork)
{
    Listener listener;
    ASSERT_NE(listener.port(), 0) << "no loopback listener";
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(listener.port());

    const QString path = QDir(FixtureDir::path()).filePath(QStringLiteral("remote.xml"));
    // Left open without the closing bracket: the cases add either a line and ")" or just ")" when
    // Xerces' message already holds the position.
    const QByteArray in = " (in \"" + path.toUtf8() + "\"";
    // A local schema that takes part of itself from the network.
    const QString including = QDir(FixtureDir::path()).filePath(QStringLiteral("including.xsd"));
    ASSERT_TRUE(writeFile(including, "<?xml version=\"1.0\"?>\n"
                                     "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
                                     "  <xs:include schemaLocation=\"" + url + "/part.xsd\"/>\n"
                                     "</xs:schema>\n"));
    // Refused at the DOCTYPE's end, before its DTD is asked for.
    const QByteArray doctype = "<!DOCTYPE VexoEnablerConfiguration SYSTEM \"" + url + "/config.dtd\">";
    struct Case {
        const char* name;
        QByteArray document;
        QByteArray refusal;
    } cases[] = {
        {"schema", "<?xml version=\"1.0\"?>\n<VexoEnablerConfiguration "
                   "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:noNamespaceSchemaLocation=\""
                       + url + "/VexoEnablerConfiguration.xsd\">\n<DefaultPool/>\n</VexoEnablerConfiguration>\n",
         "xsi:noNamespaceSchemaLocation=\"" + url + "/VexoEnablerConfiguration.xsd\" was not read: only local files may "
         "be named" + in + " on line 2)"},
        {"dtd", "<?xml version=\"1.0\"?>\n" + doctype + "\n<VexoEnablerConfiguration "
                      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                      "xsi:noNamespaceSchemaLocation=\"VexoEnablerConfiguration.xsd\">\n<DefaultPool/>\n"
                      "</VexoEnablerConfiguration>\n",
         "XML parse error on line 2 column " + QByteArray::number(doctype.size())
             + " - a DOCTYPE is not allowed: a configuration file may declare no document type and no entities"
             + in + ")"},
        {"remote file url", "<?xml version=\"1.0\"?>\n<VexoEnablerConfiguration "
                            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                            "xsi:noNamespaceSchemaLocation=\"file://127.0.0.1/tmp/x.xsd\">\n<DefaultPool/>\n"
                            "</VexoEnablerConfiguration>\n",
         "xsi:noNamespaceSchemaLocation=\"file://127.0.0.1/tmp/x.xsd\" was not read: only local files may be named"
             + in + " on line 2)"},
        {"schema include", "<?xml version=\"1.0\"?>\n<VexoEnablerConfiguration "
                           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                           "xsi:noNamespaceSchemaLocation=\"including.xsd\">\n<DefaultPool/>\n"
                           "</VexoEnablerConfiguration>\n",
         "xs:include schemaLocation=\"" + url + "/part.xsd\" was not read: only local files may be named (in \""
             + including.toUtf8() + "\" on line 3)"},
    };
    veXMLConfigParser parser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is rewritten for each case, so `in` fits all refusals that name the
        // document.
        ASSERT_TRUE(writeFile(path, c.document));
        EXPECT_EQ(parser.parse(path.toUtf8()), nullptr);
        EXPECT_EQ(parser.errorText(), c.refusal);
        // Checked once for the reader and again below for the tool, so a failure shows which of
        // the two made the connection.
        EXPECT_EQ(listener.connections(), 0);

        const ToolResult tool = runTool(QStringLiteral(VE_CONFIGTEST_TOOL), {path});
        EXPECT_EQ(tool.exitCode, 1);
        EXPECT_EQ(tool.err, c.refusal + '\n');
        EXPECT_EQ(listener.connections(), 0);
    }

    // A local schema named by an absolute file: URL is read.
    const QByteArray schemaUrl = "file://" + QDir(FixtureDir::path()).filePath(SchemaName).toUtf8();
    const QString local = QDir(FixtureDir::path()).filePath(QStringLiteral("file-url.xml"));
    ASSERT_TRUE(writeFile(local, "<?xml version=\"1.0\"?>\n<VexoEnablerConfiguration "
                                "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                "xsi:noNamespaceSchemaLocation=\""
                                    + schemaUrl + "\">\n<DefaultPool/>\n</VexoEnablerConfiguration>\n"));
    EXPECT_NE(parser.parse(local.toUtf8()), nullptr) << parser.errorText().constData();
}

// Builds, uses and destroys one reader on a worker thread while another lives on this one, then
// checks that the outer reader still works.
TEST_F(ConfigReaderTest, ReadersOnSeveralThreads)
{
    // Xerces stays initialised while any reader lives, whichever thread
    // built or destroys it.
    auto outer = std::make_unique<veXMLConfigParser>();
    bool innerOk = false;
    std::thread worker([&] {
        veXMLConfigParser inner;
        innerOk = inner.parse(fixture("minimal.xml")) != nullptr;
    });
    // The flag is plain bool; the join makes the worker's write visible before it is read.
    worker.join();
    EXPECT_TRUE(innerOk);
    EXPECT_NE(outer->parse(fixture("minimal.xml")), nullptr) << outer->errorText().constData();
    // This was the last living reader, so the one built next has to work after all the others are
    // gone.
    outer.reset();

    veXMLConfigParser again;
    EXPECT_NE(again.parse(fixture("minimal.xml")), nullptr) << again.errorText().constData();
}

} // namespace
