#pragma once

#include "VDbConnectionPtr.h"
#include "VDebug.h"
#include "VexoLibExport.h"

#include <QList>
#include <QString>

#include <atomic>

class QTextStream;
class VDbConnection;
class VDbInitData;

// A pool of open connections to one database, each cloned from a base
// connection registered at construction. getConnection() hands out the most
// recently returned free connection, or opens a new one; the pool has no size
// limit and never closes idle connections. Temporary connections are opened
// for one user and closed when their last handle goes away.
//
// A VDb and its connections belong to the thread that created them (Qt's
// SQL connections cannot change threads). Deleting a VDb closes its free
// connections; connections still held through handles stay open until their
// last handle goes away.
class VEXOLIB_EXPORT VDb
{
public:
    // Copies the settings; a failure is logged on VDbLog and leaves a VDb
    // whose connections fail to open.
    explicit VDb(VDbInitData* settings);
    ~VDb();
    VDb(const VDb&) = delete;
    VDb& operator=(const VDb&) = delete;

    // Throws VException when a new connection cannot be opened.
    VDbConnectionPtr getConnection();
    VDbConnectionPtr getTemporaryConnection();
    // Called by the last handle of `connection`. Releasing a connection twice
    // or one of another pool ends the process through the assertion report.
    void releaseConnection(VDbConnection* connection);
    // Opens and closes a new connection; false (and logged) when it fails.
    bool testConnection();

    QString getUserName() const { return _userName; }
    QString getPassword() const { return _password; }
    QString getDbName() const { return _dbName; }
    QString getDbType() const { return _driverName; }
    QString getConnectOpts() const { return _connectOpts; }
    QString getHostName() const { return _hostName; }
    unsigned int getPort() const { return _port; }
    QString getBaseConnName() const { return _baseConnName; }

    // The stream of this layer's messages; standard error until set.
    static VDebug::StreamId VDbLog;

private:
    bool init(VDbInitData* settings);
    // Opens a connection under a new name; throws VException.
    VDbConnection* newConnection();
    static QString nextName();

    QList<VDbConnection*> _freeConnections;
    QList<VDbConnection*> _busyConnections;
    QString _userName;
    QString _password;
    QTextStream* _statementStream = nullptr;
    QString _baseConnName;
    QString _dbName;
    QString _driverName;
    QString _connectOpts;
    QString _hostName;
    unsigned int _port = 0;
    // Temporary connections handed out and not yet released.
    QList<VDbConnection*> _temporaryConnections;

    static std::atomic<quint64> _connectionCounter;
};
