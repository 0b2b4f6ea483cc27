/*
 * Turns Qt's asynchronous TCP socket into a blocking one. connect() gets a connected descriptor
 * from openConnectedSocket() and hands it to the Qt socket; afterwards sendBuffer() and
 * receiveBuffer() loop until the full length has passed. Where these two fail, they save the error
 * text, disconnect and then throw, so the peer can be connected again. The 32-bit integer
 * functions are built on them.
 */
#include "VNetworkPeer.h"

#include "VException.h"

#include <QLoggingCategory>
#include <QtEndian>

#include <unistd.h>

namespace {
// The default level is warning, so the debug lines about sent bytes appear only when the category
// is enabled.
Q_LOGGING_CATEGORY(networkTrace, "vexo.network", QtWarningMsg)
}

VNetworkPeer::VNetworkPeer(QObject* parent)
    : QTcpSocket(parent)
{
}

VNetworkPeer::~VNetworkPeer()
{
    // An exception leaving a destructor would end the program.
    try {
        if (state() != UnconnectedState)
            disconnect();
    } catch (...) {
    }
}

void VNetworkPeer::connect(const char* host, unsigned short port)
{
    try {
        if (state() != UnconnectedState)
            throw VException("The socket is already connected. Please disconnect first.");
        const int fd = openConnectedSocket(host, port, _timeoutMs);
        // On success the Qt socket owns the descriptor and closes it; on failure it is still ours
        // to close.
        if (!setSocketDescriptor(fd, ConnectedState, ReadWrite)) {
            ::close(fd);
            throw VException(QStringLiteral("Can't set socket descriptor: ") + errorString());
        }
    } catch (const VException& e) {
        throw VException(QStringLiteral("Connection error to %1:%2 (%3)")
                             .arg(QString::fromLocal8Bit(host ? host : ""))
                             .arg(port)
                             .arg(QString::fromUtf8(e.what())));
    }
}

void VNetworkPeer::connect(const QUrl& url)
{
    if (url.scheme() != QLatin1String("tcp"))
        throw VException(QStringLiteral("Unsupported protocol: %1").arg(url.scheme()));
    const int port = url.port();
    // QUrl gives -1 when the address names no port.
    if (port <= 0 || port > 65535)
        throw VException(QStringLiteral("Connection error to %1 (no port)").arg(url.toString()));
    // The temporary byte array lives until the call returns, so the pointer into it stays valid.
    connect(url.host().toLocal8Bit().constData(), static_cast<unsigned short>(port));
}

void VNetworkPeer::disconnect()
{
    // Pending data may delay the close, so it gets up to one second before abort() discards it.
    // The state is tested first because the socket may already be closed.
    disconnectFromHost();
    if (state() != UnconnectedState && !waitForDisconnected(1000))
        abort();
}

void VNetworkPeer::sendBuffer(const void* data, quint64 length)
{
    const char* bytes = static_cast<const char*>(data);
    quint64 sent = 0;
    while (sent < length) {
        const qint64 written = write(bytes + sent, static_cast<qint64>(length - sent));
        if (written <= 0)
            break;
        qCDebug(networkTrace) << "sent:" << written << "bytes";
        sent += static_cast<quint64>(written);
        // The wait also returns false when nothing is left to write, so only bytes still pending
        // count as a failure.
        if (!waitForBytesWritten(_timeoutMs) && bytesToWrite() > 0)
            break;
    }
    while (sent == length && bytesToWrite() > 0) {
        if (!waitForBytesWritten(_timeoutMs))
            break;
    }
    if (sent < length || bytesToWrite() > 0) {
        // Taken before disconnect(), which can change the socket's error.
        const QString error = errorString();
        disconnect();
        throw VException(QStringLiteral("Write error: ") + error);
    }
}

void VNetworkPeer::receiveBuffer(void* data, quint64 length)
{
    char* bytes = static_cast<char*>(data);
    quint64 received = 0;
    while (received < length) {
        // Buffered bytes are used first, since the wait is for new data and could time out despite
        // them. The time-out applies to each wait, not to the whole buffer.
        if (bytesAvailable() == 0 && !waitForReadyRead(_timeoutMs)) {
            // A peer that closed the connection has left the connected state and gets the other
            // message.
            const bool timedOut = error() == SocketTimeoutError && state() == ConnectedState;
            const QString error = errorString();
            disconnect();
            if (timedOut)
                throw VException(QStringLiteral("Network timeout error (%1)").arg(_timeoutMs));
            throw VException(QStringLiteral("Network error while waiting for read: ") + error);
        }
        const qint64 got = read(bytes + received, static_cast<qint64>(length - received));
        if (got < 0) {
            const QString error = errorString();
            disconnect();
            throw VException(QStringLiteral("Read network error: ") + error);
        }
        received += static_cast<quint64>(got);
    }
}

void VNetworkPeer::sendInt32(int value)
{
    char bytes[4];
    // Most significant byte first: 48 is sent as 00 00 00 30.
    qToBigEndian<qint32>(value, bytes);
    sendBuffer(bytes, 4);
}

int VNetworkPeer::receiveInt32()
{
    char bytes[4];
    receiveBuffer(bytes, 4);
    return qFromBigEndian<qint32>(bytes);
}
