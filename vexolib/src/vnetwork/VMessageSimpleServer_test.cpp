/*
 * Runs the server and the client peer against each other over real loopback connections.
 * LiveServer owns a thread in which a server is built, reports its port through a promise and
 * serves until the destructor stops it. Test clients then connect to that port from the test's
 * thread: ask() makes one complete exchange, while expectClosedAfter() sends a frame that must end
 * in a closed connection. As the server talks to one client at a time, a successful ask() after a
 * bad client also shows that the bad one was let go.
 */
#include "VException.h"
#include "VMessage.h"
#include "VMessageHandler.h"
#include "VMessageSimpleServer.h"
#include "VNetworkPeer.h"

#include <gtest/gtest.h>

#include <QDataStream>
#include <QThread>
#include <QtEndian>

#include <future>
#include <memory>

namespace {

// Answers every message with its text reversed and its number plus one; the
// number -1 ends the conversation.
struct EchoHandler : VMessageHandler {
    VMessage* handleMessage(VMessage* message) override
    {
        if (message->getIntData() == -1)
            return nullptr;
        auto* reply = new VMessage;
        QString text = message->getStringData();
        // The reversal works on UTF-16 units, so "next" becomes "txen", but a character stored as
        // a surrogate pair would come back broken. Test texts must avoid those.
        std::reverse(text.begin(), text.end());
        reply->setStringType(message->getStringType());
        reply->setIntData(message->getIntData() + 1);
        reply->setStringData(text);
        return reply;
    }
};

// A server on 127.0.0.1 run by a thread of its own; stopped and joined at
// the end of the test.
class LiveServer
{
public:
    // Returns only once the server listens, so a test may connect at once. The server is built
    // inside the lambda because it has to belong to the thread that calls start(). Port 0 lets the
    // system choose a free port, which comes back through the promise.
    explicit LiveServer(bool withHandler = true, int messageTimeoutMs = 30000)
    {
        auto ready = _listening.get_future();
        // A thread of the toolkit's own, which frees its per-thread data.
        _thread.reset(QThread::create([this, withHandler, messageTimeoutMs] {
            VMessageSimpleServer server(0, {}, QHostAddress(QHostAddress::LocalHost));
            server.setMessageTimeout(messageTimeoutMs);
            if (withHandler)
                server.registerMessageHandler(QStringLiteral("VMessage"), new EchoHandler);
            // Stored before the promise is fulfilled: when the constructor returns, the destructor
            // can already reach the server, even if no client ever came.
            _server = &server;
            _listening.set_value(server.serverPort());
            server.start();
            _server = nullptr;
        }));
        _thread->start();
        _port = ready.get();
    }
    ~LiveServer()
    {
        _server.load()->stop();
        // The thread uses this object's members and the server lives on its stack, so it must have
        // ended before the members are destroyed.
        _thread->wait();
    }
    unsigned short port() const { return _port; }

private:
    std::promise<unsigned short> _listening;
    std::unique_ptr<QThread> _thread;
    std::atomic<VMessageSimpleServer*> _server{nullptr};
    unsigned short _port = 0;
};

QByteArray be32(qint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<qint32>(value, bytes.data());
    return bytes;
}

// One request and its reply through a fresh client.
std::unique_ptr<VMessage> ask(unsigned short port, const QString& text, int number)
{
    VNetworkPeer peer;
    peer.setTimeout(10000);
    peer.connect("127.0.0.1", port);
    VMessage request;
    request.setStringType(QStringLiteral("t"));
    request.setStringData(text);
    request.setIntData(number);
    QDataStream stream(&peer);
    stream << static_cast<const VMessage*>(&request);
    // Pushes out what the stream has left in the socket's buffer before the read below starts
    // waiting for the answer.
    peer.flush();
    VMessage* reply = nullptr;
    stream >> reply;
    return std::unique_ptr<VMessage>(reply);
}

// Sends `bytes` and expects the server to close the connection unanswered
// (it may do so before it has read everything).
void expectClosedAfter(unsigned short port, const QByteArray& bytes)
{
    VNetworkPeer peer;
    peer.setTimeout(10000);
    peer.connect("127.0.0.1", port);
    char byte;
    try {
        // A frame refused on its size alone can be closed while the rest is still being sent. The
        // send then fails with a write error, which counts as the expected close.
        peer.sendBuffer(bytes.constData(), bytes.size());
    } catch (const VException& e) {
        EXPECT_NE(std::string(e.what()).find("Write error"), std::string::npos) << e.what();
        return;
    }
    try {
        peer.receiveBuffer(&byte, 1);
        ADD_FAILURE() << "the server answered a malformed frame";
    } catch (const VException& e) {
        // Insists on the text for a closed connection. A server that merely kept silent would give
        // "Network timeout error (10000)" after ten seconds and fail the test.
        EXPECT_NE(std::string(e.what()).find("Network error while waiting for read"), std::string::npos) << e.what();
    }
}

TEST(VMessageSimpleServerTest, ServesAConversationAndSurvivesMalformedFrames)
{
    LiveServer server;
    {
        // This peer lives in a block of its own so that its connection ends here; otherwise the
        // clients below would wait behind it. Its three round trips share one connection, and the
        // last one turns "abc2" and 2 into "2cba" and 3.
        VNetworkPeer peer;
        peer.connect(QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(server.port())));
        QDataStream stream(&peer);
        for (int i = 0; i < 3; ++i) {
            VMessage request;
            request.setStringData(QStringLiteral("abc%1").arg(i));
            request.setIntData(i);
            stream << static_cast<const VMessage*>(&request);
            peer.flush();
            VMessage* raw = nullptr;
            stream >> raw;
            std::unique_ptr<VMessage> reply(raw);
            EXPECT_EQ(reply->getStringData(), QStringLiteral("%1cba").arg(i));
            EXPECT_EQ(reply->getIntData(), i + 1);
        }
    }

    const QByteArray good = VMessageCodec::encode(VMessage());
    // Drops the two 4-byte lengths in front, leaving the class name and the properties, so that
    // the cases can put other lengths before them.
    const QByteArray body = good.mid(8);
    QByteArray otherClass = body;
    // The replacement has the same number of letters, so the lengths stay right and only the class
    // name can be the reason for the refusal.
    otherClass.replace("VMessage", "VMassage");
    // Keeps the 13 bytes of the class name: a 4-byte length, eight letters and a zero. The loop
    // adds 100000 levels of 9 bytes, 900013 bytes in all, which stays below the default size cap,
    // so the size check alone does not refuse it.
    QByteArray nested = body.left(13);
    for (int i = 0; i < 100000; ++i)
        nested += be32(9) + QByteArray(1, '\0') + be32(1);
    const struct {
        const char* what;
        QByteArray bytes;
    } malformed[] = {
        {"negative size", be32(-5) + good.mid(4)},
        {"huge size", be32(0x7fffffff) + be32(0x7fffffff) + QByteArray(1000, 'x')},
        {"lengths disagree", be32(body.size()) + be32(body.size() + 8) + body + QByteArray(8, '\0')},
        {"nested variants", be32(nested.size()) + be32(nested.size()) + nested},
        {"unknown class", be32(body.size()) + be32(body.size()) + otherClass},
        {"trailing bytes", be32(body.size() + 1) + be32(body.size() + 1) + body + "!"},
    };
    for (const auto& m : malformed) {
        SCOPED_TRACE(m.what);
        expectClosedAfter(server.port(), m.bytes);
        const auto reply = ask(server.port(), QStringLiteral("next"), 41);
        EXPECT_EQ(reply->getStringData(), QStringLiteral("txen"));
        EXPECT_EQ(reply->getIntData(), 42);
    }
}

TEST(VMessageSimpleServerTest, NoHandlerClosesTheConnection)
{
    LiveServer server(false);
    VMessage request;
    // The frame itself is well formed; the close comes from there being no handler for its class.
    expectClosedAfter(server.port(), VMessageCodec::encode(request));
}

TEST(VMessageSimpleServerTest, SlowSenderIsCutOffAndTheNextClientServed)
{
    LiveServer server(true, 300);
    VNetworkPeer slow;
    slow.connect("127.0.0.1", server.port());
    const QByteArray frame = VMessageCodec::encode(VMessage());
    // Half a frame, then nothing: the server gives up on this message.
    slow.sendBuffer(frame.constData(), frame.size() / 2);
    char byte;
    // The server's limit is 300 ms while this client would wait 30 s, so the exception comes from
    // the server closing the connection.
    EXPECT_THROW(slow.receiveBuffer(&byte, 1), VException);
    EXPECT_EQ(ask(server.port(), QStringLiteral("ab"), 1)->getStringData(), QStringLiteral("ba"));
}

TEST(VMessageSimpleServerTest, StopEndsAnIdleServerAndFreesTheHandlers)
{
    // The destructor of LiveServer stops and joins; a server that never sees
    // a client must end as well.
    { LiveServer server; }
    EXPECT_EQ(VMessageHandlerFactory::getInstance()->getHandler(QStringLiteral("VMessage")), nullptr);
}

TEST(VNetworkPeerTest, ReceiveTimesOutAndConnectErrorsAreNamed)
{
    LiveServer server;
    VNetworkPeer peer;
    peer.setTimeout(200);
    peer.connect("127.0.0.1", server.port());
    try {
        peer.connect("127.0.0.1", server.port());
        ADD_FAILURE() << "connected twice";
    } catch (const VException& e) {
        // The inner message arrives wrapped in "Connection error to ...", hence the search for a
        // part. The failed second call leaves the first connection open, and the receive below
        // uses it.
        EXPECT_NE(std::string(e.what()).find("The socket is already connected. Please disconnect first."),
                  std::string::npos);
    }
    int value = 0;
    try {
        // The server is itself waiting for a request and sends nothing, so the peer's own 200 ms
        // run out first.
        value = peer.receiveInt32();
        ADD_FAILURE() << "received " << value;
    } catch (const VException& e) {
        EXPECT_STREQ(e.what(), "Network timeout error (200)");
    }
    // A time-out closes the connection as well, so a late answer can't be taken for the reply to a
    // later request.
    EXPECT_EQ(peer.state(), QAbstractSocket::UnconnectedState);

    // The three cases fail at different stages: the scheme check, the name lookup and the connect
    // itself. The ".invalid" domain is reserved and never resolves, and the last case needs port 1
    // of this machine to have no listener. The lookup text is compared only up to the system's own
    // wording.
    const struct {
        QUrl url;
        const char* error;
    } failures[] = {
        {QUrl(QStringLiteral("http://127.0.0.1:1")), "Unsupported protocol: http"},
        {QUrl(QStringLiteral("tcp://no-such-host.invalid:1")), "Connection error to no-such-host.invalid:1 (Can't resolve host"},
        {QUrl(QStringLiteral("tcp://127.0.0.1:1")), "Connection error to 127.0.0.1:1 (connect() failed: Connection refused)"},
    };
    for (const auto& f : failures) {
        VNetworkPeer other;
        try {
            other.connect(f.url);
            ADD_FAILURE() << "connected to " << f.url.toString().toStdString();
        } catch (const VException& e) {
            EXPECT_NE(std::string(e.what()).find(f.error), std::string::npos) << e.what();
        }
    }
}

} // namespace
