#pragma once

#include "VexoLibExport.h"

#include <QTcpSocket>
#include <QUrl>

// A client-side TCP connection with blocking sends and receives. Every wait
// is bounded by the peer's time-out (30 s unless set). Any failure closes the
// connection and throws VException. Create and use a peer in one thread.
//
// connect() and disconnect() hide QObject's functions of the same names.
class VEXOLIB_EXPORT VNetworkPeer : public QTcpSocket
{
    Q_OBJECT

public:
    static constexpr int DefaultTimeoutMs = 30000;

    explicit VNetworkPeer(QObject* parent = nullptr);
    ~VNetworkPeer() override;

    // IPv4 only; the host is resolved by name (first address).
    void connect(const char* host, unsigned short port);
    // Only "tcp://host:port".
    void connect(const QUrl& url);
    void disconnect();

    void sendBuffer(const void* data, quint64 length);
    void receiveBuffer(void* data, quint64 length);
    void sendInt32(int value);
    int receiveInt32();

    void setTimeout(int milliseconds) { _timeoutMs = milliseconds; }
    int getTimeout() const { return _timeoutMs; }

private:
    // Opens a connected IPv4 stream socket; throws the inner failure text.
    static int openConnectedSocket(const char* host, unsigned short port, int timeoutMs);

    int _timeoutMs = DefaultTimeoutMs;
};
