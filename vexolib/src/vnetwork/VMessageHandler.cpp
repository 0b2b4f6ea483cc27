/*
 * Keeps the table that maps a message class name to the handler answering it. The start handler
 * lives in the same table under a reserved name, so it follows the same rules of ownership and
 * replacement.
 */
#include "VMessageHandler.h"

#include <utility>

// A pure virtual destructor still needs a body, because destructors of derived classes call it.
VMessageHandler::~VMessageHandler() = default;

VMessageHandlerFactory* VMessageHandlerFactory::_factory = nullptr;

VMessageHandlerFactory* VMessageHandlerFactory::getInstance()
{
    if (!_factory)
        _factory = new VMessageHandlerFactory;
    return _factory;
}

void VMessageHandlerFactory::registerMessageHandler(const QString& name, VMessageHandler* handler)
{
    VMessageHandler* previous = _handlers.value(name);
    // Registering the same handler again must not reach the delete, which would leave the table
    // pointing to a freed object.
    if (previous == handler)
        return;
    delete previous;
    _handlers.insert(name, handler);
}

void VMessageHandlerFactory::deregisterMessageHandler(const QString& name)
{
    // Removes the entry without deleting the handler, which the caller must own from here on.
    _handlers.remove(name);
}

VMessageHandler* VMessageHandlerFactory::getHandler(const QString& name) const
{
    return _handlers.value(name);
}

void VMessageHandlerFactory::registerStartMessageHandler(VMessageHandler* handler)
{
    registerMessageHandler(QLatin1String(START_MESSAGE_DUMMY_NAME), handler);
}

void VMessageHandlerFactory::deregisterStartMessageHandler()
{
    deregisterMessageHandler(QLatin1String(START_MESSAGE_DUMMY_NAME));
}

VMessageHandler* VMessageHandlerFactory::getStartMessageHandler() const
{
    return getHandler(QLatin1String(START_MESSAGE_DUMMY_NAME));
}

void VMessageHandlerFactory::freeAllHandlers()
{
    // The table is emptied first, so a handler's destructor that looks into the factory finds no
    // entry already freed.
    const QHash<QString, VMessageHandler*> handlers = std::exchange(_handlers, {});
    for (VMessageHandler* handler : handlers)
        delete handler;
}
