#pragma once

#include "ShelfExport.h"
#include "VDebug.h"

#include <QByteArray>

// The kinds of storage behind VStorage.
enum StorageType { StorageUnknown = 0, StorageMemory = 1, StorageDisk = 2 };

// A store of byte strings under a namespace and a key, each with a time to
// live in seconds. Operations that can fail report it by their answer and
// leave a code and a text in the last error, which they reset on entry.
//
// Buffers answered by value() belong to the caller, who hands them back to
// freeResult(). An object is used by one thread at a time.
class SHELF_EXPORT VStorage
{
public:
    VStorage() = default;
    virtual ~VStorage();

    virtual bool insert(const QByteArray& nameSpace, const QByteArray& key, const char* data,
                        unsigned int length, long ttl) = 0;
    virtual char* value(const QByteArray& nameSpace, const QByteArray& key, unsigned int* size) = 0;
    virtual bool remove(const QByteArray& nameSpace, const QByteArray& key) = 0;
    virtual bool clear(const QByteArray& nameSpace) = 0;
    virtual StorageType getType() = 0;
    virtual void shutdown();
    virtual void freeResult(char* result);
    virtual void setErrorStream(VDebug::StreamId stream) = 0;

    // The outcome of the last operation: code 0 and an empty text after a
    // success or a miss.
    int getLastErrorCode() const { return m_lastErrorCode; }
    const QByteArray& getLastErrorText() const { return m_lastError; }

protected:
    void resetLastError()
    {
        m_lastError.clear();
        m_lastErrorCode = 0;
    }
    void setLastError(int code, const QByteArray& text)
    {
        m_lastError = text;
        m_lastErrorCode = code;
    }

    QByteArray m_lastError;
    int m_lastErrorCode = 0;
};
