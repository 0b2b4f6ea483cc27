#pragma once

#include "VPrintable.h"
#include "VSerializable.h"
#include "VexoLibExport.h"

#include <QByteArray>
#include <QString>

#include <atomic>

class QDataStream;
class QIODevice;

// The one message of the request/reply layer: a type text, a number and a
// data text. Its properties in declaration order are its wire order.
class VEXOLIB_EXPORT VMessage : public VSerializable, public VPrintable
{
    Q_OBJECT
    Q_PROPERTY(QString stringType READ getStringType WRITE setStringType)
    Q_PROPERTY(int intData READ getIntData WRITE setIntData)
    Q_PROPERTY(QString stringData READ getStringData WRITE setStringData)

public:
    VMessage();
    ~VMessage() override;

    const QString& getStringType() const { return _stringType; }
    void setStringType(const QString& value) { _stringType = value; }
    int getIntData() const { return _intData; }
    void setIntData(int value) { _intData = value; }
    const QString& getStringData() const { return _stringData; }
    void setStringData(const QString& value) { _stringData = value; }

    // "instance of VMessage: stringType=..., intData=..., stringData=..."
    QString toString() const override;
    // "stringType:intData:stringData"
    QString toShortString() const;

private:
    QString _stringType;
    int _intData = 0;
    QString _stringData;
};

// The framed byte form of a message:
//   qint32 S, then a byte array of S bytes preceded by its own length S,
// all big-endian, holding the class name as a zero-terminated string and
// each property as a tagged value (type id, null flag, value) in the stream
// encoding of the version-4 data streams.
class VEXOLIB_EXPORT VMessageCodec
{
public:
    static constexpr int DefaultReadTimeoutMs = 30000;
    static constexpr qint32 DefaultMaxFrameSize = 16 * 1024 * 1024;

    // The largest frame body accepted from a peer (process-wide).
    static void setMaxFrameSize(qint32 bytes);
    static qint32 getMaxFrameSize();

    static QByteArray encode(const VMessage& message);
    // Decodes a whole frame body (the S bytes); the caller owns the result.
    static VMessage* decodeBody(const QByteArray& body);
    // Reads one frame from `device`, waiting at most `timeoutMs` for all of
    // it. When `stopRequested` is given, it is checked at least every 100 ms
    // and a set flag ends the wait with an exception.
    static VMessage* readFrame(QIODevice* device, int timeoutMs,
                               const std::atomic<bool>* stopRequested = nullptr);

private:
    static std::atomic<qint32> _maxFrameSize;
};

// Writes the framed message on the stream.
VEXOLIB_EXPORT QDataStream& operator<<(QDataStream& stream, const VMessage* message);
// Reads one framed message from the stream's device (one deadline of 30 s
// for the whole frame); `message` receives a new object owned by the caller.
VEXOLIB_EXPORT QDataStream& operator>>(QDataStream& stream, VMessage*& message);
