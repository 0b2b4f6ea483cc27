// Records read through the buffer come out whole however the bytes arrive.
#include "veFakeConnection.h"
#include "veFastCgiRecordReader.h"

#include "vexoTestPrint.h"

#include <gtest/gtest.h>

namespace {

// Builds one whole record with request id 1: header, content, then `padding` zero bytes. The
// content must not pass 65535 bytes, or the cast would cut the length in the header.
QByteArray record(uint8_t type, const QByteArray& content, uint8_t padding = 0)
{
    char header[veFastCgiRecord::HeaderLength];
    veFastCgiRecord::writeHeader(header, type, 1, static_cast<uint16_t>(content.size()), padding);
    return QByteArray(header, sizeof header) + content + QByteArray(padding, '\0');
}

struct Expected {
    uint8_t type;
    QByteArray content;
};

const unsigned int NoTimeout = 30000;

unsigned int timeout()
{
    return NoTimeout;
}

} // namespace

TEST(veFastCgiRecordReaderTest, RecordsComeOutWholeHoweverTheyArrive)
{
    const QByteArray big(int(veFastCgiRecord::MaxContentLength), 'x');
    const std::vector<Expected> expected = {
        {veFastCgiRecord::Stdout, "Content-type: text/html\r\n\r\nhello"},
        {veFastCgiRecord::Stderr, ""},
        {veFastCgiRecord::Stdout, big},
        {veFastCgiRecord::Stdout, "tail"},
        {veFastCgiRecord::EndRequest, QByteArray(8, '\0')},
    };
    QByteArray input;
    // Covers padding of three sizes: 4 bytes after "tail", 255 after the largest content, none
    // elsewhere. The largest record is 8 + 65535 + 255 = 65798 bytes, exactly the reader's
    // Capacity.
    for (const Expected& e : expected)
        input += record(e.type, e.content, e.content.size() == 4 ? 4 : (e.content == big ? 255 : 0));

    // Sizes 1 and 7 split the 8-byte header, 8 ends with it and 9 takes in one content byte; 65536
    // is still less than the 65798-byte record.
    for (size_t chunk : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(4096), size_t(65536), size_t(-1)}) {
        SCOPED_TRACE(chunk);
        veFakeConnection connection;
        connection.input = input;
        connection.chunk = chunk;
        veFastCgiRecordReader reader(connection);
        veFastCgiRecordReader::Record got;
        for (const Expected& e : expected) {
            ASSERT_TRUE(reader.next(got, timeout));
            EXPECT_EQ(got.type, e.type);
            EXPECT_EQ(got.requestId, 1);
            // Compared before the next call of next(), which may overwrite the buffer that
            // `content` points into.
            EXPECT_EQ(QByteArray(got.content, qsizetype(got.length)), e.content);
        }
        // Nothing is left over, so the padding was consumed along with the content.
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(veFastCgiRecordReaderTest, OneReceiveTakesInWhatHasArrived)
{
    veFakeConnection connection;
    // Each record takes 8 + 50 + 6 = 64 bytes, so all 100 make 6400 and fit the reader's buffer at
    // once.
    for (int i = 0; i < 100; ++i)
        connection.input += record(veFastCgiRecord::Stdout, QByteArray(50, 'a'), 6);
    veFastCgiRecordReader reader(connection);
    veFastCgiRecordReader::Record got;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(reader.next(got, timeout));
    EXPECT_EQ(connection.readTimeouts.size(), 1u);
}

TEST(veFastCgiRecordReaderTest, RunsTheHookOnlyWhenItMustWait)
{
    veFakeConnection connection;
    const QByteArray first = record(veFastCgiRecord::Stdout, "one") + record(veFastCgiRecord::Stdout, "two");
    connection.input = first + record(veFastCgiRecord::Stdout, "three");
    // Only the first two records, 22 bytes, count as arrived; the third makes the reader wait.
    connection.arrivedUpTo = static_cast<size_t>(first.size());
    veFastCgiRecordReader reader(connection);
    int waits = 0;
    const auto hook = [&] { ++waits; };
    veFastCgiRecordReader::Record got;
    ASSERT_TRUE(reader.next(got, timeout, hook));
    ASSERT_TRUE(reader.next(got, timeout, hook));
    EXPECT_EQ(waits, 0) << "both records had arrived";
    ASSERT_TRUE(reader.next(got, timeout, hook));
    EXPECT_EQ(QByteArray(got.content, qsizetype(got.length)), "three");
    EXPECT_EQ(waits, 1);
}

TEST(veFastCgiRecordReaderTest, AnswerCutShortFails)
{
    const QByteArray whole = record(veFastCgiRecord::Stdout, "hello world");
    // Cuts before the first byte, inside the 8-byte header, and two bytes into the content.
    for (qsizetype cut : {qsizetype(0), qsizetype(5), qsizetype(10)}) {
        SCOPED_TRACE(cut);
        veFakeConnection connection;
        connection.input = whole.left(cut);
        veFastCgiRecordReader reader(connection);
        veFastCgiRecordReader::Record got;
        EXPECT_FALSE(reader.next(got, timeout));
        // The same reader is asked again with its partial record still held; this time the
        // connection throws, and the exception must reach the caller rather than turn into false.
        connection.endOfInput = veFakeConnection::Failure::ThrowUnknown;
        try {
            reader.next(got, timeout);
            ADD_FAILURE() << "no exception";
        } catch (vePCReadUnknownException* e) {
            // The exception is thrown as a pointer, so whoever catches it must delete it.
            delete e;
        }
    }
}
