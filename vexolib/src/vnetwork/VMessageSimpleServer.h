#pragma once

#include "VIpVerifier.h"
#include "VexoLibExport.h"

#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>

#include <atomic>

class QTcpSocket;
class VMessageHandler;
class VMessageHandlerFactory;

// A blocking request/reply server that talks to one client at a time: it
// reads a message, hands it to the handler registered for its class and
// sends the reply back, until a handler answers nothing. Clients whose
// address the verifier refuses are closed unanswered. Create the server in
// the thread that calls start(); stop() may be called from any thread and
// takes effect within about 100 ms.
class VEXOLIB_EXPORT VMessageSimpleServer : public QTcpServer
{
    Q_OBJECT

public:
    // Listens at `port` (0: any free port, see serverPort()) on all IPv4
    // interfaces unless another address is given.
    VMessageSimpleServer(unsigned short port, const QStringList& allowedMasks,
                         const QHostAddress& address = QHostAddress(QHostAddress::AnyIPv4));
    ~VMessageSimpleServer() override;

    void registerMessageHandler(const QString& name, VMessageHandler* handler);
    void deregisterMessageHandler(const QString& name);

    // Serves clients in the calling thread until stop(); then deletes every
    // registered handler.
    void start();
    void stop();

    // The longest a client may take to send one whole message.
    void setMessageTimeout(int milliseconds) { _messageTimeoutMs = milliseconds; }

    VIpVerifier& getIpVerifier() { return _verifier; }

private:
    void serve(QTcpSocket* socket);

    VMessageHandlerFactory* _factory;
    std::atomic<bool> _running{true};
    std::atomic<bool> _stopRequested{false};
    VIpVerifier _verifier;
    int _messageTimeoutMs;
};
