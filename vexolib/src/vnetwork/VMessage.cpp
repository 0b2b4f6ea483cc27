/*
 * Turns a message into a length-prefixed frame and back. Both directions walk the same meta-object
 * properties in the same order, so the class declaration fixes the wire format. On reading,
 * readFrame() collects the bytes under one deadline, checks both lengths and hands the body to
 * decodeBody(); the stream operators are thin wrappers around these. The size limit is shared by
 * the whole process, and failures are reported as VException.
 */
#include "VMessage.h"

#include "VException.h"

#include <QAbstractSocket>
#include <QDataStream>
#include <QElapsedTimer>
#include <QIODevice>
#include <QMetaProperty>
#include <QtEndian>

#include <algorithm>
#include <memory>

namespace {

// Frames are written and read in the encoding of the version-4 data streams,
// which peers built on the older toolkit speak.
constexpr QDataStream::Version StreamVersion = QDataStream::Qt_4_6;
constexpr char ClassName[] = "VMessage"; // sent with its terminating zero

} // namespace

VMessage::VMessage() = default;
VMessage::~VMessage() = default;

QString VMessage::toString() const
{
    return QStringLiteral("instance of VMessage: stringType=%1, intData=%2, stringData=%3")
        .arg(_stringType)
        .arg(_intData)
        .arg(_stringData);
}

QString VMessage::toShortString() const
{
    return QStringLiteral("%1:%2:%3").arg(_stringType).arg(_intData).arg(_stringData);
}

// Atomic because one thread may change the limit while another reads a frame.
std::atomic<qint32> VMessageCodec::_maxFrameSize{VMessageCodec::DefaultMaxFrameSize};

void VMessageCodec::setMaxFrameSize(qint32 bytes)
{
    // A negative limit becomes 0. That admits just an empty body, which decodeBody() rejects for
    // lack of a class name, so no message gets through.
    _maxFrameSize = std::max<qint32>(bytes, 0);
}

qint32 VMessageCodec::getMaxFrameSize()
{
    return _maxFrameSize;
}

QByteArray VMessageCodec::encode(const VMessage& message)
{
    QByteArray body;
    {
        QDataStream out(&body, QIODevice::WriteOnly);
        out.setVersion(StreamVersion);
        // Writes a 32-bit length and then the bytes: 4 + 9 = 13 bytes for the eight letters and
        // the zero.
        out.writeBytes(ClassName, sizeof ClassName);
        const QMetaObject* meta = message.metaObject();
        // The start index must be the one decodeBody() uses, since no property names are sent and
        // position alone tells the values apart.
        for (int i = VSerializable::firstStateProperty(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            const QVariant value = property.read(&message);
            const int type = property.metaType().id();
            out << static_cast<quint32>(type);
            // A property of another type needs a branch here and one in decodeBody(). The text
            // "ab" takes 13 bytes: 4 for the type, 1 for the flag, 4 for the length and 4 for two
            // UTF-16 characters.
            if (type == QMetaType::QString) {
                const QString text = value.toString();
                // The null flag as the older toolkit wrote it: set for a null text.
                out << static_cast<quint8>(text.isNull() ? 1 : 0) << text;
            } else if (type == QMetaType::Int) {
                out << static_cast<quint8>(0) << static_cast<qint32>(value.toInt());
            } else {
                throw VException(QStringLiteral("property %1 of %2 has a type that cannot be sent: %3")
                                     .arg(QString::fromLatin1(property.name()), message.getClassName(),
                                          QString::fromLatin1(property.typeName())));
            }
        }
    }
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out.setVersion(StreamVersion);
    // The length goes out twice, because streaming a byte array writes its own length first. A
    // body of 40 bytes gives a frame of 4 + 4 + 40 = 48 bytes.
    out << static_cast<qint32>(body.size()) << body;
    return frame;
}

VMessage* VMessageCodec::decodeBody(const QByteArray& body)
{
    QDataStream in(body);
    in.setVersion(StreamVersion);
    quint32 nameLength = 0;
    in >> nameLength;
    QByteArray name(sizeof ClassName, Qt::Uninitialized);
    // The length is compared before the name is read, and the buffer has a fixed size, so the
    // length a peer claims never decides how much is allocated or read.
    if (in.status() != QDataStream::Ok || nameLength != sizeof ClassName ||
        in.readRawData(name.data(), name.size()) != name.size() || name != QByteArray(ClassName, sizeof ClassName))
        throw VException("unrecognized class while deserializing");

    // Held by a smart pointer so that a half-filled message is freed when a later property throws.
    auto message = std::make_unique<VMessage>();
    const QMetaObject* meta = message->metaObject();
    for (int i = VSerializable::firstStateProperty(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const int expected = property.metaType().id();
        quint32 type = 0;
        // Read to move past the byte; its value is not used, as a null text is marked in the
        // text's own length.
        quint8 isNull = 0;
        in >> type >> isNull;
        if (in.status() != QDataStream::Ok)
            throw VException(QStringLiteral("message truncated before property %1")
                                 .arg(QString::fromLatin1(property.name())));
        // Only the value type the property declares is read; a peer never
        // chooses what the decoder builds.
        if (static_cast<int>(type) != expected)
            throw VException(QStringLiteral("property %1 carries the value type %2 instead of %3")
                                 .arg(QString::fromLatin1(property.name()))
                                 .arg(type)
                                 .arg(expected));
        QVariant value;
        if (expected == QMetaType::QString) {
            QString text;
            in >> text;
            value = text;
        } else if (expected == QMetaType::Int) {
            qint32 number = 0;
            in >> number;
            value = static_cast<int>(number);
        } else {
            throw VException(QStringLiteral("property %1 has a type that cannot be received")
                                 .arg(QString::fromLatin1(property.name())));
        }
        // A second check is needed because the first covers just the tag; a text may still claim
        // more bytes than the body holds.
        if (in.status() != QDataStream::Ok)
            throw VException(QStringLiteral("property %1 is truncated or corrupt")
                                 .arg(QString::fromLatin1(property.name())));
        property.write(message.get(), value);
    }
    // Bytes left over mean that the peer's property list differs from this one, so the message is
    // refused rather than accepted in part.
    if (!in.atEnd())
        throw VException(QStringLiteral("%1 unexpected bytes after the message")
                             .arg(body.size() - in.device()->pos()));
    return message.release();
}

namespace {

// Waits until `device` holds `needed` bytes, before the deadline of `timer`.
void waitForBytes(QIODevice* device, qint64 needed, const QElapsedTimer& timer, int timeoutMs,
                  const std::atomic<bool>* stopRequested)
{
    // Null for a device that is not a socket; a failed wait then counts as an error at once, as
    // its cause cannot be told from a timeout.
    auto* socket = qobject_cast<QAbstractSocket*>(device);
    while (device->bytesAvailable() < needed) {
        if (stopRequested && stopRequested->load())
            throw VException("Error while waiting for read: the server is stopping");
        // The timer runs over the whole frame, so a peer that sends byte by byte gains no time.
        // With a limit of 30000 ms and 12000 ms gone, 18000 ms remain.
        const qint64 remaining = timeoutMs - timer.elapsed();
        if (remaining <= 0)
            throw VException(QStringLiteral("Error while waiting for read: the message was not complete "
                                            "within %1 ms")
                                 .arg(timeoutMs));
        // With a stop flag the wait is cut into slices of at most 100 ms so the flag is looked at
        // between them; without one, the whole remaining time is waited at once.
        const int slice = static_cast<int>(stopRequested ? std::min<qint64>(remaining, 100) : remaining);
        if (device->waitForReadyRead(slice))
            continue;
        // The end of a slice on a live connection is no error and leads to another round. A
        // disconnect or another socket error ends the wait.
        const bool sliceTimedOut = socket && socket->state() == QAbstractSocket::ConnectedState &&
                                   socket->error() == QAbstractSocket::SocketTimeoutError;
        if (!sliceTimedOut)
            throw VException(QStringLiteral("Error while waiting for read: ") + device->errorString());
    }
}

qint32 readInt32(QIODevice* device)
{
    char bytes[4];
    if (device->read(bytes, 4) != 4)
        throw VException(QStringLiteral("Read network error: ") + device->errorString());
    // Matches the big-endian order in which encode() writes both lengths.
    return qFromBigEndian<qint32>(bytes);
}

} // namespace

VMessage* VMessageCodec::readFrame(QIODevice* device, int timeoutMs, const std::atomic<bool>* stopRequested)
{
    if (!device)
        throw VException("Error while waiting for read: the stream has no device");
    // Started once and passed to both waits, so the length and the body share one time limit.
    QElapsedTimer timer;
    timer.start();
    waitForBytes(device, 4, timer, timeoutMs, stopRequested);
    const qint32 size = readInt32(device);
    const qint32 cap = getMaxFrameSize();
    // Checked before the body is awaited, so an oversized claim is refused without collecting its
    // bytes.
    if (size < 0 || size > cap)
        throw VException(QStringLiteral("invalid message size %1 (allowed 0 to %2 bytes)").arg(size).arg(cap));
    // The extra 4 bytes are the inner length. The sum is made in 64 bits, since a size near the
    // 32-bit maximum would overflow.
    waitForBytes(device, 4 + static_cast<qint64>(size), timer, timeoutMs, stopRequested);
    const qint32 innerSize = readInt32(device);
    if (innerSize != size)
        throw VException(QStringLiteral("the message's lengths disagree (%1 and %2)").arg(size).arg(innerSize));
    const QByteArray body = device->read(size);
    if (body.size() != size)
        throw VException(QStringLiteral("Read network error: ") + device->errorString());
    return decodeBody(body);
}

QDataStream& operator<<(QDataStream& stream, const VMessage* message)
{
    if (!message)
        throw VException("cannot send a null message");
    const QByteArray frame = VMessageCodec::encode(*message);
    // Written raw because the frame already holds its lengths; streaming it as a byte array would
    // put a third one in front.
    if (stream.writeRawData(frame.constData(), frame.size()) != frame.size())
        throw VException("Write error: the message could not be written completely");
    return stream;
}

QDataStream& operator>>(QDataStream& stream, VMessage*& message)
{
    // Reads from the device directly, so the stream's own version setting has no effect. If
    // reading throws, the caller's pointer keeps its old value.
    message = VMessageCodec::readFrame(stream.device(), VMessageCodec::DefaultReadTimeoutMs);
    return stream;
}
