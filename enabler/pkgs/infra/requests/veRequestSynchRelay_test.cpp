// How STDOUT records become status, headers and body, wherever the PHP
// process cuts its output into records.
#include "veFakeConnection.h"
#include "veFakeLoadBalancer.h"
#include "veFastCgiRecord.h"
#include "veRecordingResponseHandler.h"
#include "veRequestSynch.h"
#include "veTestRecord.h"

#include "vexoTestPrint.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

// Copies of what the handler and the request held, since both are gone when relay() returns.
// `status` is the request's final value, `statuses` the calls the handler received.
struct Outcome
{
    bool result;
    Headers headers;
    int headersCompleteCalls;
    QByteArray body;
    int status;
    std::vector<int> statuses;
    bool bodyBeforeHeaders;
};

// Relays `stream` (records) and tells what reached the response handler.
Outcome relay(const QByteArray& stream)
{
    // Needed only to construct the request: readResponse() is handed its connection directly, so
    // nothing is sent and no connection is taken from here.
    veFakeLoadBalancer loadBalancer;
    veRecordingResponseHandler handler;
    auto data = std::make_unique<veRequestDataApache>();
    data->setScriptPath("/srv/www/page.php");
    veRequestSynch request(std::move(data), loadBalancer, handler, 0, 0, "application/x-httpd-php");
    veFakeConnection connection;
    connection.input = stream;
    const bool result = request.readResponse(connection);
    // The values fill Outcome by position, so their order has to follow its fields.
    return {result,
            handler.headers,
            handler.headersCompleteCalls,
            handler.body,
            request.requestData().status(),
            handler.statuses,
            handler.bodyBeforeHeaders};
}

QByteArray stdoutRecords(const QList<QByteArray>& pieces)
{
    QByteArray stream;
    // An empty piece becomes an empty STDOUT record in the middle of the stream, which the relay
    // must pass over without taking it for the end of the answer.
    for (const QByteArray& piece : pieces)
        stream += veTestRecord(veFastCgiRecord::Stdout, piece, veFastCgiRecord::paddingFor(piece.size()));
    return stream + veTestRecord(veFastCgiRecord::Stdout, "") + veTestEndRequest();
}

// Two cookies of the same name show that duplicates are kept in order, and the blank line inside
// the body shows that only the first one ends the headers.
const QByteArray Response = "X-Powered-By: PHP/8.2\r\n"
                            "Status: 404 Not Found\r\n"
                            "Set-Cookie: a=1\r\n"
                            "Set-Cookie: b=2\r\n"
                            "Content-type: text/html; charset=UTF-8\r\n"
                            "\r\n"
                            "<p>body\r\n\r\nstill body</p>";

// Status is passed on as a header as well as being evaluated, so it is expected in this list too.
const Headers ResponseHeaders = {{"X-Powered-By", "PHP/8.2"},
                                 {"Status", "404 Not Found"},
                                 {"Set-Cookie", "a=1"},
                                 {"Set-Cookie", "b=2"},
                                 {"Content-type", "text/html; charset=UTF-8"}};

void expectWholeResponse(const Outcome& o)
{
    EXPECT_TRUE(o.result);
    EXPECT_EQ(o.headers, ResponseHeaders);
    EXPECT_EQ(o.headersCompleteCalls, 1);
    EXPECT_EQ(o.body, QByteArray("<p>body\r\n\r\nstill body</p>"));
    EXPECT_EQ(o.status, 404);
    EXPECT_EQ(o.statuses, std::vector<int>{404});
    EXPECT_FALSE(o.bodyBeforeHeaders);
}

TEST(veRequestRelayTest, SplitAtEveryOffset)
{
    // Both ends are included: a cut at 0 or at the full size puts an empty record before or after
    // the whole response.
    for (qsizetype cut = 0; cut <= Response.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        expectWholeResponse(relay(stdoutRecords({Response.left(cut), Response.mid(cut)})));
    }
}

TEST(veRequestRelayTest, SplitTwiceAroundEveryLineEnd)
{
    // Three records, each cut placed within two bytes of a line feed.
    QList<qsizetype> cuts;
    // Offsets beyond either end are dropped. Line feeds two bytes apart, as in the blank line,
    // give some cuts twice, which only repeats a case.
    for (qsizetype i = 0; i < Response.size(); ++i)
        if (Response[i] == '\n')
            for (qsizetype d = -2; d <= 2; ++d)
                if (i + d >= 0 && i + d <= Response.size())
                    cuts.append(i + d);
    for (qsizetype first : cuts)
        for (qsizetype second : cuts) {
            // The middle piece is second - first bytes long, so the cuts must be in order; equal
            // cuts are kept and give an empty middle record.
            if (second < first)
                continue;
            SCOPED_TRACE(testing::Message() << "cuts at " << first << " and " << second);
            expectWholeResponse(relay(stdoutRecords(
                {Response.left(first), Response.mid(first, second - first), Response.mid(second)})));
        }
}

TEST(veRequestRelayTest, OneByteARecord)
{
    // No record holds a full line or even a full CRLF, so everything the relay knows must carry
    // over from one record to the next.
    QList<QByteArray> bytes;
    for (char c : Response)
        bytes.append(QByteArray(1, c));
    expectWholeResponse(relay(stdoutRecords(bytes)));
}

struct RelayCase
{
    const char* name;
    QByteArray stream;
    Headers headers;
    int status;
    std::vector<int> statuses;
    QByteArray body;
};

// GoogleTest finds this through argument-dependent lookup and prints the case's name instead of a
// dump of the struct.
void PrintTo(const RelayCase& c, std::ostream* out)
{
    *out << c.name;
}

// The rules pinned here: a leading HTTP status line sets the status but is not a header; only 404
// is told to the handler; spaces before a value are dropped and those after it kept, so "B:  two
// " gives "two  "; a STDERR record may fall inside the header block; 255 is the largest padding
// the one-byte field allows.
const RelayCase RelayCases[] = {
    {"StatusLineAtTheStartOfARecord", stdoutRecords({"HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\n"}),
     {{"Location", "/next"}}, 302, {}, ""},
    {"Status404WithReasonPhrase", stdoutRecords({"Status: 404 Not Found\r\n\r\n"}), {{"Status", "404 Not Found"}},
     404, {404}, ""},
    {"Status404WithoutReasonPhrase", stdoutRecords({"Status: 404\r\n\r\n"}), {{"Status", "404"}}, 404, {404}, ""},
    {"OtherStatusIsOnlyStored", stdoutRecords({"Status: 500 Oops\r\n\r\n"}), {{"Status", "500 Oops"}}, 500, {}, ""},
    {"LongerNameIsAnOrdinaryHeader", stdoutRecords({"Status-Code: 1\r\n\r\n"}), {{"Status-Code", "1"}}, 0, {}, ""},
    {"HeadersAndBodyInOneRecord", stdoutRecords({"A: 1\r\n\r\nBODY"}), {{"A", "1"}}, 0, {}, "BODY"},
    {"BareLineFeeds", stdoutRecords({"A: 1\nB:  two  \n\nBODY\n"}), {{"A", "1"}, {"B", "two  "}}, 0, {}, "BODY\n"},
    {"LineWithoutColonIsIgnored", stdoutRecords({"garbage\r\nA: 1\r\n\r\n"}), {{"A", "1"}}, 0, {}, ""},
    {"EmptyValue", stdoutRecords({"A:\r\n\r\n"}), {{"A", ""}}, 0, {}, ""},
    {"PaddingAndStderrAreSkipped",
     veTestRecord(veFastCgiRecord::Stdout, "A: 1\r\n", 7) + veTestRecord(veFastCgiRecord::Stderr, "warn", 4) +
         veTestRecord(veFastCgiRecord::Stdout, "\r\nX", 255) + veTestEndRequest(),
     {{"A", "1"}}, 0, {}, "X"},
};

class veRequestRelayCaseTest : public ::testing::TestWithParam<RelayCase>
{
};

TEST_P(veRequestRelayCaseTest, Relays)
{
    const RelayCase& c = GetParam();
    const Outcome o = relay(c.stream);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(o.headers, c.headers);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.statuses, c.statuses);
    EXPECT_EQ(o.body, c.body);
    EXPECT_FALSE(o.bodyBeforeHeaders);
}

// The generator turns each case's name into the test's name, so the names must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, veRequestRelayCaseTest, ::testing::ValuesIn(RelayCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
