#pragma once

#include "VexoLibExport.h"

class VDbConnection;

// A reference-counted handle to a connection of a VDb. When the last copy
// goes away the connection goes back to its VDb's pool (a temporary one is
// closed). Not thread-safe: copies of one handle stay in one thread.
class VEXOLIB_EXPORT VDbConnectionPtr
{
public:
    VDbConnectionPtr();
    explicit VDbConnectionPtr(VDbConnection* connection);
    VDbConnectionPtr(const VDbConnectionPtr& other);
    VDbConnectionPtr& operator=(const VDbConnectionPtr& other);
    virtual ~VDbConnectionPtr();

    VDbConnection* operator->() const { return Get(); }
    VDbConnection* Get() const;
    explicit operator bool() const { return Get() != nullptr; }
    bool operator!() const { return Get() == nullptr; }

    // Drops this copy's reference and starts a fresh count of 1 on
    // `connection` (null leaves the handle empty).
    void Reset(VDbConnection* connection);

private:
    // Shared by all copies; deleting it hands the connection back.
    struct SmartPtrRef
    {
        explicit SmartPtrRef(VDbConnection* connection) : connection(connection) {}
        virtual ~SmartPtrRef();

        VDbConnection* connection;
        int count = 1;
    };

    void CreateFresh(VDbConnection* connection);
    void DeleteRefCount();

    SmartPtrRef* _ref = nullptr;
};
