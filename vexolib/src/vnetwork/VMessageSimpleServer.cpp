/*
 * Serves clients one after another on the thread that calls start(). Each accepted peer is checked
 * against the masks, then its requests are read, passed to the handler for their class and
 * answered until a null reply or an exception ends the conversation. Waiting is done in short
 * slices, so stop() takes effect from another thread. Handlers live in the process-wide factory,
 * not in the server.
 */
#include "VMessageSimpleServer.h"

#include "VException.h"
#include "VMessage.h"
#include "VMessageHandler.h"

#include <QTcpSocket>

#include <cstdio>
#include <memory>

#include <arpa/inet.h>

namespace {
constexpr int WaitSliceMs = 100;
}

VMessageSimpleServer::VMessageSimpleServer(unsigned short port, const QStringList& allowedMasks,
                                           const QHostAddress& address)
    : _factory(VMessageHandlerFactory::getInstance())
    , _verifier(allowedMasks)
    , _messageTimeoutMs(VMessageCodec::DefaultReadTimeoutMs)
{
    if (!listen(address, port))
        throw VException(QStringLiteral("Can't listen at %1:%2: ").arg(address.toString()).arg(port) +
                         errorString());
}

VMessageSimpleServer::~VMessageSimpleServer() = default;

void VMessageSimpleServer::registerMessageHandler(const QString& name, VMessageHandler* handler)
{
    _factory->registerMessageHandler(name, handler);
}

void VMessageSimpleServer::deregisterMessageHandler(const QString& name)
{
    _factory->deregisterMessageHandler(name);
}

void VMessageSimpleServer::stop()
{
    // Two flags for two loops: this one ends a wait inside readFrame(), the other ends the accept
    // loop.
    _stopRequested = true;
    _running = false;
}

void VMessageSimpleServer::start()
{
    while (_running) {
        bool timedOut = false;
        if (!waitForNewConnection(WaitSliceMs, &timedOut)) {
            // A quiet slice is normal and leads back to the check of _running.
            if (timedOut)
                continue;
            throw VException(QStringLiteral("Can't wait for a new connection: ") + errorString());
        }
        std::unique_ptr<QTcpSocket> socket(nextPendingConnection());
        if (!socket)
            continue;
        bool isIPv4 = false;
        const quint32 peer = socket->peerAddress().toIPv4Address(&isIPv4);
        // The peer address comes in host order, while verify() expects network order, hence the
        // conversion. A peer without an IPv4 form is refused before the masks are asked.
        if (!isIPv4 || !_verifier.verify(htonl(peer))) {
            socket->abort();
            continue;
        }
        // Contains the failure of one client, so the next can be served. A client that simply
        // hangs up ends here too, as readFrame() throws on a disconnect.
        try {
            serve(socket.get());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Exception: %s. Client disconnected.\n", e.what());
            std::fflush(stderr);
        }
        // Whatever ended the conversation, the client's socket is closed.
        socket->abort();
    }
    // Empties the shared table, so handlers must be registered again before another server can
    // answer.
    _factory->freeAllHandlers();
}

void VMessageSimpleServer::serve(QTcpSocket* socket)
{
    // Never buffer more than one whole frame ahead of the reader.
    socket->setReadBufferSize(static_cast<qint64>(VMessageCodec::getMaxFrameSize()) + 8);
    for (;;) {
        std::unique_ptr<VMessage> request(VMessageCodec::readFrame(socket, _messageTimeoutMs, &_stopRequested));
        VMessageHandler* handler = _factory->getHandler(request->getClassName());
        if (!handler)
            throw VException(QStringLiteral("no handler for message class %1").arg(request->getClassName()));
        // The handler must return a new object: request and reply are deleted separately, so
        // handing back the request would delete it twice.
        std::unique_ptr<VMessage> reply(handler->handleMessage(request.get()));
        request.reset();
        if (!reply)
            return;
        const QByteArray frame = VMessageCodec::encode(*reply);
        reply.reset();
        if (socket->write(frame) != frame.size())
            throw VException(QStringLiteral("Write error: ") + socket->errorString());
        socket->flush();
        // write() only queues the data, and no event loop runs here to send it. The timeout
        // applies to each wait, not to the whole reply.
        while (socket->bytesToWrite() > 0) {
            if (!socket->waitForBytesWritten(_messageTimeoutMs))
                throw VException(QStringLiteral("Write error: ") + socket->errorString());
        }
    }
}
