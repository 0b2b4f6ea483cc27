/*
 * Runs four threads that log numbered lines to one rotating stream, then collects the lines from
 * the log and its backups and checks that they are whole and complete.
 */
#include "VDebug.h"

#include "VThread.h"
#include "VexoTestSupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class Writer : public VThread
{
public:
    Writer(VDebug::StreamId id, int number) : VThread("writer"), _id(id), _number(number) {}
    // The thread reads _id and _number, so it must end before they are destroyed, also when the
    // test returns early.
    ~Writer() override { join(); }
    void run() override
    {
        for (int i = 0; i < 400; ++i)
            vDebugError(_id) << "thread" << _number << "line" << i << QByteArray(60, 'y') << flush;
    }

private:
    VDebug::StreamId _id;
    int _number;
};

// Threads of one process share a stream whose file rotates: no line is torn
// or lost.
TEST(VDebugThreads, ThreadsShareOneRotatingStream)
{
    vexotest::TempDir dir;
    const QString path = dir.file(QStringLiteral("ext.log"));
    const VDebug::StreamId id = VDebug::registerStream("ext", path.toLocal8Bit().constData());
    // One writer alone produces over 400 * 60 = 24000 bytes, so the size is passed while the
    // threads compete.
    VDebug::setRotationSizeBytes(id, 2048);
    std::vector<std::unique_ptr<Writer>> writers;
    for (int t = 0; t < 4; ++t)
        writers.push_back(std::make_unique<Writer>(id, t));
    for (auto& writer : writers)
        writer->start();
    for (auto& writer : writers)
        writer->join();
    // Must follow the joins: a stream may not be unregistered while a thread still writes to it.
    VDebug::unregisterStream(id);

    const QRegularExpression pattern(QStringLiteral("^\\[ext [0-9.: ]+ ERROR\\] thread (\\d) line (\\d+) y{60} $"));
    QSet<QString> seen;
    for (const QString& file : QDir(dir.path()).entryList(QDir::Files)) {
        for (const QString& line : vexotest::lines(vexotest::readFile(dir.file(file)))) {
            const QRegularExpressionMatch match = pattern.match(line);
            ASSERT_TRUE(match.hasMatch()) << line.toStdString();
            seen.insert(match.captured(1) + QLatin1Char('/') + match.captured(2));
        }
    }
    // A lost line would leave fewer than 1600 distinct "thread/line" keys.
    EXPECT_EQ(seen.size(), 4 * 400);
}

} // namespace
