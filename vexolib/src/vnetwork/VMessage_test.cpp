/*
 * Pins down the byte format of messages, the ownership rules of the handler factory and the
 * decisions of the address verifier, all without a network. Known frames are decoded and encoded
 * again, and damaged copies of the first one must fail with a particular error text. Frames are
 * read from memory through the same stream operators that sockets use. The frame size cap and the
 * handler factory are shared by the whole process, so the tests that change them put them back or
 * empty them before they end.
 */
#include "VIpVerifier.h"
#include "VException.h"
#include "VMessage.h"
#include "VMessageHandler.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDataStream>
#include <QVariant>
#include <QtEndian>

#include <arpa/inet.h>

#include <memory>

namespace {

// Frames printed by golden_frames.py (built with Python's struct).
struct Golden {
    QString stringType;
    int intData;
    QString stringData;
    // The whole frame in hexadecimal, both lengths included.
    const char* hex;
};

// The first frame's body has 0x30 = 48 bytes: 13 for the class name with its length and closing
// zero, 17 for "ping", 9 for the number and 9 for the empty text. A property is a 4-byte type, a
// null flag and the value. A null text has flag 1 and length ffffffff, an empty one flag 0 and
// length 0. In the third frame the last character takes two UTF-16 units, so its text has 14 units
// or 0x1c bytes.
const Golden goldenFrames[] = {
    {QStringLiteral("ping"), 7, QStringLiteral(""),
     "000000300000003000000009564d657373616765000000000a000000000800700069006e00670000000200000000070000000a0000000000"},
    {QString(), 0, QString(),
     "000000280000002800000009564d657373616765000000000a01ffffffff0000000200000000000000000a01ffffffff"},
    {QStringLiteral("t\u00e9\u20ac"), -5, QStringLiteral("data with a \U0001F600"),
     "0000004a0000004a00000009564d657373616765000000000a0000000006007400e920ac0000000200fffffffb0000000a000000001c0064"
     "00610074006100200077006900740068002000610020d83dde00"},
};

// Returns a message the caller must delete. The end check is reached only when decoding succeeds;
// it catches a reader that would leave bytes behind to be taken for the start of the next frame.
VMessage* readFrom(QByteArray bytes)
{
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    VMessage* message = nullptr;
    stream >> message;
    EXPECT_TRUE(buffer.atEnd()) << "the reader left bytes of the frame behind";
    return message;
}

// Deletes the message if decoding unexpectedly succeeds, and returns the text as a copy because
// the exception is gone after the handler. Exceptions of other types pass through and fail the
// test.
std::string errorOf(const QByteArray& bytes)
{
    try {
        delete readFrom(bytes);
    } catch (const VException& e) {
        return e.what();
    }
    return "no error";
}

QByteArray be32(qint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<qint32>(value, bytes.data());
    return bytes;
}

// Wraps a body in a frame whose two lengths are right.
QByteArray framed(const QByteArray& body)
{
    return be32(body.size()) + be32(body.size()) + body;
}

TEST(VMessageCodecTest, GoldenFramesDecodeAndEncodeByteForByte)
{
    for (const Golden& g : goldenFrames) {
        SCOPED_TRACE(g.hex);
        const QByteArray frame = QByteArray::fromHex(g.hex);
        std::unique_ptr<VMessage> decoded(readFrom(frame));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->getStringType(), g.stringType);
        // A null and an empty QString compare equal, so the line above can't tell them apart,
        // though their frames differ.
        EXPECT_EQ(decoded->getStringType().isNull(), g.stringType.isNull());
        EXPECT_EQ(decoded->getIntData(), g.intData);
        EXPECT_EQ(decoded->getStringData(), g.stringData);
        EXPECT_EQ(decoded->getStringData().isNull(), g.stringData.isNull());

        // The other direction starts from a message built by hand rather than from the decoded
        // one, so an error made alike in reading and writing can't cancel itself out.
        VMessage message;
        message.setStringType(g.stringType);
        message.setIntData(g.intData);
        message.setStringData(g.stringData);
        QByteArray written;
        QDataStream out(&written, QIODevice::WriteOnly);
        out << static_cast<const VMessage*>(&message);
        EXPECT_EQ(written.toHex(), QByteArray(g.hex));
    }
}

// The toolkit's own variant encoding at the pinned stream version gives the
// same body (for non-null texts: it writes the null flag of a null text
// differently from the older toolkit, which the golden frames follow).
TEST(VMessageCodecTest, BodyMatchesTheToolkitsVariantEncoding)
{
    for (const Golden& g : goldenFrames) {
        if (g.stringType.isNull() || g.stringData.isNull())
            continue;
        QByteArray body;
        QDataStream out(&body, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_6);
        // Streaming a C string writes its length with the closing zero counted, 9 for "VMessage",
        // and then the bytes, which is how the body begins.
        out << "VMessage" << QVariant(g.stringType) << QVariant(g.intData) << QVariant(g.stringData);
        // Skips the two lengths, which belong to the frame and not to the variant encoding.
        EXPECT_EQ(QByteArray::fromHex(g.hex).mid(8).toHex(), body.toHex());
    }
}

TEST(VMessageCodecTest, RefusesMalformedFrames)
{
    const QByteArray good = QByteArray::fromHex(goldenFrames[0].hex);
    // The cases below cut this 48-byte body at fixed offsets: the class name fills bytes 0 to 12,
    // stringType 13 to 29, intData 30 to 38 and stringData 39 to 47. Another golden frame here
    // would shift them.
    const QByteArray body = good.mid(8);
    QByteArray otherClass = body;
    otherClass.replace("VMessage", "VMassage");
    // The first property announced as a list of variants (type 9) holding
    // another list, and so on: never decoded.
    QByteArray nested = body.left(13) + be32(9) + QByteArray(1, '\0');
    for (int i = 0; i < 1000; ++i)
        nested += be32(1) + be32(9) + QByteArray(1, '\0');
    QByteArray oddText = body;
    // Bytes 18 to 21 hold the big-endian length of "ping", so changing the last one turns 8 into
    // 7.
    oddText[21] = 7; // a 7-byte UTF-16 text

    // Most cases break one thing and keep the lengths right, so that the intended check is the one
    // that answers. The oversized case consists of the two lengths alone: it must be refused
    // before any body is awaited. Replacing bytes 30 to 33 changes only the type of intData, and
    // dropping the last 9 bytes removes stringData entirely.
    const struct {
        const char* what;
        QByteArray frame;
        const char* error;
    } cases[] = {
        {"negative size", be32(-1) + good.mid(4), "invalid message size -1"},
        {"size over the cap", be32(VMessageCodec::DefaultMaxFrameSize + 1) + be32(VMessageCodec::DefaultMaxFrameSize + 1),
         "invalid message size 16777217 (allowed 0 to 16777216 bytes)"},
        {"lengths disagree", be32(body.size()) + be32(body.size() - 4) + body, "lengths disagree (48 and 44)"},
        {"frame cut short", good.left(good.size() - 1), "Error while waiting for read"},
        {"other class", framed(otherClass), "unrecognized class while deserializing"},
        {"empty body", framed(QByteArray()), "unrecognized class while deserializing"},
        {"nested variants", framed(nested), "property stringType carries the value type 9 instead of 10"},
        {"int sent as text", framed(body.left(30) + be32(10) + body.mid(34)), "property intData carries the value type 10 instead of 2"},
        {"odd text length", framed(oddText), "property stringType is truncated or corrupt"},
        {"property missing", framed(body.left(body.size() - 9)), "message truncated before property stringData"},
        {"trailing bytes", framed(body + "xy"), "2 unexpected bytes after the message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(errorOf(c.frame).find(c.error), std::string::npos) << errorOf(c.frame);
    }
}

TEST(VMessageCodecTest, CapIsSettable)
{
    const QByteArray good = QByteArray::fromHex(goldenFrames[0].hex);
    // The cap applies to the 48 bytes of the body, without the 8 bytes of lengths, so 47 is just
    // too small.
    VMessageCodec::setMaxFrameSize(47);
    EXPECT_NE(errorOf(good).find("invalid message size 48 (allowed 0 to 47 bytes)"), std::string::npos);
    // The cap is static and would make later tests refuse their frames. The check above is an
    // EXPECT, which goes on after a failure, so this line is still reached.
    VMessageCodec::setMaxFrameSize(VMessageCodec::DefaultMaxFrameSize);
    EXPECT_EQ(errorOf(good), "no error");
}

TEST(VMessageTest, Texts)
{
    VMessage message;
    message.setStringType(QStringLiteral("kind"));
    message.setIntData(3);
    message.setStringData(QStringLiteral("x"));
    EXPECT_EQ(message.toString(), QStringLiteral("instance of VMessage: stringType=kind, intData=3, stringData=x"));
    EXPECT_EQ(message.toShortString(), QStringLiteral("kind:3:x"));
    // The qualified call picks the base class version, which builds its text from the declared
    // properties and puts braces around them.
    EXPECT_EQ(message.VSerializable::toString(),
              QStringLiteral("instance of VMessage {stringType=kind, intData=3, stringData=x}"));
    EXPECT_EQ(message.getClassName(), QStringLiteral("VMessage"));
}

struct CountingHandler : VMessageHandler {
    explicit CountingHandler(int* deleted) : deleted(deleted) {}
    ~CountingHandler() override { ++*deleted; }
    VMessage* handleMessage(VMessage*) override { return nullptr; }
    // Must outlive the handler, whose destructor writes through it.
    int* deleted;
};

// Follows two handlers named "A" and one start handler through the factory. Replacing the first
// "A" deletes it, giving 1; freeing all deletes the second, giving 2. A start handler still owned
// by the factory would have made it 3.
TEST(VMessageHandlerFactoryTest, OwnsRegisteredHandlers)
{
    VMessageHandlerFactory* factory = VMessageHandlerFactory::getInstance();
    int deleted = 0;
    auto* kept = new CountingHandler(&deleted);
    factory->registerMessageHandler(QStringLiteral("A"), new CountingHandler(&deleted));
    factory->registerMessageHandler(QStringLiteral("A"), new CountingHandler(&deleted)); // replaces
    EXPECT_EQ(deleted, 1);
    factory->registerStartMessageHandler(kept);
    EXPECT_EQ(factory->getHandler(QStringLiteral("START_MESSAGE_DUMMY_NAME")), kept);
    factory->deregisterStartMessageHandler(); // handed back, not deleted
    EXPECT_EQ(factory->getStartMessageHandler(), nullptr);
    EXPECT_EQ(factory->getHandler(QStringLiteral("B")), nullptr);
    // Also keeps the shared factory from holding a handler that points to this test's local
    // counter.
    factory->freeAllHandlers();
    EXPECT_EQ(deleted, 2);
    delete kept;
}

// Gives the address in network byte order, the form in which these tests pass it to verify().
unsigned long ip(const char* text)
{
    return inet_addr(text);
}

TEST(VIpVerifierTest, MasksTable)
{
    const struct {
        QStringList masks;
        const char* address;
        bool allowed;
    } cases[] = {
        {{QStringLiteral("10.1.*.*")}, "10.1.200.3", true},
        {{QStringLiteral("10.1.*.*")}, "10.2.0.1", false},
        {{}, "127.0.0.5", true},
        {{}, "10.0.0.1", false},
        {{QStringLiteral("192.168.1.255")}, "192.168.1.77", true},
        {{QStringLiteral("192.168.1.255")}, "192.168.2.77", false},
        {{QStringLiteral("10.0.0.0/8")}, "10.250.3.4", true},
        {{QStringLiteral("10.0.0.0/8")}, "11.0.0.1", false},
        {{QStringLiteral("172.16.0.0/12")}, "172.31.255.1", true},
        {{QStringLiteral("172.16.0.0/12")}, "172.32.0.1", false},
        // An explicit prefix wins over the 255 wildcard.
        {{QStringLiteral("10.0.0.255/32")}, "10.0.0.255", true},
        {{QStringLiteral("10.0.0.255/32")}, "10.0.0.1", false},
        {{QStringLiteral("10.0.0.255/32")}, "8.8.8.8", false},
        {{QStringLiteral("0.0.0.0/0")}, "8.8.8.8", true},
        {{QStringLiteral(" 1.2.3.4 ")}, "1.2.3.4", true},
        // Refused entries are skipped; octets over 255 never match.
        {{QStringLiteral("1.2.3.4/33"), QStringLiteral("1.2.3")}, "1.2.3.4", false},
        {{QStringLiteral("300.1.1.1")}, "44.1.1.1", false},
        {{QStringLiteral("255.255.255.255")}, "8.8.8.8", false},
        {{QStringLiteral("*")}, "8.8.8.8", true},
        {{QStringLiteral("*"), QStringLiteral("10.0.0.1")}, "8.8.8.8", false},
        {{QStringLiteral("*.*.*.*"), QStringLiteral("10.0.0.1")}, "10.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.masks.join(QLatin1Char('|')).toStdString() << " " << c.address);
        // A fresh verifier for each row, as answers are cached per address and would carry over.
        VIpVerifier verifier(c.masks);
        EXPECT_EQ(verifier.verify(ip(c.address)), c.allowed);
    }
}

TEST(VIpVerifierTest, CacheAndConfigText)
{
    VIpVerifier verifier;
    EXPECT_EQ(verifier.getConfigString(), QStringLiteral("no IPs are allowed to communicate with this machine!"));
    EXPECT_FALSE(verifier.verify(ip("10.1.2.3")));
    verifier.addMask(QStringLiteral("10.1.*.*"));
    EXPECT_FALSE(verifier.verify(ip("10.1.2.3"))); // the cached answer stands
    // This address has not been asked about before, so it is judged by the new mask.
    EXPECT_TRUE(verifier.verify(ip("10.1.2.4")));
    EXPECT_EQ(verifier.getConfigString(),
              QStringLiteral("the following IPs/masks are allowed to communicate with this machine: 10.1.*.*"));
    verifier.resetMasks({QStringLiteral("10.1.*.*"), QStringLiteral("10.9.9.9")});
    // Replacing the masks also drops the refusal remembered for this address.
    EXPECT_TRUE(verifier.verify(ip("10.1.2.3")));
    verifier.clear();
    EXPECT_FALSE(verifier.verify(ip("10.1.2.4")));
    verifier.addMask(QStringLiteral("*")); // allow-all after construction stands
    // The same address was refused just before, yet is accepted now: unlike an ordinary mask,
    // allow-all is not held back by an earlier answer.
    EXPECT_TRUE(verifier.verify(ip("10.1.2.4")));
    EXPECT_EQ(verifier.getConfigString(), QStringLiteral("joker (*) specified - ALL IPs ARE ALLOWED to connect"));
    EXPECT_TRUE(VIpVerifier({QStringLiteral("*")}).isAllowAll());
}

} // namespace
