#include "veLogger.h"
#include "veLoggerService.h"
#include "veThreadedLogger.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <string>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

// Handed to posix_spawn so that the writer processes inherit this process's environment.
extern char** environ;

namespace {

// Gives an empty array when the file cannot be opened, so a missing file and an empty one look the
// same to the caller.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A logger that writes on the calling thread, so each step can be checked
// as it happens.
class SyncLogger : public veLogger
{
public:
    void write(const QByteArray& line) override
    {
        // writeLine does not test the flag itself, so a disabled logger has to drop the line here.
        if (isEnabled())
            writeLine(line);
    }
    bool open() override
    {
        // Clears the flag raised by setLogFilePath, since the file is opened at the current path
        // right away.
        takePathChange();
        return openFile();
    }
    bool stopAndWait(unsigned int) override { return true; }
    // Collected instead of printed, so that tests can check the exact texts and their number.
    void writeToStandardError(const QByteArray& line) override { standardError.append(line); }

    QList<QByteArray> standardError;
};

// Keeps every line handed to it.
class CaptureLogger : public SyncLogger
{
public:
    void write(const QByteArray& line) override { lines.append(line); }
    QList<QByteArray> lines;
};

TEST(veLoggerTest, BackupNames)
{
    struct Case {
        const char* path;
        const char* backup;
    } cases[] = {
        {"/var/log/vexo/enabler.log", "/var/log/vexo/enabler.7.1234.log"},
        {"enabler.log", "enabler.7.1234.log"},
        {"/var/log/enabler.old.log", "/var/log/enabler.old.7.1234.log"},
        // A dot in a directory name is not the file's extension.
        {"/var/log/vexo.d/enabler", "/var/log/vexo.d/enabler.7.1234"},
        // Nor is the leading dot of a hidden file.
        {"/var/log/.enabler", "/var/log/.enabler.7.1234"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(veLogger::backupName(c.path, 7, 1234), QByteArray(c.backup)) << c.path;
}

TEST(veLoggerTest, MaximumSizeDefaultsWhenNotPositive)
{
    SyncLogger logger;
    EXPECT_EQ(logger.maxFileSize(), veLogger::DefaultMaxFileSize);
    logger.setMaxFileSize(4096);
    EXPECT_EQ(logger.maxFileSize(), 4096);
    for (qint64 bad : {qint64(0), qint64(-1), qint64(-2147483648LL)}) {
        logger.setMaxFileSize(bad);
        EXPECT_EQ(logger.maxFileSize(), veLogger::DefaultMaxFileSize) << bad;
    }
    // This is 2^33, whose low 32 bits are all zero: cut to 32 bits it would become 0 and fall back
    // to the default.
    logger.setMaxFileSize(8LL * 1024 * 1024 * 1024);
    EXPECT_EQ(logger.maxFileSize(), 8LL * 1024 * 1024 * 1024) << "sizes are 64-bit";
}

// Each case: a file that already holds `existing` bytes, maximum 1000, then
// one line of `lineLength` bytes (newline included).
struct RotationCase {
    int existing;
    int lineLength;
    bool rotates;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print a failing case
// as, for example, "980 + 20".
void PrintTo(const RotationCase& c, std::ostream* out)
{
    *out << c.existing << " + " << c.lineLength;
}

class veLoggerRotationTest : public ::testing::TestWithParam<RotationCase>
{
};

TEST_P(veLoggerRotationTest, RotatesWhenTheLineWouldReachTheMaximum)
{
    const RotationCase c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("enabler.log");
    const QByteArray old(c.existing, 'o');
    {
        // The content is there before the logger opens the file, so the limit is tested against a
        // size read from disk, not against bytes the logger counted itself.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(old);
    }

    SyncLogger logger;
    logger.setMaxFileSize(1000);
    logger.setLogFilePath(QFile::encodeName(path));
    ASSERT_TRUE(logger.open());
    // One byte short, because writeLine adds the newline that completes lineLength.
    const QByteArray line = QByteArray(c.lineLength - 1, 'x');
    logger.write(line);
    EXPECT_TRUE(logger.isEnabled());

    // The pattern needs two more dotted parts before ".log", so neither enabler.log nor
    // enabler.log.lock is taken for a backup.
    const QStringList backups = QDir(dir.path()).entryList({"enabler.*.*.log"}, QDir::Files);
    if (!c.rotates) {
        EXPECT_TRUE(backups.isEmpty());
        EXPECT_EQ(readFile(path), old + line + "\n");
        return;
    }
    ASSERT_EQ(backups.size(), 1);
    const QString backup = dir.filePath(backups.first());
    EXPECT_TRUE(QRegularExpression(R"(^enabler\.\d+\.\d+\.log$)").match(backups.first()).hasMatch());
    EXPECT_EQ(readFile(backup), old) << "the old content moves to the backup whole";
    EXPECT_EQ(readFile(path), "Previous log file is: " + QFile::encodeName(backup) + "\n" + line + "\n");
}

// 980 + 20 reaches the maximum of 1000 exactly and rotates, while 979 + 20 = 999 stays below it.
// The 1500-byte line is too long for any file: the empty log becomes an empty backup and the line
// is still written whole, because writeLine does not rotate again after its own rotation.
INSTANTIATE_TEST_SUITE_P(Cases, veLoggerRotationTest,
                         ::testing::Values(RotationCase{990, 20, true}, RotationCase{980, 20, true},
                                           RotationCase{979, 20, false}, RotationCase{0, 20, false},
                                           RotationCase{0, 1500, true}),
                         [](const ::testing::TestParamInfo<RotationCase>& info) {
                             // GoogleTest allows only letters, digits and underscores here, giving
                             // names such as existing980_line20.
                             return "existing" + std::to_string(info.param.existing) + "_line" +
                                    std::to_string(info.param.lineLength);
                         });

TEST(veLoggerTest, LineEndings)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("enabler.log");
    SyncLogger logger;
    logger.setLogFilePath(QFile::encodeName(path));
    ASSERT_TRUE(logger.open());
    logger.write("plain");
    logger.write("ends with newline\n");
    logger.write("");
    EXPECT_EQ(readFile(path), "plain\nends with newline\n");
}

TEST(veLoggerTest, FailedRotationStopsAllLogging)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("enabler.log");
    // The rotation lock cannot be taken where a directory stands.
    ASSERT_TRUE(QDir(dir.path()).mkdir("enabler.log.lock"));

    SyncLogger logger;
    logger.setMaxFileSize(30);
    logger.setLogFilePath(QFile::encodeName(path));
    ASSERT_TRUE(logger.open());
    logger.write("first line");
    // The file holds 11 bytes and this line brings 44 with its newline; 55 is over the maximum of
    // 30, so a rotation is tried and fails at the lock.
    logger.write("second line, long enough to need a rotation");
    EXPECT_FALSE(logger.isEnabled());
    // At 11 + 6 = 17 bytes this line would fit, so only the disabled flag keeps it out of the
    // file.
    logger.write("third");
    EXPECT_EQ(readFile(path), "first line\n");
    ASSERT_EQ(logger.standardError.size(), 1) << "nothing after the failure reaches standard error either";
    EXPECT_TRUE(logger.standardError.first().startsWith("Error: Could not copy log file for rotation ("));
}

TEST(veLoggerTest, UnopenableFileIsReported)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SyncLogger logger;
    // The directory "missing" is not created, so opening fails with ENOENT, whose text ends the
    // expected message.
    const QByteArray path = QFile::encodeName(dir.filePath("missing/enabler.log"));
    logger.setLogFilePath(path);
    EXPECT_FALSE(logger.open());
    ASSERT_EQ(logger.standardError.size(), 1);
    EXPECT_EQ(logger.standardError.first(), "Unable to open log file at " + path + " . No such file or directory");
}

TEST(veLoggerServiceTest, LineFormatAndLevels)
{
    auto capture = std::make_unique<CaptureLogger>();
    // The service takes ownership of the logger; this plain pointer stays valid only as long as
    // the service lives.
    CaptureLogger* lines = capture.get();
    veLoggerService service(std::move(capture));
    EXPECT_EQ(service.verbosity(), 2);

    // Verbosity 3 must come last: its five lines are the ones checked against the format below. At
    // 0, only the system level (-1) and the error level (0) pass.
    for (int verbosity : {0, 3}) {
        lines->lines.clear();
        service.setVerbosity(verbosity);
        VE_LOG_TO(service, VE_LOG_SYSTEM, "system %d", 1);
        VE_LOG_TO(service, VE_LOG_ERROR, "error %s", "two");
        VE_LOG_TO(service, VE_LOG_WARNING, "warning");
        VE_LOG_TO(service, VE_LOG_INFO, "info");
        VE_LOG_TO(service, VE_LOG_DEBUG, "debug");
        ASSERT_EQ(lines->lines.size(), verbosity == 0 ? 2 : 5);
    }
    // The space after the bracket comes from the label, and the pattern consumes it, so the
    // captured text starts at the label's first letter.
    const QRegularExpression format(R"(^\[\d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}\] (.*)$)");
    const char* expected[] = {"System: system 1", "Error: error two", "Warning: warning", "Info: info",
                              "Debug: debug"};
    for (int i = 0; i < 5; ++i) {
        auto match = format.match(QString::fromLatin1(lines->lines[i]));
        ASSERT_TRUE(match.hasMatch()) << lines->lines[i].constData();
        EXPECT_EQ(match.captured(1), QString::fromLatin1(expected[i]));
    }

    lines->lines.clear();
    // Called directly because VE_LOG_TO would drop level 7 at verbosity 3; logMessage does not
    // filter, and an unknown level gets an empty label.
    logMessage(&service, 7, __FILE__, __LINE__, "no label");
    ASSERT_EQ(lines->lines.size(), 1);
    EXPECT_TRUE(lines->lines.first().endsWith("]no label"));
}

TEST(veLoggerServiceTest, LongTextsAreCut)
{
    auto capture = std::make_unique<CaptureLogger>();
    CaptureLogger* lines = capture.get();
    veLoggerService service(std::move(capture));
    const std::string text(3000, 'y');
    // The 1024-byte buffer keeps 1023 of the 3000 characters; the date and label are added
    // afterwards and do not count towards the limit.
    VE_LOG_TO(service, VE_LOG_ERROR, "%s", text.c_str());
    ASSERT_EQ(lines->lines.size(), 1);
    EXPECT_TRUE(lines->lines.first().endsWith(" Error: " + QByteArray(1023, 'y')));
}

TEST(veLoggerServiceTest, UnusableMaximumSizeIsWarnedOfAndDefaults)
{
    auto capture = std::make_unique<CaptureLogger>();
    CaptureLogger* lines = capture.get();
    veLoggerService service(std::move(capture));
    service.setMaxFileSize(4096);
    EXPECT_TRUE(lines->lines.isEmpty());
    service.setMaxFileSize(0);
    EXPECT_EQ(service.maxFileSize(), veLogger::DefaultMaxFileSize);
    ASSERT_EQ(lines->lines.size(), 1);
    EXPECT_TRUE(lines->lines.first().endsWith(
        " Warning: The maximum log file size 0 is not valid; using the default of 10485760 bytes"))
        << lines->lines.first().constData();
}

TEST(veThreadedLoggerTest, WriterThreadWritesQueuedLinesInOrder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("enabler.log");
    veThreadedLogger logger;
    logger.setLogFilePath(QFile::encodeName(path));
    ASSERT_TRUE(logger.open());
    EXPECT_FALSE(logger.start()) << "open already started the writer";

    EXPECT_TRUE(logger.isWriterRunning());
    for (int i = 0; i < 100; ++i)
        logger.write("line " + QByteArray::number(i));
    logger.write(QByteArray(2000, 'z'));
    ASSERT_TRUE(logger.stopAndWait(60000));
    EXPECT_EQ(logger.getState(), veThread::NotStarted);

    const QList<QByteArray> written = readFile(path).split('\n');
    ASSERT_EQ(written.size(), 102);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(written[i], "line " + QByteArray::number(i));
    EXPECT_EQ(written[100], QByteArray(1023, 'z')) << "queued copies are cut to 1023 characters";

    // A stopped logger can be opened and started again.
    ASSERT_TRUE(logger.open());
    ASSERT_TRUE(logger.stopAndWait(60000));
}

TEST(veThreadedLoggerTest, PathChangeReopensAtNextLine)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    veThreadedLogger logger;
    logger.setLogFilePath(QFile::encodeName(dir.filePath("first.log")));
    ASSERT_TRUE(logger.open());
    logger.write("one");
    logger.setLogFilePath(QFile::encodeName(dir.filePath("second.log")));
    logger.write("two");
    ASSERT_TRUE(logger.stopAndWait(60000));
    // The first line may already have been written or may follow the
    // change: either way it is in exactly one of the files.
    const QByteArray first = readFile(dir.filePath("first.log"));
    const QByteArray second = readFile(dir.filePath("second.log"));
    EXPECT_TRUE(second.endsWith("two\n"));
    EXPECT_EQ((first + second).count("one\n"), 1);
}

// Several processes (as several Apache children would) log into one file
// with a tiny maximum size: each line must arrive exactly once and whole,
// spread over the backups and the current file.
TEST(veThreadedLoggerTest, SeveralProcessesShareOneFileWithoutLosingLines)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath("enabler.log"));
    constexpr int Writers = 4, Lines = 5000;

    std::vector<pid_t> children;
    for (int w = 0; w < Writers; ++w) {
        const QByteArray writer = QByteArray::number(w), lines = QByteArray::number(Lines);
        char* argv[] = {const_cast<char*>(VE_LOGGER_WRITER), const_cast<char*>(path.constData()),
                        const_cast<char*>("4096"), const_cast<char*>(writer.constData()),
                        const_cast<char*>(lines.constData()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, VE_LOGGER_WRITER, nullptr, nullptr, argv, environ), 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }

    const QRegularExpression lineFormat(R"(^writer (\d) line (\d+) end$)");
    QHash<QByteArray, int> seen;
    QSet<QByteArray> previousNames;
    const QStringList files = QDir(dir.path()).entryList({"enabler*.log"}, QDir::Files);
    EXPECT_GT(files.size(), 10) << "the tiny limit forces many rotations";
    for (const QString& name : files) {
        const QByteArray content = readFile(dir.filePath(name));
        ASSERT_TRUE(content.isEmpty() || content.endsWith('\n')) << name.toStdString();
        for (const QByteArray& line : content.split('\n')) {
            if (line.isEmpty())
                continue;
            if (line.startsWith("Previous log file is: ")) {
                const QByteArray backup = line.mid(22);
                EXPECT_FALSE(previousNames.contains(backup)) << "backup names are unique";
                previousNames.insert(backup);
                EXPECT_TRUE(QFile::exists(QFile::decodeName(backup))) << backup.constData();
                continue;
            }
            EXPECT_TRUE(lineFormat.match(QString::fromLatin1(line)).hasMatch()) << "split line: " << line.constData();
            ++seen[line];
        }
    }
    EXPECT_EQ(previousNames.size(), files.size() - 1) << "every backup is named by its successor";
    int duplicates = 0, missing = 0;
    for (int w = 0; w < Writers; ++w)
        for (int i = 0; i < Lines; ++i) {
            const int count = seen.value("writer " + QByteArray::number(w) + " line " + QByteArray::number(i) + " end");
            missing += count == 0;
            duplicates += count > 1;
        }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(duplicates, 0);
}

} // namespace
