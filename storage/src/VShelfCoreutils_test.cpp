/*
 * Compares the store with what md5sum, stat and touch report, so that the file name and expiry are
 * checked by programs that share no code with it. One entry is stored, found on disk, then expired
 * and revived by changing nothing but its file time.
 */
#include "VShelf.h"

#include "VShelfTestSupport.h"
#include "VexoTestSupport.h"
#include "vexoTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <ctime>

using namespace shelftest;
using vexotest::TempDir;

namespace {

// Runs a program and answers its standard output, trimmed.
QByteArray run(const QString& program, const QStringList& arguments, const QByteArray& input = QByteArray())
{
    QProcess process;
    process.start(program, arguments);
    // The text returned here does not fail the test by itself; the caller's comparison does.
    if (!process.waitForStarted(10000))
        return "not started";
    process.write(input);
    // Ends the program's input; md5sum reads to the end and would otherwise wait until the
    // timeout.
    process.closeWriteChannel();
    process.waitForFinished(30000);
    EXPECT_EQ(process.exitCode(), 0) << qPrintable(program) << " " << process.readAllStandardError().constData();
    return process.readAllStandardOutput().trimmed();
}

// The store as the tools of the system see it: the file name is the key's
// MD5, the modification time is the expiry, and setting it from outside
// expires the entry.
TEST(VShelfCoreutils, EntriesAsTheSystemToolsSeeThem)
{
    for (const char* tool : {"/usr/bin/md5sum", "/usr/bin/stat", "/usr/bin/touch"})
        VEXO_REQUIRE_PROGRAM(tool);

    TempDir dir;
    const QByteArray save = QFile::encodeName(dir.path());
    VShelf shelf(settings(save, 2, true));
    const QByteArray key = "user:42/profile?x=\xc3\xa9";
    ASSERT_TRUE(put(shelf, "sessions", key, "payload", 7200));

    // md5sum prints the digest, blanks and a file name, so the part before the first blank is
    // taken. It is in lower case, file names in upper case.
    const QByteArray md5 = run(QStringLiteral("/usr/bin/md5sum"), {}, key).split(' ').first().toUpper();
    const QStringList files = below(save);
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files.first().startsWith(QStringLiteral("/VexoShelfDir/sessions/")));
    EXPECT_TRUE(files.first().endsWith(QLatin1Char('/') + QString::fromLatin1(md5))) << qPrintable(files.first());
    const QString path = dir.path() + files.first();

    const QByteArray mtime = run(QStringLiteral("/usr/bin/stat"), {QStringLiteral("-c"), QStringLiteral("%Y"), path});
    EXPECT_EQ(mtime.toLong(), shelf.getLastModified("sessions", key));
    // The expiry is 7200 seconds after the insert, which leaves 100 seconds for a slow run.
    EXPECT_GE(mtime.toLong(), std::time(nullptr) + 7100);

    const long past = std::time(nullptr) - 10;
    run(QStringLiteral("/usr/bin/touch"), {QStringLiteral("-d"), QStringLiteral("@%1").arg(past), path});
    EXPECT_TRUE(get(shelf, "sessions", key).isNull());
    // Holds only without lock on expire; otherwise the read above would have moved the expiry 120
    // seconds ahead.
    EXPECT_EQ(shelf.getLastModified("sessions", key), -1);

    // About 3590 seconds from now: the bytes were never touched, so a future time alone makes the
    // entry valid again.
    run(QStringLiteral("/usr/bin/touch"), {QStringLiteral("-d"), QStringLiteral("@%1").arg(past + 3600), path});
    EXPECT_EQ(get(shelf, "sessions", key), "payload");
}

} // namespace
