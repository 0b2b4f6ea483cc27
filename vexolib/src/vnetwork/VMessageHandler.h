#pragma once

#include "VexoLibExport.h"

#include <QHash>
#include <QString>

class VMessage;

// Answers one received message. The caller owns and deletes both the request
// and the reply; a null reply ends the conversation with the client.
class VEXOLIB_EXPORT VMessageHandler
{
public:
    virtual VMessage* handleMessage(VMessage* message) = 0;
    virtual ~VMessageHandler() = 0;
};

// The process-wide handlers, by message class name. A registered handler is
// owned by the factory until it is deregistered (which hands it back) or
// freeAllHandlers() deletes it. Not locked: handlers are registered before a
// server starts and by the thread that runs it.
class VEXOLIB_EXPORT VMessageHandlerFactory
{
public:
    static constexpr const char* START_MESSAGE_DUMMY_NAME = "START_MESSAGE_DUMMY_NAME";

    static VMessageHandlerFactory* getInstance();

    // Replacing a handler deletes the one it replaces.
    void registerMessageHandler(const QString& name, VMessageHandler* handler);
    void deregisterMessageHandler(const QString& name);
    VMessageHandler* getHandler(const QString& name) const;
    void registerStartMessageHandler(VMessageHandler* handler);
    void deregisterStartMessageHandler();
    VMessageHandler* getStartMessageHandler() const;
    void freeAllHandlers();

private:
    VMessageHandlerFactory() = default;

    static VMessageHandlerFactory* _factory;
    QHash<QString, VMessageHandler*> _handlers;
};
