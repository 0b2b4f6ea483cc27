/*
 * Checks what VDebug writes by logging to files in temporary directories and reading them back.
 * The fixture gives each of its tests a stream of its own, and the tests match every line as a
 * header pattern followed by the expected text. Header options and the table of streams are shared
 * by the whole process, so tests that change them put them back before they end.
 */
#include "VDebug.h"

#include "VException.h"
#include "VMutex.h"
#include "VexoTestSupport.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using vexotest::TempDir;

namespace {

// Stops at the blank before the level, so that each test adds the level it expects. It allows no
// milliseconds or process ids, which is why HeaderOptions spells out a pattern of its own.
const QString kHeader = QStringLiteral("\\[ext \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d ");

// A stream "ext" on a file of its own, unregistered at the end.
class VDebugTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = dir.file(QStringLiteral("ext.log"));
        id = VDebug::registerStream("ext", path.toLocal8Bit().constData());
        // A file that cannot be opened yields STDERR instead of an error; the test would then read
        // a file that nobody writes.
        ASSERT_NE(id.index(), VDebug::STDERR.index());
    }
    void TearDown() override { VDebug::unregisterStream(id); }

    // Reads the file anew at each call, so it sees what has been flushed up to then.
    QStringList written() const { return vexotest::lines(vexotest::readFile(path)); }

    TempDir dir;
    QString path;
    // Only a start value until SetUp() registers the stream.
    VDebug::StreamId id{0};
};

void expectMatches(const QString& line, const QString& pattern)
{
    // The whole line has to match, so a missing or surplus blank at its end fails too.
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(line).hasMatch())
        << "line:    [" << line.toStdString() << "]\npattern: " << pattern.toStdString();
}

TEST_F(VDebugTest, LineHasHeaderAndOneBlankAfterEveryItem)
{
    vDebugError(id) << "abc" << 7 << flush;
    const QStringList lines = written();
    ASSERT_EQ(lines.size(), 1);
    expectMatches(lines[0], kHeader + QStringLiteral("ERROR\\] abc 7 "));
}

TEST_F(VDebugTest, ItemsAreFormattedByType)
{
    struct Case
    {
        const char* label;
        // Receives the line before any item is streamed, so a case can set hex mode or nospace
        // first.
        std::function<void(VDebug&)> stream;
        // A regular expression, not plain text: "+" and parentheses in the expected output must be
        // escaped.
        const char* body;
    };
    const VMutex mutex;
    // In hex mode the sign follows the prefix, so -31 becomes "0x-1f". Doubles keep six
    // significant digits: 1234567.5 becomes 1.23457e+06. A QChar is quoted, a char is not. In the
    // last case "b" and "c" join up because nospace() is on, and the blank before "d" comes back
    // with space().
    const Case cases[] = {
        {"bool", [](VDebug& d) { d << true << false; }, "true false "},
        {"char", [](VDebug& d) { d << 'x'; }, "x "},
        {"QChar", [](VDebug& d) { d << QChar(QLatin1Char('q')); }, "'q' "},
        {"QChar beyond Latin-1", [](VDebug& d) { d << QChar(0x20ac); }, "'\u20ac' "},
        {"integers", [](VDebug& d) { d << short(-2) << 3u << -4L << 5ULL; }, "-2 3 -4 5 "},
        {"hex negative", [](VDebug& d) { d.setHexMode(true); d << -31; }, "0x-1f "},
        {"hex unsigned", [](VDebug& d) { d.setHexMode(true); d << 255u << 16ULL; }, "0xff 0x10 "},
        {"double", [](VDebug& d) { d << 1234567.5 << 0.5f; }, "1.23457e\\+06 0.5 "},
        {"texts",
         [](VDebug& d) { d << QLatin1String("l1") << QStringLiteral("q\u00e9") << QByteArray("b"); },
         "l1 q\u00e9 b "},
        {"null C string", [](VDebug& d) { d << static_cast<const char*>(nullptr); }, "\\(null\\) "},
        {"printable", [&](VDebug& d) { d << mutex; }, "instance of VMutex: lockCounter 0 "},
        {"pointer", [](VDebug& d) { d << reinterpret_cast<const void*>(0xbeef); }, "0xbeef "},
        {"nospace before first item has no effect",
         [](VDebug& d) { d.nospace(); d << "a" << "b"; }, "a b "},
        {"nospace after first item",
         [](VDebug& d) { d << "a"; d.nospace(); d << "b" << "c"; d.space(); d << "d"; }, "a bc d "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new line object for each case keeps the hex and spacing modes of one case out of the
        // next.
        VDebug line = vDebugError(id);
        c.stream(line);
        line << flush;
    }
    const QStringList lines = written();
    // One line per case is what lets the loop below pair lines[i] with cases[i]; with fewer lines
    // the index would run past the end.
    ASSERT_EQ(lines.size(), static_cast<qsizetype>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].label);
        expectMatches(lines[i], kHeader + QStringLiteral("ERROR\\] ") + QString::fromUtf8(cases[i].body));
    }
}

TEST_F(VDebugTest, ThresholdSelectsLines)
{
    struct Case
    {
        int set;
        int stored;
    };
    // Levels outside the accepted range are stored as 0 rather than clamped to the nearest: 9, -1
    // and 6 all read back as 0, while 3 and 5 are kept.
    for (const Case c : {Case{9, 0}, Case{-1, 0}, Case{3, 3}, Case{5, 5}, Case{6, 0}}) {
        VDebug::setDebugLevel(id, c.set);
        EXPECT_EQ(VDebug::getDebugLevel(id), c.stored) << "set " << c.set;
    }
    // Of the six lines that follow, notice and dbg1 lie beyond the WARNING threshold and are
    // dropped. Raising the threshold to DBG3 lets dbg3 through, which leaves four.
    VDebug::setDebugLevel(id, VDebug::WARNING);
    vDebugSystem(id) << "system" << flush;
    vDebugError(id) << "error" << flush;
    vDebugWarning(id) << "warning" << flush;
    vDebugNotice(id) << "notice" << flush;
    vDebug1(id) << "dbg1" << flush;
    VDebug::setDebugLevel(id, VDebug::DBG3);
    vDebug3(id) << "dbg3" << flush;
    const QStringList lines = written();
    ASSERT_EQ(lines.size(), 4);
    expectMatches(lines[0], kHeader + QStringLiteral("SYSTEM\\] system "));
    expectMatches(lines[1], kHeader + QStringLiteral("ERROR\\] error "));
    expectMatches(lines[2], kHeader + QStringLiteral("WARNING\\] warning "));
    expectMatches(lines[3], kHeader + QStringLiteral("DBG3\\] dbg3 "));
}

TEST_F(VDebugTest, NewlineItemStartsASecondHeadedLineInTheSameWrite)
{
    // A named object, because the test goes on streaming into the same line after its flush.
    VDebug line = vDebugError(id);
    line << "first\n" << "second" << flush;
    // Without a newline item, further items continue the flushed line's
    // text without a new header.
    line << "third" << flush;
    // A flush with no item before it writes a bare newline without a header, seen below as the
    // empty lines[3].
    vDebugError(id) << flush;
    const QStringList lines = written();
    ASSERT_EQ(lines.size(), 4);
    // No blank follows "first", as the item ended with its own newline.
    expectMatches(lines[0], kHeader + QStringLiteral("ERROR\\] first"));
    expectMatches(lines[1], kHeader + QStringLiteral("ERROR\\] second "));
    EXPECT_EQ(lines[2], QStringLiteral("third "));
    EXPECT_EQ(lines[3], QString());
}

TEST_F(VDebugTest, HeaderOptions)
{
    VDebug::setTimestampWithMilliseconds(true);
    VDebug::setPrintProcessIdAndThreadId(true);
    EXPECT_TRUE(VDebug::getPrintProcessIdAndThreadId());
    vDebugError(id) << "x" << flush;
    // Reset before the checks, because a failing ASSERT leaves the function at once and later
    // tests expect headers without these fields.
    VDebug::setTimestampWithMilliseconds(false);
    VDebug::setPrintProcessIdAndThreadId(false);
    const QStringList lines = written();
    ASSERT_EQ(lines.size(), 1);
    expectMatches(lines[0], QStringLiteral("\\[ext \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3} p%1/t%2 ERROR\\] x ")
                                .arg(::getpid())
                                .arg(::gettid()));
}

TEST_F(VDebugTest, CopiesFlushIndependentlyAndUnflushedTextIsDropped)
{
    {
        VDebug line = vDebugError(id);
        line << "shared";
        // The copy takes along the text gathered so far, "shared ", and from then on the two grow
        // apart. The copy is flushed first, so its line comes first in the file.
        VDebug copy(line);
        copy << "copy" << flush;
        line << "original" << flush;
        // The temporary dies at the end of this statement without a flush, and its text goes with
        // it.
        vDebugError(id) << "never flushed";
    }
    const QStringList lines = written();
    ASSERT_EQ(lines.size(), 2);
    expectMatches(lines[0], kHeader + QStringLiteral("ERROR\\] shared copy "));
    expectMatches(lines[1], kHeader + QStringLiteral("ERROR\\] shared original "));
}

// A child forked while another thread writes lines can write its own: the
// fork copies no lock that a writer held at that moment (a forking php-cgi
// while an extension's thread logs).
TEST_F(VDebugTest, ChildForkedWhileAThreadWritesCanWrite)
{
    std::atomic<bool> stop{false};
    // Writes without a pause, so that many of the forks below fall into the middle of a write.
    std::thread writer([&] {
        while (!stop.load())
            vDebugError(id) << "parent" << flush;
    });
    constexpr int Children = 50;
    int ended = 0;
    for (int i = 0; i < Children; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            // The child leaves through _exit() right after its line; otherwise it would go on with
            // the parent's loop and the remaining tests.
            vDebugError(id) << "child" << flush;
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        int status = -1;
        // Polls with WNOHANG, since a child stuck on a lock would block a plain waitpid() forever.
        // A child that runs out of time is killed and reaped.
        const bool exited = vexotest::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000);
        if (!exited) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            ADD_FAILURE() << "child " << i << " hangs in its first line";
            // Leaves only the loop, because the writer thread still has to be stopped and joined.
            break;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            ++ended;
    }
    // Must precede the join, as the writer loops until it sees the flag.
    stop = true;
    writer.join();
    EXPECT_EQ(ended, Children);
    // The filter skips the parent's lines; exactly 50 remain when no child's line was lost or
    // doubled.
    EXPECT_EQ(written().filter(QStringLiteral("ERROR] child ")).size(), Children);
}

TEST(VDebugRegistry, SlotsRunOutThenFreedSlotsAndFailedOpensAreReused)
{
    TempDir dir;
    // Opens that fail leave no slot behind.
    for (int i = 0; i < 3 * VDebug::MAX_STREAMS; ++i) {
        // Failed opens are repeated three times as often as there are slots, so a slot leaked by
        // each would exhaust the table within this loop.
        const VDebug::StreamId failed = VDebug::registerStream("x", "/nonexistent-dir/x.log");
        ASSERT_EQ(failed.index(), VDebug::STDERR.index());
    }
    std::vector<VDebug::StreamId> ids;
    try {
        // The exception is due before the loop ends, because the standard streams count towards
        // the limit as well.
        for (int i = 0; i < VDebug::MAX_STREAMS; ++i) {
            ids.push_back(VDebug::registerStream(
                "s", dir.file(QStringLiteral("s%1.log").arg(i)).toLocal8Bit().constData()));
            ASSERT_NE(ids.back().index(), VDebug::STDERR.index());
        }
        FAIL() << "more streams than slots";
    } catch (const VException& e) {
        EXPECT_STREQ(e.what(), "Maximum number of VDebug streams (50) exceeded");
    }
    ASSERT_FALSE(ids.empty());
    // Taken from the middle, so that the next registration has to find a gap inside the table.
    const VDebug::StreamId freed = ids[ids.size() / 2];
    VDebug::unregisterStream(freed);
    // Written through an unregistered id: discarded.
    vDebugSystem(freed) << "lost" << flush;
    const VDebug::StreamId again = VDebug::registerStream("t", dir.file(QStringLiteral("t.log")).toLocal8Bit().constData());
    // The table was full apart from the freed slot, so the new stream can only get that index.
    EXPECT_EQ(again.index(), freed.index());
    // The ids still include the freed one, whose index now belongs to stream "t", so this loop
    // unregisters that stream too.
    for (const VDebug::StreamId id : ids)
        VDebug::unregisterStream(id);
    VDebug::unregisterStream(VDebug::StreamId(77)); // unknown: ignored
    VDebug::unregisterStream(VDebug::STDOUT);
    VDebug::unregisterStream(VDebug::STDERR);
    // The standard streams cannot be unregistered: STDERR still answers with its WARNING
    // threshold.
    EXPECT_EQ(VDebug::getDebugLevel(VDebug::STDERR), VDebug::WARNING);
}

TEST(VDebugDeathTest, InvalidStreamIdAborts)
{
    // Runs each death test in a freshly started copy of the test program instead of a bare fork,
    // which could inherit locks held by other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(vDebugError(VDebug::StreamId(77)) << "x" << flush,
                 "VDebug Error: invalid StreamId: 77 \\(total [0-9]+\\)");
    // Nothing is streamed here: the id is checked as soon as the line is created.
    EXPECT_DEATH(vDebugError(VDebug::StreamId(-1)), "invalid StreamId: -1");
}

} // namespace
