/*
 * Counts the copies of a connection handle in one shared SmartPtrRef and gives the connection back
 * when the count falls to zero. Construction from a connection and Reset() start a count, copying
 * raises it, and DeleteRefCount() lowers it for assignment, Reset() and destruction alike.
 */
#include "VDbConnectionPtr.h"

#include "VDb.h"
#include "VDbConnection.h"

VDbConnectionPtr::SmartPtrRef::~SmartPtrRef()
{
    if (!connection)
        return;
    // A connection whose VDb is gone is nobody's to pool: it ends here.
    if (VDb* owner = connection->getVdb())
        owner->releaseConnection(connection);
    else
        delete connection;
}

VDbConnectionPtr::VDbConnectionPtr() = default;

VDbConnectionPtr::VDbConnectionPtr(VDbConnection* connection)
{
    CreateFresh(connection);
}

VDbConnectionPtr::VDbConnectionPtr(const VDbConnectionPtr& other) : _ref(other._ref)
{
    if (_ref)
        ++_ref->count;
}

VDbConnectionPtr& VDbConnectionPtr::operator=(const VDbConnectionPtr& other)
{
    if (_ref == other._ref)
        return *this;
    // Taken first: releasing our connection must not touch `other`.
    SmartPtrRef* incoming = other._ref;
    if (incoming)
        ++incoming->count;
    DeleteRefCount();
    _ref = incoming;
    return *this;
}

VDbConnectionPtr::~VDbConnectionPtr()
{
    DeleteRefCount();
}

VDbConnection* VDbConnectionPtr::Get() const
{
    return _ref ? _ref->connection : nullptr;
}

void VDbConnectionPtr::Reset(VDbConnection* connection)
{
    DeleteRefCount();
    CreateFresh(connection);
}

void VDbConnectionPtr::CreateFresh(VDbConnection* connection)
{
    // Each call starts a count of its own, so a connection must not be passed in while another
    // count holds it; both would hand it back.
    _ref = connection ? new SmartPtrRef(connection) : nullptr;
}

void VDbConnectionPtr::DeleteRefCount()
{
    SmartPtrRef* ref = _ref;
    // Emptied first, so this handle no longer points at the block while the connection is handed
    // back.
    _ref = nullptr;
    if (ref && --ref->count == 0)
        delete ref;
}
