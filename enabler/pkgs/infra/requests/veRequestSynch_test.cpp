// The request flow and the records it sends, driven through fakes of the
// load balancer, the connection and the web server.
#include "veFakeBodySpool.h"
#include "veFakeConnection.h"
#include "veFakeLoadBalancer.h"
#include "veFastCgiRecord.h"
#include "veManualClock.h"
#include "veRecordingResponseHandler.h"
#include "veRequestASynch.h"
#include "veRequestSynch.h"
#include "veStatisticsCollector.h"
#include "veStatisticsService.h"
#include "veStatsMsgCreator.h"
#include "veTestEnvironment.h"
#include "veTestLog.h"
#include "veTestRecord.h"

#include "vexoTestPrint.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// 42 is 0x2a, the 002a that stands in the parameter and body records of the golden streams below.
constexpr int RequestId = 42;
constexpr const char* Script = "/srv/www/index.php";
constexpr const char* MimeType = "application/x-httpd-php";

struct Record
{
    uint8_t type;
    uint16_t requestId;
    QByteArray content;
    uint8_t padding;
};

// Splits a sent stream back into records. A header such as 01 04 00 2a 00 12 06 00 gives type 4,
// request 42, 18 bytes of content and 6 of padding, so the next record starts 32 bytes further on.
std::vector<Record> parseRecords(const QByteArray& bytes)
{
    std::vector<Record> records;
    qsizetype at = 0;
    while (at + 8 <= bytes.size()) {
        const auto* h = reinterpret_cast<const uint8_t*>(bytes.constData() + at);
        // Request id and length are big-endian, high byte first, whatever the machine's own order
        // is.
        Record record{h[1], static_cast<uint16_t>((h[2] << 8) | h[3]), QByteArray(), h[6]};
        const qsizetype length = (h[4] << 8) | h[5];
        record.content = bytes.mid(at + 8, length);
        // mid() returns fewer bytes when the stream ends early, so this also fails for padding
        // that was cut short.
        EXPECT_EQ(bytes.mid(at + 8 + length, record.padding), QByteArray(record.padding, '\0')) << "padding is zero";
        at += 8 + length + record.padding;
        records.push_back(record);
    }
    // A leftover of fewer than 8 bytes leaves `at` below the size, and content that was cut short
    // pushes it beyond, so both kinds of broken end are caught.
    EXPECT_EQ(at, bytes.size()) << "the stream ends on a record boundary";
    return records;
}

// Reads one FastCGI length and moves `at` past it: a byte below 128 is the length itself,
// otherwise four bytes hold it with the top bit set as a marker. 80 00 00 c8 gives 200.
size_t readLength(const QByteArray& content, qsizetype& at)
{
    // The cast matters where char is signed: 0x80 would be negative there and would pass for a
    // one-byte length.
    const auto first = static_cast<uint8_t>(content[at]);
    if (first < 128)
        return content[at++];
    size_t length = ((first & 0x7Fu) << 24) | (static_cast<uint8_t>(content[at + 1]) << 16) |
                    (static_cast<uint8_t>(content[at + 2]) << 8) | static_cast<uint8_t>(content[at + 3]);
    at += 4;
    return length;
}

// The pairs of one PARAMS record; a pair cut by the record's end fails.
QList<QByteArray> decodePairs(const QByteArray& content)
{
    QList<QByteArray> pairs;
    qsizetype at = 0;
    while (at < content.size()) {
        // Both lengths stand before the name and the value, and each read moves `at`, so they are
        // read in separate statements to fix the order. 01 00 41 is name length 1, value length 0
        // and "A", which gives "A=".
        const size_t nameLength = readLength(content, at);
        const size_t valueLength = readLength(content, at);
        EXPECT_LE(at + qsizetype(nameLength + valueLength), content.size()) << "pair cut by the record end";
        pairs.append(content.mid(at, qsizetype(nameLength)) + '=' +
                     content.mid(at + qsizetype(nameLength), qsizetype(valueLength)));
        at += qsizetype(nameLength + valueLength);
    }
    return pairs;
}

// The shortest well-formed answer: headers, no body.
QByteArray plainAnswer()
{
    // There is no Status header in it, so a request answered this way ends with status 0.
    return veTestRecord(veFastCgiRecord::Stdout, "Content-type: text/html\r\n\r\n") + veTestEndRequest();
}

// One request with its fakes; the connection answers with `answer`.
struct Harness
{
    // The members are declared further down but are initialised before this body runs, so the
    // connection already exists here.
    explicit Harness(const QByteArray& answer = plainAnswer())
    {
        connection->input = answer;
        loadBalancer.free.push_back(connection);
    }

    // Both time-outs count from the clock's value at this call. A test that wants part of the time
    // used up advances the clock between this call and execute().
    std::unique_ptr<veRequestSynch> makeRequest(uint32_t requestTimeoutMs = 30000, uint32_t connectionTimeoutMs = 5000)
    {
        auto data = std::make_unique<veRequestDataApache>();
        // The environment is taken over here, so variables and prepareData have to be set before
        // the request is made.
        data->setEnvironment(environment.entries());
        data->setRequestId(RequestId);
        data->setScriptPath(Script);
        // Runs after the defaults are in place, so a case can add to them or replace them.
        if (prepareData)
            prepareData(*data);
        // The request works on the harness's own load balancer, handler and clock, so the harness
        // has to outlive it.
        return std::make_unique<veRequestSynch>(std::move(data), loadBalancer, handler, clock.tickMs() + requestTimeoutMs,
                                                clock.tickMs() + connectionTimeoutMs, MimeType, clock);
    }

    int run()
    {
        // The request is destroyed before run() returns, so the checks that follow see the state
        // it finally left behind.
        auto request = makeRequest();
        return request->execute();
    }

    // Shared with the load balancer's list, so a test can still inspect the output and the flags
    // after the request has used the connection.
    std::shared_ptr<veFakeConnection> connection = std::make_shared<veFakeConnection>("/run/vexo/conn.1");
    veFakeLoadBalancer loadBalancer;
    veRecordingResponseHandler handler;
    // Time moves only when a test moves it, which is why the time-outs can be compared exactly.
    veManualClock clock{1000};
    veTestEnvironment environment;
    std::function<void(veRequestDataApache&)> prepareData;
    QList<QByteArray> extraPairs; // sent after the environment
};

// --- Records ---------------------------------------------------------------

struct RecordShape
{
    uint8_t type;
    int contentLength;
    int padding;
};

struct EncodingCase
{
    const char* name;
    std::function<void(Harness&)> setUp;
    // SendsTheRecords counts one record more than this list and reads from index 1 to allow for
    // the omitted one.
    std::vector<RecordShape> records; // after the begin-request record
    const char* goldenHex;            // the whole stream, when given
};

void PrintTo(const EncodingCase& c, std::ostream* out)
{
    *out << c.name;
}

// In the golden streams these two types are the 04 and 05 in the second byte of a record header.
constexpr uint8_t P = veFastCgiRecord::Params;
constexpr uint8_t S = veFastCgiRecord::Stdin;

const EncodingCase EncodingCases[] = {
    {"ThirteenByteBody",
     [](Harness& h) {
         // The pair takes 1 + 1 + 14 + 2 = 18 bytes and is padded by 6 to 24; the 13 body bytes
         // are padded by 3 to 16. Both streams close with an empty record.
         h.environment.add("CONTENT_LENGTH=13");
         h.handler.clientBody = "Hello, world!";
     },
     {{P, 18, 6}, {P, 0, 0}, {S, 13, 3}, {S, 0, 0}},
     "0101000700080000"
     "0001010000000000"
     "0104002a00120600"
     "0e02434f4e54454e545f4c454e4754483133"
     "000000000000"
     "0104002a00000000"
     "0105002a000d0300"
     "48656c6c6f2c20776f726c6421"
     "000000"
     "0105002a00000000"},
    {"BodyOf200000BytesInChunksOf65528",
     [](Harness& h) {
         // 200000 is 3 * 65528 + 3416. Both sizes are multiples of 8, so none of the body records
         // needs padding.
         h.environment.add("CONTENT_LENGTH=200000");
         h.handler.clientBody = QByteArray(200000, 'b');
         // The slice is larger than the body, so the record sizes expected here come from the
         // flow's own chunking and not from the client's reads.
         h.handler.clientSlice = 1 << 20;
     },
     {{P, 22, 2}, {P, 0, 0}, {S, 65528, 0}, {S, 65528, 0}, {S, 65528, 0}, {S, 3416, 0}, {S, 0, 0}},
     nullptr},
    {"ValueOf200BytesHasAFourByteLength",
     [](Harness& h) { h.environment.add("X_LONG=" + QByteArray(200, 'v')); },
     {{P, 1 + 4 + 6 + 200, 5}, {P, 0, 0}, {S, 0, 0}},
     nullptr},
    {"ContentAbove65528IsNotPadded",
     [](Harness& h) { h.environment.add("BIG=" + QByteArray(65525, 'x')); },
     {{P, 65533, 0}, {P, 0, 0}, {S, 0, 0}},
     nullptr},
    {"ParametersOver64KiBAreSplitAtPairBoundaries",
     [](Harness& h) {
         // A pair is 1 + 4 + 3 + 1000 = 1008 bytes. 65 pairs make 65520, and a 66th would make
         // 66528, more than the 65535 a record can hold, so it opens the second record. The letter
         // changes with i, so pairs in the wrong order would show.
         for (int i = 0; i < 70; ++i)
             h.environment.add(QByteArray("V") + QByteArray::number(i).rightJustified(2, '0') + '=' +
                               QByteArray(1000, char('a' + i % 26)));
     },
     // 1008 bytes a pair: 65 pairs fill the first record.
     {{P, 65 * 1008, 0}, {P, 5 * 1008, 0}, {P, 0, 0}, {S, 0, 0}},
     nullptr},
    {"ExtendedRequestAddsUserGroupAndRoot",
     [](Harness& h) {
         // The three pairs take 4, 24 and 25 bytes: both long names have 18 characters, and their
         // values are \"1000\" and \"/jail\". 53 bytes are padded by 3 to 56.
         h.environment.add("A=1");
         h.prepareData = [](veRequestDataApache& data) {
             data.setExtended(true);
             data.setUserId(1000);
             data.setRoot("/jail");
         };
         // These pairs come from the request data and not from the environment, so the test cannot
         // derive them and the case has to list them.
         h.extraPairs = {"FCGI_EXTENDED_USER=1000", "FCGI_EXTENDED_ROOT=/jail"};
     },
     {{P, 4 + 24 + 25, 3}, {P, 0, 0}, {S, 0, 0}},
     nullptr},
    {"EntriesWithoutEqualsSignAreSkipped",
     [](Harness& h) {
         // An entry without an equals sign has no value to send and is left out, while \"A=\" is a
         // valid pair with an empty value: 01 00 41, three bytes and five of padding.
         h.environment.add("NOEQUALS");
         h.environment.add("A=");
     },
     {{P, 3, 5}, {P, 0, 0}, {S, 0, 0}},
     "0101000700080000"
     "0001010000000000"
     "0104002a00030500"
     "010041"
     "0000000000"
     "0104002a00000000"
     "0105002a00000000"},
};

class veRequestRecordsTest : public ::testing::TestWithParam<EncodingCase>
{
};

TEST_P(veRequestRecordsTest, SendsTheRecords)
{
    const EncodingCase& c = GetParam();
    Harness h;
    c.setUp(h);
    EXPECT_EQ(h.run(), 0);

    const std::vector<Record> records = parseRecords(h.connection->output);
    // Fatal on a mismatch, because the loop below indexes both lists in step.
    ASSERT_EQ(records.size(), c.records.size() + 1);
    // The begin-request record is 8 bytes of header and 8 of content without padding, compared
    // byte for byte here and left out of the loop.
    EXPECT_EQ(h.connection->output.left(16).toHex(), QByteArray("01010007000800000001010000000000"));
    QList<QByteArray> sentPairs;
    QByteArray sentBody;
    for (size_t i = 0; i < c.records.size(); ++i) {
        const Record& r = records[i + 1];
        SCOPED_TRACE(testing::Message() << "record " << i + 1);
        EXPECT_EQ(r.type, c.records[i].type);
        EXPECT_EQ(r.requestId, RequestId);
        EXPECT_EQ(r.content.size(), c.records[i].contentLength);
        EXPECT_EQ(r.padding, c.records[i].padding);
        // Padding must not lift a record over 65535 bytes. Content of 65533 would need 3 bytes to
        // reach a multiple of 8, which makes 65536, so that case expects no padding.
        EXPECT_LE(r.content.size() + r.padding, 65535);
        // The expected types were checked just above and are only PARAMS or STDIN, so whatever is
        // not a parameter record counts as body.
        if (r.type == P)
            sentPairs += decodePairs(r.content);
        else
            sentBody += r.content;
    }
    QList<QByteArray> expectedPairs;
    // Applies the flow's own rule that entries without an equals sign are not sent. The lists are
    // compared in order, so the order of the environment has to survive too.
    for (const char* const* e = h.environment.entries(); *e; ++e)
        if (std::strchr(*e, '='))
            expectedPairs.append(*e);
    expectedPairs += h.extraPairs;
    EXPECT_EQ(sentPairs, expectedPairs);
    EXPECT_EQ(sentBody, h.handler.clientBody);
    if (c.goldenHex) {
        EXPECT_EQ(h.connection->output.toHex(), QByteArray(c.goldenHex));
    }
}

INSTANTIATE_TEST_SUITE_P(Encoding, veRequestRecordsTest, ::testing::ValuesIn(EncodingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(veFastCgiRecordTest, FourByteLengthHasItsTopBitSet)
{
    char pair[16];
    const QByteArray value(200, 'v');
    // The value has 200 bytes but the length passed is 0, so the length argument decides and not
    // the string. The result is name length 1, value length 0 and 0x58 for X.
    char* end = veFastCgiRecord::writePair(pair, "X", 1, value.constData(), 0);
    EXPECT_EQ(QByteArray(pair, int(end - pair)).toHex(), QByteArray("010058"));
    // writePair() fills a buffer the caller provides. This pair needs 1 + 4 + 1 + 200 = 206 of the
    // 209 bytes.
    char big[4 + 4 + 1 + 200];
    end = veFastCgiRecord::writePair(big, "X", 1, value.constData(), 200);
    ASSERT_EQ(end - big, 1 + 4 + 1 + 200);
    // The name length 01 stays in one byte while 200 becomes 80 00 00 c8, so the two forms can be
    // mixed within a pair.
    EXPECT_EQ(QByteArray(big, 6).toHex(), QByteArray("01800000c858"));
}

// --- The flow's failures ------------------------------------------------------

using Failure = veFakeConnection::Failure;

struct FlowCase
{
    const char* name;
    std::function<void(Harness&)> setUp;
    int status;
    const char* logLine; // a fragment of the log, or null
    bool markedBad;
    // The line between the two failures is the body, not the headers: a relay that breaks after
    // complete headers but before a body byte still counts as before output.
    veRequestOutcome outcome;
};

void PrintTo(const FlowCase& c, std::ostream* out)
{
    *out << c.name;
}

QByteArray answer(const QByteArray& stdoutContent)
{
    return veTestRecord(veFastCgiRecord::Stdout, stdoutContent) + veTestRecord(veFastCgiRecord::Stdout, "") +
           veTestEndRequest();
}

void postBody(Harness& h, int length)
{
    // The announced length and the client's body agree here; a case that wants the client to stop
    // early chops clientBody afterwards.
    h.environment.add("CONTENT_LENGTH=" + QByteArray::number(length));
    h.handler.clientBody = QByteArray(length, 'p');
}

// A body too large to be read before a process is taken: it is streamed,
// one STDIN record per write.
constexpr int StreamedLength = 100000;
void postStreamedBody(Harness& h)
{
    postBody(h, StreamedLength);
    // The body reaches the flow in slices of 65528 and 34472 bytes, which gives the two STDIN
    // records counted in the note on writes below.
    h.handler.clientSlice = 65528;
}

void failWrite(Harness& h, int call, Failure failure)
{
    // Calls are counted from 0, so 0 fails the very first write of the request.
    h.connection->failWriteCall = call;
    h.connection->writeFailure = failure;
}

constexpr auto Served = veRequestOutcome::Served;
constexpr auto Before = veRequestOutcome::FailedBeforeOutput;
constexpr auto After = veRequestOutcome::FailedAfterOutput;

// Writes of a request: 0 everything up to the end of a small body. With a
// streamed body: 0 the records before the body, 1 and 2 its STDIN records,
// 3 the empty STDIN record.
const FlowCase FlowCases[] = {
    {"AnswerWithoutStatusLeavesZero", [](Harness& h) { h.connection->input = answer("X-A: 1\r\n\r\nhi"); }, 0,
     "Request 42 is returning the process connection.", false, Served},
    {"StatusHeaderIsTheResult", [](Harness& h) { h.connection->input = answer("Status: 404 Not Found\r\n\r\n"); },
     404, nullptr, false, Served},
    {"ServerErrorWithABodyIsServed",
     [](Harness& h) { h.connection->input = answer("Status: 503\r\nRetry-After: 5\r\n\r\ndown for a while"); },
     503, nullptr, false, Served},
    {"WriteTimeOutWhileSending", [](Harness& h) { failWrite(h, 0, Failure::ThrowTimeOut); }, 503,
     "Request for /srv/www/index.php: Unable to send request within 'Request Timeout'", true, Before},
    {"WriteErrorWhileSending", [](Harness& h) { failWrite(h, 0, Failure::ThrowUnknown); }, 500,
     "Request for /srv/www/index.php: Unable to send request (unknown error)", true, Before},
    {"StreamedBodyWriteTimesOut",
     [](Harness& h) {
         // Write 1 carries the first STDIN record, so the process is left with half a request and
         // its connection cannot be kept.
         postStreamedBody(h);
         failWrite(h, 1, Failure::ThrowTimeOut);
     },
     503, "Unable to send request within 'Request Timeout'", true, Before},
    {"ClientBodyEndingEarlyIsTheWholeBody",
     [](Harness& h) {
         // 13 bytes are announced and 8 arrive. An ordinary end of the client's data is no
         // failure: the request is served with what came.
         postBody(h, 13);
         h.handler.clientBody.chop(5);
     },
     0, "Request 42 is returning the process connection.", false, Served},
    {"StreamedBodyEndingEarlyIsTheWholeBody",
     [](Harness& h) {
         // The parameters with CONTENT_LENGTH=100000 have already gone out when the body stops at
         // 60000, so the shortfall can only be logged.
         postStreamedBody(h);
         h.handler.clientBody.chop(40000);
     },
     0, "The request body ended after 60000 of 100000 bytes.", false, Served},
    {"ClientTooSlowWithAStreamedBody",
     [](Harness& h) {
         // The process is not at fault here: its input is closed with the empty STDIN record and
         // its answer is read to the end, so its connection is not marked bad although the request
         // fails with 408.
         postStreamedBody(h);
         h.handler.clientBody.chop(40000);
         h.handler.clientEnd = veBodyRead::TimedOut;
     },
     408, "Info: Request for /srv/www/index.php: The client did not send its request body within 'Request Timeout'.",
     false, Before},
    {"ClientGoneMidBodyKeepsTheProcess",
     [](Harness& h) {
         // Same course as for the slow client, but a client that has left gives 400.
         postStreamedBody(h);
         h.handler.clientBody.chop(40000);
         h.handler.clientEnd = veBodyRead::ClientGone;
     },
     400, "Info: Request for /srv/www/index.php: The client went away while sending its request body.", false, Before},
    {"VariableTooLargeForARecord", [](Harness& h) { h.environment.add("HUGE=" + QByteArray(65535, 'h')); }, 500,
     "The variable HUGE is 65539 bytes long and does not fit into a FastCGI record.", true, Before},
    {"ReadTimeOut",
     [](Harness& h) {
         // Not a byte of an answer arrives: the first read already runs into the time-out.
         h.connection->input.clear();
         h.connection->endOfInput = Failure::ThrowTimeOut;
     },
     503, "Request for /srv/www/index.php: Unable to get the response within 'Request Timeout'", true, Before},
    {"ReadError",
     [](Harness& h) {
         // A status was received, but the headers are still open when the read fails, so the 200
         // is not the result.
         h.connection->input = veTestRecord(veFastCgiRecord::Stdout, "Status: 200\r\n");
         h.connection->endOfInput = Failure::ThrowUnknown;
     },
     500, "Request for /srv/www/index.php: Unable to get the response from PHP process", true, Before},
    {"ReadTimeOutAfterBodyBytes",
     [](Harness& h) {
         // Part of the body is already with the client when the time-out strikes, hence the
         // outcome after output; the result is still 503.
         h.connection->input = veTestRecord(veFastCgiRecord::Stdout, "Status: 200\r\n\r\n" + QByteArray(60000, 'x'));
         h.connection->endOfInput = Failure::ThrowTimeOut;
     },
     503, "Unable to get the response within 'Request Timeout'", true, After},
    {"ShortReadOfAHeader", [](Harness& h) { h.connection->input = "\x01\x06\x00"; }, 500,
     "Failed to read the response for \"/srv/www/index.php\". Code", true, Before},
    {"ShortReadOfContent", [](Harness& h) { h.connection->input = veTestRecord(6, "X-A: 1\r\n").left(12); }, 500,
     "Failed to read the response for \"/srv/www/index.php\". Code", true, Before},
    {"RecordOfType8", [](Harness& h) { h.connection->input = veTestRecord(8, "") + veTestEndRequest(); }, 500,
     "Request 42 has failed to process the response from the process.", true, Before},
    {"RecordOfType9", [](Harness& h) { h.connection->input = veTestRecord(9, "abc", 5) + veTestEndRequest(); },
     500, "Request 42 has failed to process the response from the process.", true, Before},
    {"ClientCannotBeSentTheBody",
     [](Harness& h) {
         // The failure lies on the client's side of the relay, so the request fails while the
         // process connection stays unmarked.
         h.connection->input = answer("Content-type: text/plain\r\n\r\nbody");
         h.handler.sendResult = false;
     },
     500, "Failed to send response for \"/srv/www/index.php\". Code", false, After},
    {"ClientGoneWhileTheAnswerIsSent",
     [](Harness& h) {
         // The answer is still read to its end after the client has gone, which leaves the
         // connection usable, and the request counts as served.
         h.connection->input = veTestRecord(veFastCgiRecord::Stdout, "\r\nfirst") +
                               veTestRecord(veFastCgiRecord::Stdout, "second") + veTestEndRequest();
         h.handler.clientGone = true;
     },
     0, "The client has gone; the rest of the answer is dropped.", false, Served},
    {"HeaderLineOverTheLimit",
     [](Harness& h) { h.connection->input = answer("X-Big: " + QByteArray(8190, 'b') + "\r\n\r\nbody"); }, 500,
     "The response has a header line longer than 8192 bytes.", false, Before},
    {"HeaderLineAtTheLimit",
     [](Harness& h) { h.connection->input = answer("X-Big: " + QByteArray(8185, 'b') + "\r\n\r\nbody"); }, 0,
     nullptr, false, Served},
    {"OutputWithoutABlankLine",
     [](Harness& h) {
         // One record of 8000 bytes fits the limit of 8192 and two make 16000. The limit therefore
         // applies to the line gathered over records, not to a single record.
         QByteArray input;
         for (int i = 0; i < 4; ++i)
             input += veTestRecord(veFastCgiRecord::Stdout, QByteArray(8000, 'n'));
         h.connection->input = input + veTestEndRequest();
     },
     500, "The response has a header line longer than 8192 bytes.", false, Before},
    {"HeadersThatNeverEnd",
     [](Harness& h) {
         // The two records hold 8 bytes each, the 16 of the message. Line ends, quotes, the tab
         // and the control byte are escaped in the log, so the quotation stays on one line.
         h.connection->input = veTestRecord(veFastCgiRecord::Stdout, "X-A: 1\r\n") +
                               veTestRecord(veFastCgiRecord::Stdout, "B: \"2\"\t\x01") + veTestEndRequest();
     },
     500,
     "Error: Request for /srv/www/index.php: The response ended before the blank line that ends its headers; its "
     "16 bytes were \"X-A: 1\\r\\nB: \\\"2\\\"\\t\\x01\".",
     false, Before},
    {"HeadersThatNeverEndQuotedInPart",
     [](Harness& h) { h.connection->input = answer("X-Long: " + QByteArray(100, 'l')); }, 500,
     "its 108 bytes began \"X-Long: llllllllllllllllllllllllllllllllllllllllllllllllllllllll\".", false, Before},
    {"AnswerWithoutOutput", [](Harness& h) { h.connection->input = veTestEndRequest(); }, 500,
     "The response ended without any output: no headers, no blank line.", false, Before},
    {"HeaderBlockOverTheLimit",
     [](Harness& h) {
         // A line is 5 + 7000 + 2 = 7007 bytes and passes the line limit. Nine of them make 63063,
         // and the tenth brings 70070, over the 65536 allowed for the whole block.
         QByteArray input;
         for (int i = 0; i < 10; ++i)
             input += veTestRecord(veFastCgiRecord::Stdout,
                                   "X-" + QByteArray::number(i) + ": " + QByteArray(7000, 'h') + "\r\n");
         h.connection->input = input + answer("\r\nbody");
     },
     500, "The response headers are longer than 65536 bytes.", false, Before},
    {"StatusKeptWhenTheRelayFailsAfterIt",
     [](Harness& h) {
         // An error status that PHP has already given stays the result when the relay breaks
         // afterwards; with no body byte sent, the outcome is still before output.
         h.connection->input = veTestRecord(veFastCgiRecord::Stdout, "Status: 404\r\n\r\n") + veTestRecord(8, "");
     },
     404, nullptr, true, Before},
    {"SuccessStatusDoesNotSurviveAFailedRelay",
     [](Harness& h) {
         // Unlike the 404 above, a success status gives way to 500, since the client did not get
         // the whole answer.
         h.connection->input = veTestRecord(veFastCgiRecord::Stdout, "Status: 200\r\n\r\npart") + veTestRecord(9, "");
     },
     500, "Request 42 has failed to process the response from the process.", true, After},
    {"RetiringConnectionCannotBeClosed",
     [](Harness& h) {
         // With a request limit of 1 the connection retires after this request. The answer arrived
         // whole, but the failing disconnect turns its 201 into a 500.
         h.connection->input = answer("Status: 201\r\n\r\n");
         h.connection->setRequestLimit(1);
         h.connection->disconnectResult = false;
     },
     500, "Request 42 is disconnecting the process connection.", false, Before},
    {"StderrIsLoggedAndTheRelayGoesOn",
     [](Harness& h) {
         // The STDERR record comes before any header and has padding of its own; neither may
         // disturb the parsing of the answer that follows.
         h.connection->input = veTestRecord(veFastCgiRecord::Stderr, "PHP Warning:  oops", 6) +
                               answer("Status: 202\r\n\r\n");
     },
     202, "Error: PHP Warning:  oops", false, Served},
};

class veRequestFlowTest : public ::testing::TestWithParam<FlowCase>
{
protected:
    // As a member it exists before the test body starts the request, so the log lines of the whole
    // flow are captured.
    veTestLog m_log;
};

TEST_P(veRequestFlowTest, EndsWithStatusAndLogLine)
{
    const FlowCase& c = GetParam();
    Harness h;
    c.setUp(h);
    EXPECT_EQ(h.run(), c.status);
    // One call means no retry: none of the failures in the table may move the request to another
    // process.
    EXPECT_EQ(h.loadBalancer.calls(), 1);
    ASSERT_EQ(h.loadBalancer.returned.size(), 1u) << "the connection goes back exactly once";
    EXPECT_EQ(h.loadBalancer.returned[0], h.connection);
    EXPECT_EQ(h.connection->isBad(), c.markedBad);
    // A served request leaves the connection open for the next one.
    EXPECT_EQ(h.connection->isConnected(), c.outcome == Served);
    // The handler hears of the end exactly once, whatever went wrong on the way.
    EXPECT_EQ(h.handler.outcomes, std::vector<veRequestOutcome>{c.outcome});
    // Whatever the client did, the process was told where its input ends.
    if (!c.markedBad && h.connection->output.size() >= 8) {
        // The last 8 bytes are the header of an empty STDIN record: type 5, request 42, length 0.
        // Connections marked bad are exempt, as sending may have stopped anywhere on them.
        EXPECT_EQ(h.connection->output.right(8).toHex(), QByteArray("0105002a00000000"));
    }
    if (c.logLine) {
        const QByteArray text = m_log.text();
        EXPECT_TRUE(text.contains(c.logLine)) << text.constData();
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, veRequestFlowTest, ::testing::ValuesIn(FlowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(veRequestFlowConnectionTest, NoFreeConnectionAnswers503)
{
    veTestLog log;
    Harness h;
    h.loadBalancer.free.clear();
    EXPECT_EQ(h.run(), 503);
    EXPECT_EQ(h.handler.statuses, std::vector<int>{503});
    // No connection was handed out, so none may come back.
    EXPECT_TRUE(h.loadBalancer.returned.empty());
    EXPECT_TRUE(log.text().contains("Request 42 failed to get a free connection."));
}

TEST(veRequestFlowConnectionTest, UnknownMimeTypeSetsTheStatusBeforeTheBody)
{
    veTestLog log;
    Harness h;
    h.loadBalancer.unknownMimeType = true;
    EXPECT_EQ(h.run(), 503);
    // The order is the point: a status set after the first body byte could no longer reach the
    // client.
    EXPECT_EQ(h.handler.events, (QList<QByteArray>{"status 503", "body System Busy"}));
    EXPECT_TRUE(log.text().contains("Error: Request for /srv/www/index.php: No Free Connection was found within "
                                    "'System Timeout'"));
}

TEST(veRequestFlowConnectionTest, ThreeOpenFailuresAnswer500)
{
    veTestLog log;
    Harness h;
    h.loadBalancer.free.clear();
    std::vector<std::shared_ptr<veFakeConnection>> connections;
    // Four connections are on offer, so a stop after three shows the limit on attempts and not an
    // empty list.
    for (int i = 0; i < 4; ++i) {
        connections.push_back(std::make_shared<veFakeConnection>("c" + QByteArray::number(i)));
        connections.back()->connectResult = false;
        h.loadBalancer.free.push_back(connections.back());
    }
    EXPECT_EQ(h.run(), 500);
    EXPECT_EQ(h.loadBalancer.calls(), 3);
    ASSERT_EQ(h.loadBalancer.returned.size(), 3u);
    // Failed connections go back in the order they were taken, and the fourth stays untouched.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(h.loadBalancer.returned[i], connections[i]);
    EXPECT_EQ(h.handler.statuses, std::vector<int>{500});
    const QByteArray text = log.text();
    // The first two failures announce a retry. The third ends the line without that word, which is
    // why the next check includes the line feed.
    EXPECT_EQ(text.count("Request 42 could not connect the process connection. Retrying..."), 2);
    EXPECT_TRUE(text.contains("Error: Request 42 could not connect the process connection. \n")) << text.constData();
}

// A connection whose process has closed its socket goes to the launcher
// instead of back among the free ones, where the next request would take it
// again; one that failed otherwise goes back. Connections whose processes
// have ended are passed over without counting as failed attempts: a
// restart of all PHP processes ends a whole pool's at once.
TEST(veRequestFlowConnectionTest, ConnectionNobodyListensOnIsMarkedBad)
{
    // The second count lies above the limit on attempts, so the request can only be served if
    // ended processes are not counted against it.
    for (const int ended : {1, veRequestSynch::MaxOpenAttempts + 2}) {
        SCOPED_TRACE(testing::Message() << ended << " ended processes");
        Harness h(answer("\r\nserved"));
        h.loadBalancer.free.clear();
        std::vector<std::shared_ptr<veFakeConnection>> gone;
        for (int i = 0; i < ended; ++i) {
            gone.push_back(std::make_shared<veFakeConnection>("gone" + QByteArray::number(i)));
            gone.back()->connectResult = false;
            // This flag is what sets an ended process apart from `busy` below, whose connect fails
            // as well but which is still there.
            gone.back()->refusedWhenClosed = true;
            h.loadBalancer.free.push_back(gone.back());
        }
        auto busy = std::make_shared<veFakeConnection>("busy");
        busy->connectResult = false;
        h.loadBalancer.free.push_back(busy);
        // The working connection is last in the list, so all the failing ones are passed before
        // it.
        h.loadBalancer.free.push_back(h.connection);
        EXPECT_EQ(h.run(), 0);
        for (const auto& connection : gone)
            EXPECT_TRUE(connection->isBad());
        EXPECT_FALSE(busy->isBad());
        EXPECT_EQ(h.handler.body, "served");
    }
}

TEST(veRequestFlowConnectionTest, OpenSucceedingOnTheThirdAttemptServes)
{
    Harness h;
    h.loadBalancer.free.clear();
    // Two failures leave one attempt of the three, which must still be used.
    for (int i = 0; i < 2; ++i) {
        auto failing = std::make_shared<veFakeConnection>();
        failing->connectResult = false;
        h.loadBalancer.free.push_back(failing);
    }
    h.connection->input = answer("Status: 201 Created\r\n\r\ndone");
    h.loadBalancer.free.push_back(h.connection);
    EXPECT_EQ(h.run(), 201);
    EXPECT_EQ(h.loadBalancer.calls(), 3);
    // The two connections that failed to open are handed back as well as the one that served.
    EXPECT_EQ(h.loadBalancer.returned.size(), 3u);
    EXPECT_EQ(h.handler.body, QByteArray("done"));
    EXPECT_FALSE(h.connection->isBad());
}

TEST(veRequestFlowConnectionTest, AsynchronousRequestReportsItsEnd)
{
    Harness h;
    auto data = std::make_unique<veRequestDataApache>();
    data->setScriptPath(Script);
    veRequestASynch request(std::move(data), h.loadBalancer, h.handler, h.clock.tickMs() + 1000, h.clock.tickMs() + 1000,
                            MimeType, nullptr, h.clock);
    EXPECT_EQ(request.execute(), 0);
    // The asynchronous request has no caller waiting for a return value, so this single call is
    // how its end becomes known.
    EXPECT_EQ(h.handler.requestFinishedCalls, 1);
}

// --- Flushing -------------------------------------------------------------------

// The client gets PHP's output when PHP has nothing more ready: one flush
// for what arrived together, none when the end is already there (the web
// server flushes at the end).
TEST(veRequestFlushTest, FlushesOnlyWhenNothingMoreWaits)
{
    // The leading CRLF is an empty header block, so the body begins within the first record.
    const QByteArray first = veTestRecord(veFastCgiRecord::Stdout, "\r\npart1");
    const QByteArray second = veTestRecord(veFastCgiRecord::Stdout, "part2");
    {
        SCOPED_TRACE("everything at once");
        Harness h(first + second + veTestEndRequest());
        EXPECT_EQ(h.run(), 0);
        EXPECT_EQ(h.handler.events, (QList<QByteArray>{"body part1", "body part2"}));
    }
    {
        SCOPED_TRACE("the script flushed after part1, then went on");
        Harness h(first + second + veTestEndRequest());
        // Only the first record counts as arrived. After part1 the relay would have to wait, and
        // that is the moment for a flush.
        h.connection->arrivedUpTo = static_cast<size_t>(first.size());
        EXPECT_EQ(h.run(), 0);
        // part2 came with the end of the answer: no flush of its own.
        EXPECT_EQ(h.handler.events, (QList<QByteArray>{"body part1", "flush", "body part2"}));
    }
    {
        SCOPED_TRACE("a flush that fails fails the request after output");
        Harness h(first + second + veTestEndRequest());
        h.connection->arrivedUpTo = static_cast<size_t>(first.size());
        // part1 has been sent by the time the flush fails, so the outcome is after output, and the
        // remaining records are still read to keep the connection in order.
        h.handler.flushResult = false;
        EXPECT_EQ(h.run(), 500);
        EXPECT_EQ(h.handler.outcomes, std::vector<veRequestOutcome>{veRequestOutcome::FailedAfterOutput});
        EXPECT_FALSE(h.connection->isBad()) << "the answer was drained";
    }
}

// --- Kept connections ---------------------------------------------------------

TEST(veRequestKeptConnectionTest, ServedRequestsShareOneConnection)
{
    Harness h;
    for (int i = 0; i < 3; ++i) {
        h.connection->input = answer("\r\nok");
        // The fake reads its input from a position that the last round left at the end, so it is
        // rewound along with the new answer.
        h.connection->readPosition = 0;
        // A served connection lands in `returned` and not in `free`, so the test makes it
        // available again by hand.
        h.loadBalancer.free.push_back(h.connection);
        EXPECT_EQ(h.run(), 0);
    }
    // One connect opened it; the next ones kept it.
    EXPECT_EQ(h.connection->connectCalls, 3);
    EXPECT_TRUE(h.connection->isReused());
    EXPECT_EQ(h.connection->disconnectCalls, 0);
    EXPECT_TRUE(h.connection->isConnected());
}

TEST(veRequestKeptConnectionTest, RetiringProcessConnectionIsClosed)
{
    Harness h(answer("\r\nlast"));
    // The first request already reaches the limit, so serving it and closing the connection fall
    // together.
    h.connection->setRequestLimit(1);
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.connection->disconnectCalls, 1);
    EXPECT_FALSE(h.connection->isConnected());
}

// The process behind a kept connection ended just before the request went
// out: not a byte reached it, so the request is served by another process,
// once.
TEST(veRequestKeptConnectionTest, ClosedKeptConnectionIsRetriedOnAnotherProcess)
{
    Harness h;
    auto stale = std::make_shared<veFakeConnection>("stale");
    // Connecting beforehand makes this a kept connection in the eyes of the flow. A fresh one that
    // failed its first write would not be retried, as the WriteErrorWhileSending case shows.
    ASSERT_TRUE(stale->connect()); // left open by an earlier request
    stale->failWriteCall = 0;
    stale->writeFailure = Failure::ThrowUnknown;
    // Put in front so that it is taken before the harness's own connection.
    h.loadBalancer.free.push_front(stale);
    h.connection->input = answer("\r\nserved");
    // A body this small has been read in full before a process is taken, so it can be sent a
    // second time.
    postBody(h, 13);
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.handler.body, QByteArray("served"));
    EXPECT_TRUE(stale->isBad());
    EXPECT_EQ(h.loadBalancer.returned.size(), 2u);
    // The failed first try is not reported to the handler: the request has one outcome, that of
    // the second process.
    EXPECT_EQ(h.handler.outcomes, std::vector<veRequestOutcome>{veRequestOutcome::Served});
}

// Every kept connection of a pool may be found shut at once (a restart):
// the request goes on to the next process, after at most three of them.
TEST(veRequestKeptConnectionTest, SeveralClosedKeptConnectionsInARow)
{
    veTestLog log;
    // Three closed connections are the most a request gets past; the fourth ends it although a
    // working one is waiting behind.
    for (const int closed : {3, 4}) {
        SCOPED_TRACE(testing::Message() << closed << " closed kept connections");
        Harness h(answer("\r\nserved"));
        h.loadBalancer.free.clear();
        std::vector<std::shared_ptr<veFakeConnection>> stale;
        for (int i = 0; i < closed; ++i) {
            stale.push_back(std::make_shared<veFakeConnection>("stale" + QByteArray::number(i)));
            ASSERT_TRUE(stale.back()->connect());
            stale.back()->failWriteCall = 0;
            stale.back()->writeFailure = Failure::ThrowUnknown;
            h.loadBalancer.free.push_back(stale.back());
        }
        h.loadBalancer.free.push_back(h.connection);
        const int status = h.run();
        if (closed <= veRequestSynch::MaxOpenAttempts) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(h.handler.body, "served");
        } else {
            EXPECT_EQ(status, 500);
            // The working connection is fifth in the list in this round and must not have received
            // a byte.
            EXPECT_TRUE(h.connection->output.isEmpty()) << "no fourth process is tried";
        }
        for (const auto& connection : stale)
            EXPECT_TRUE(connection->isBad());
    }
    const QByteArray text = log.text();
    // The log spans both rounds: three closed connections in the first and the three that were
    // retried in the second make 6. The fourth of the second round gives the single error line.
    EXPECT_EQ(text.count("closed by the process ("), 6) << text.constData();
    EXPECT_EQ(text.count("Error: Request for /srv/www/index.php: Unable to send request (unknown error)"), 1);
}

// A connection that fails once the process has (part of) the request is not
// retried: the process may have run the script, and a script that kills its
// process would kill a second one and repeat what it did.
TEST(veRequestKeptConnectionTest, RequestThatReachedAProcessIsNotRetried)
{
    struct Case {
        const char* name;
        bool kept;
        size_t writtenBeforeFailure; // the write fails when set, else the read
    };
    // The three cases cover both reasons not to retry: the whole request was sent and the read
    // failed, or some bytes had left before the write broke.
    for (const Case& c : {Case{"a fresh connection's read fails", false, 0},
                          Case{"a kept connection's read fails", true, 0},
                          Case{"a kept connection breaks after part of the request", true, 100}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.kept) {
            ASSERT_TRUE(h.connection->connect());
        }
        if (c.writtenBeforeFailure > 0) {
            h.connection->failWriteCall = 0;
            h.connection->writeFailure = Failure::ThrowUnknown;
            // 100 bytes get through before the failure, which is what separates this case from the
            // retried ones above, where nothing was written.
            h.connection->writtenBeforeFailure = c.writtenBeforeFailure;
        } else {
            h.connection->input.clear();
            h.connection->endOfInput = Failure::ThrowUnknown;
        }
        auto spare = std::make_shared<veFakeConnection>("spare");
        h.loadBalancer.free.push_back(spare);
        EXPECT_EQ(h.run(), 500);
        // The spare connection works and is free, so the missing connect shows a decision not to
        // retry and not a lack of processes.
        EXPECT_EQ(spare->connectCalls, 0);
        EXPECT_TRUE(h.connection->isBad());
    }
}

// --- The client's body ------------------------------------------------------

TEST(veRequestBodyTest, SmallBodyIsReadBeforeAProcessIsTaken)
{
    Harness h;
    postBody(h, 1000);
    // The body takes four reads of 300, 300, 300 and 100 bytes, so reading ahead must go on until
    // all of it is there.
    h.handler.clientSlice = 300;
    h.loadBalancer.free.clear();
    EXPECT_EQ(h.run(), 503);
    // All of it was read although no process was free.
    EXPECT_EQ(h.handler.clientBodyPosition, 1000u);
    EXPECT_EQ(h.loadBalancer.calls(), 1);
}

TEST(veRequestBodyTest, SlowClientIsAnswered408WithoutTakingAProcess)
{
    veTestLog log;
    for (const veBodyRead end : {veBodyRead::TimedOut, veBodyRead::ClientGone}) {
        Harness h;
        postBody(h, 1000);
        // 990 of the 1000 announced bytes arrive before the client stalls or leaves.
        h.handler.clientBody.chop(10);
        h.handler.clientEnd = end;
        EXPECT_EQ(h.run(), end == veBodyRead::TimedOut ? 408 : 400);
        // Here no process was taken yet, so there is none to drain, unlike with the streamed
        // bodies in the table of flow cases.
        EXPECT_EQ(h.loadBalancer.calls(), 0);
        EXPECT_TRUE(h.connection->output.isEmpty());
        EXPECT_EQ(h.handler.outcomes, std::vector<veRequestOutcome>{veRequestOutcome::FailedBeforeOutput});
    }
}

TEST(veRequestBodyTest, BodyReadsAreBoundedByTheRequestTime)
{
    Harness h;
    postStreamedBody(h);
    auto request = h.makeRequest(9000, 5000);
    // 1500 of the 9000 ms pass before the request runs, which leaves 7500 for every body read. The
    // 5000 ms for getting a connection play no part in it.
    h.clock.advanceMs(1500);
    EXPECT_EQ(request->execute(), 0);
    ASSERT_FALSE(h.handler.bodyTimeouts.empty());
    for (unsigned int timeout : h.handler.bodyTimeouts)
        EXPECT_EQ(timeout, 7500u);
}

// A client that leaves after the request time is used up still lets the
// process finish its answer, which is read and dropped, so that a healthy
// process is not killed for the client's fault.
TEST(veRequestBodyTest, ProcessGetsAGracePeriodOnceTheClientLeft)
{
    Harness h;
    postStreamedBody(h);
    h.handler.clientBody.chop(50000);
    h.handler.clientEnd = veBodyRead::TimedOut;
    auto request = h.makeRequest(100, 50);
    // The clock passes the 100 ms request time by 900 ms, so the remaining time is 0 when the
    // answer has to be read.
    h.clock.advanceMs(1000);
    EXPECT_EQ(request->execute(), 408);
    EXPECT_FALSE(h.connection->isBad());
    ASSERT_FALSE(h.connection->readTimeouts.empty());
    // Reads with the remaining time would get 0 ms and fail at once, and the connection would be
    // marked bad; the grace period replaces it.
    for (unsigned int timeout : h.connection->readTimeouts)
        EXPECT_EQ(timeout, veRequestSynch::DrainGraceMs);
}

// --- Bodies of unknown length ----------------------------------------------------

// The parameters and the body a request sent, from its records.
struct SentRequest
{
    QList<QByteArray> pairs;
    QByteArray body;
};

SentRequest sentRequest(const QByteArray& output)
{
    SentRequest sent;
    for (const Record& r : parseRecords(output)) {
        // The begin-request record is neither type and drops out here, so the result holds just
        // the parameters and the body.
        if (r.type == P)
            sent.pairs += decodePairs(r.content);
        else if (r.type == S)
            sent.body += r.content;
    }
    return sent;
}

struct SpooledCase
{
    const char* name;
    int length;
    // The largest body accepted without a length, handed to the request through setBodySpooling().
    int maxLength;
    bool spoolRefuses;
    veBodyRead end;
    int status;
    // How many spool files the request is expected to have made, also when it then fails.
    int spoolFiles;
    const char* logLine;
};

void PrintTo(const SpooledCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr int Limit = int(veRequestSynch::BodyPrefetchLimit);

// Both limits are inclusive: a body of exactly the prefetch limit makes no file, and 300000 bytes
// pass a maximum of 300000. One byte more gives 413, by which time a spool file has already been
// made. A body the web server itself finds too large also gives 413, with no file.
const SpooledCase SpooledCases[] = {
    {"SmallBodyStaysInMemory", 1000, 1 << 20, false, veBodyRead::End, 0, 0, nullptr},
    {"BodyOfExactlyThePrefetchLimitStaysInMemory", Limit, 1 << 20, false, veBodyRead::End, 0, 0, nullptr},
    {"EmptyBody", 0, 1 << 20, false, veBodyRead::End, 0, 0, nullptr},
    {"LargeBodyGoesToASpoolFile", 300000, 1 << 20, false, veBodyRead::End, 0, 1, nullptr},
    {"BodyAtTheMaximumIsTaken", 300000, 300000, false, veBodyRead::End, 0, 1, nullptr},
    {"BodyOverTheMaximumIs413", 300001, 300000, false, veBodyRead::End, 413, 1,
     "Info: Request for /srv/www/index.php: The request body, sent without its length, is larger than "
     "maxBodyWithoutLengthKB (300000 bytes)."},
    {"BodyOverTheWebServersLimitIs413", 1000, 1 << 20, false, veBodyRead::TooLarge, 413, 0, nullptr},
    {"ClientThatStallsIs408", 100000, 1 << 20, false, veBodyRead::TimedOut, 408, 1,
     "The client did not send its request body within 'Request Timeout'."},
    {"ClientThatLeavesIs400", 100, 1 << 20, false, veBodyRead::ClientGone, 400, 0,
     "The client went away while sending its request body."},
    {"NoSpoolFileIs500", 100000, 1 << 20, true, veBodyRead::End, 500, 0,
     "Error: Request for /srv/www/index.php: Unable to keep the request body: cannot make a spool file in /nowhere"},
};

class veRequestSpooledBodyTest : public ::testing::TestWithParam<SpooledCase>
{
protected:
    veTestLog m_log;
};

// A body sent without its length is read whole before a process is taken,
// then sent with its length like any other.
TEST_P(veRequestSpooledBodyTest, IsReadWholeThenSentWithItsLength)
{
    const SpooledCase& c = GetParam();
    Harness h(answer("\r\nok"));
    h.environment.add("HTTP_TRANSFER_ENCODING=chunked");
    h.environment.add("REQUEST_METHOD=POST");
    // The bytes start out uninitialised, and the loop below sets every one of them.
    h.handler.clientBody = QByteArray(c.length, Qt::Uninitialized);
    for (int i = 0; i < c.length; ++i)
        h.handler.clientBody[i] = char('a' + i % 23);
    // Larger bodies arrive over several reads. 30000 is not a multiple of the pattern's period of
    // 23, so slices put together in the wrong order would not match.
    h.handler.clientSlice = 30000;
    h.handler.clientEnd = c.end;
    veFakeBodySpool spool;
    spool.refuse = c.spoolRefuses;
    h.prepareData = [](veRequestDataApache& data) { data.setBodyLengthUnknown(true); };
    auto request = h.makeRequest();
    // Set after the request is made but before it runs, since the body is read at the start of
    // execute().
    request->setBodySpooling({uint64_t(c.maxLength), "maxBodyWithoutLengthKB", &spool});
    EXPECT_EQ(request->execute(), c.status);
    EXPECT_EQ(int(spool.files.size()), c.spoolFiles);
    if (c.logLine) {
        const QByteArray text = m_log.text();
        EXPECT_TRUE(text.contains(c.logLine)) << text.constData();
    }
    if (c.status != 0) {
        EXPECT_EQ(h.loadBalancer.calls(), 0) << "no process is taken for a body that is not taken";
        EXPECT_EQ(h.handler.statuses, std::vector<int>{c.status});
        // A refused body never reached a process, so there are no sent records to examine.
        return;
    }
    const SentRequest sent = sentRequest(h.connection->output);
    EXPECT_EQ(sent.body, h.handler.clientBody);
    // The length is the number of bytes counted while reading, and it is sent for an empty body
    // too, as CONTENT_LENGTH=0.
    EXPECT_TRUE(sent.pairs.contains("CONTENT_LENGTH=" + QByteArray::number(c.length))) << sent.pairs.join(' ').constData();
    EXPECT_FALSE(sent.pairs.contains("HTTP_TRANSFER_ENCODING=chunked")) << "the body is no longer chunked";
    EXPECT_TRUE(sent.pairs.contains("REQUEST_METHOD=POST"));
    if (c.spoolFiles > 0) {
        // The file holds the body from its first byte, including what had been read before the
        // file was needed.
        EXPECT_EQ(*spool.files[0], h.handler.clientBody);
    }
    EXPECT_EQ(h.handler.body, "ok");
}

INSTANTIATE_TEST_SUITE_P(Cases, veRequestSpooledBodyTest, ::testing::ValuesIn(SpooledCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The spooled body is at hand: a kept connection found closed sends it
// whole to another process.
TEST(veRequestSpooledBodyRetryTest, SpooledBodyGoesWholeToAnotherProcess)
{
    Harness h(answer("\r\nserved"));
    auto stale = std::make_shared<veFakeConnection>("stale");
    ASSERT_TRUE(stale->connect());
    stale->failWriteCall = 0;
    stale->writeFailure = Failure::ThrowUnknown;
    h.loadBalancer.free.push_front(stale);
    // Well above the size kept in memory, so the second process can only get the body from the
    // spool.
    h.handler.clientBody = QByteArray(200000, 'r');
    h.prepareData = [](veRequestDataApache& data) { data.setBodyLengthUnknown(true); };
    veFakeBodySpool spool;
    auto request = h.makeRequest();
    request->setBodySpooling({1 << 20, "maxBodyWithoutLengthKB", &spool});
    EXPECT_EQ(request->execute(), 0);
    EXPECT_EQ(h.handler.body, "served");
    // The whole body is expected at the second process: sending starts again at the beginning and
    // does not go on where the first try stopped.
    EXPECT_EQ(sentRequest(h.connection->output).body, h.handler.clientBody);
    EXPECT_TRUE(stale->isBad());
}

// --- Statistics -------------------------------------------------------------

TEST(veRequestStatisticsTest, EveryRequestIsCountedForItsProcess)
{
    veStatsMsgCreator& creator = veStatsMsgCreator::instance();
    veStatisticsService& service = veStatisticsService::instance();
    // The service takes ownership of the collector, so a plain pointer is kept for the checks. It
    // may be used only until setCollector(nullptr) at the end.
    auto owned = std::make_unique<veStatisticsCollector>(1, QByteArray(), false);
    veStatisticsCollector* collector = owned.get();
    service.setCollector(std::move(owned));
    creator.setEnabled(true);

    Harness served(answer("Status: 200\r\n\r\nok"));
    // A record of type 8 breaks the relay, so this request fails; it has to be counted just like
    // the served one.
    Harness failed(veTestRecord(8, ""));
    for (Harness* h : {&served, &failed}) {
        // The test posts these two messages itself, so the collector knows the request and the
        // process before the flow reports on them.
        service.post(creator.createNewRequest(RequestId));
        service.post(creator.createProcessStarted(h->connection, 4321));
        h->run();
        // Without the flush, posted messages might still be waiting when the counters are read.
        service.flush();
    }
    // The creator and the service are process-wide, so both are put back for the tests that
    // follow.
    creator.setEnabled(false);

    EXPECT_EQ(collector->totalRequests(), 2u);
    EXPECT_EQ(collector->completedRequests(), 2u);
    EXPECT_TRUE(collector->requests().empty());
    for (Harness* h : {&served, &failed}) {
        // Both harness connections carry the same path, so it is the serial that keeps the two
        // processes apart.
        const veProcessStats& process = collector->processes().at(creator.processSerial(h->connection));
        EXPECT_EQ(process.requestsServed, 1u);
    }
    service.setCollector(nullptr);
}

// --- Deadlines --------------------------------------------------------------

TEST(veRequestDeadlineTest, TimeOutsSurviveTheTickWrap)
{
    Harness h;
    postBody(h, 13);
    h.clock.setMs(0xFFFFFF00u); // 256 ms before the wrap
    auto request = h.makeRequest(30000, 5000);
    // The deadline is 0xFFFFFF00 + 30000, which wraps to 29744. A plain comparison with the clock
    // would take it for long past.
    EXPECT_LT(request->requestDeadline(), 0xFFFFFF00u) << "the deadlines lie beyond the wrap";
    h.clock.setMs(0x00000100u); // 512 ms later, after the wrap
    EXPECT_EQ(request->execute(), 0);
    ASSERT_EQ(h.loadBalancer.timeouts.size(), 1u);
    // 256 ms before the wrap and 256 after it make 512 ms used, which leaves 4488 for the
    // connection and 29488 for writes and reads.
    EXPECT_EQ(h.loadBalancer.timeouts[0], 5000u - 512u);
    ASSERT_FALSE(h.connection->writeTimeouts.empty());
    for (unsigned int timeout : h.connection->writeTimeouts)
        EXPECT_EQ(timeout, 30000u - 512u);
    for (unsigned int timeout : h.connection->readTimeouts)
        EXPECT_EQ(timeout, 30000u - 512u);
}

TEST(veRequestDeadlineTest, PassedDeadlinesGiveZero)
{
    Harness h;
    h.clock.setMs(0xFFFFFFF0u);
    auto request = h.makeRequest(100, 50);
    // The deadlines wrapped to 84 and 34 while the clock now stands at 984. Unsigned subtraction
    // alone would give a time-out of weeks, so passed deadlines have to come out as 0.
    h.clock.advanceMs(1000); // wraps, and both deadlines are behind it
    request->execute();
    // The load balancer is still asked once, with no time to wait, so a connection that is free at
    // that moment can be used.
    EXPECT_EQ(h.loadBalancer.timeouts, std::vector<unsigned int>{0});
    for (unsigned int timeout : h.connection->writeTimeouts)
        EXPECT_EQ(timeout, 0u);
}

} // namespace
