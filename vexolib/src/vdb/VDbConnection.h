#pragma once

#include "VSafeSqlQuery.h"
#include "VexoLibExport.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

class QTextStream;
class VDb;
class VDbConfigReader;

// One open connection of a VDb. It owns its database registration: deleting
// it ends an open transaction (commit or rollback as set at construction),
// closes the connection and removes the registration.
//
// A dropped MySQL/MariaDB connection is reopened once where nothing is lost
// by doing so (outside a transaction). Inside a transaction the connection is
// reopened too, but the work done so far is gone with the old session, so
// the caller is told with an exception and the next commit() fails as well.
class VEXOLIB_EXPORT VDbConnection
{
public:
    // `database` is a registered, open connection of its own name.
    VDbConnection(const QSqlDatabase& database, VDb* owner, VDbConfigReader* reader,
                  bool commitOnClose);
    ~VDbConnection();
    VDbConnection(const VDbConnection&) = delete;
    VDbConnection& operator=(const VDbConnection&) = delete;

    void beginTransaction();
    void commit();
    // Commits, retrying while SQLite reports "database is locked" (500 ms
    // apart, `attempts` commits at most). Any other failure is thrown at once.
    void commitWithRetries(unsigned int attempts);
    // Ends the transaction; a failure is ignored.
    void rollback();
    // Prepares the named statement of the statement files.
    VSafeSqlQuery createQuery(const QString& name);
    void readDbConfig(QTextStream* stream);

    QSqlError lastError() const;
    QSqlDatabase& getDatabase() { return _database; }
    // Null once the owning VDb has been deleted while this was in use.
    VDb* getVdb() const { return _vdb; }
    void makeTemporary(bool temporary) { _temporary = temporary; }
    bool isTemporary() const { return _temporary; }

    // Whether `error` says the server connection is gone.
    static bool isConnectionLost(const QSqlError& error);

private:
    friend class VDb;

    enum class Transaction { None, Active, Lost };

    // Closes and reopens the database; throws when it does not open.
    void reopen();
    // Reopens after a dropped connection; inside a transaction throws
    // `message` + " (transaction lost)" afterwards.
    void recoverLostConnection(const QString& message);
    void orphan() { _vdb = nullptr; }

    VDb* _vdb;
    QSqlDatabase _database;
    bool _commitOnClose;
    VDbConfigReader* _reader;
    bool _temporary = false;
    Transaction _transaction = Transaction::None;
};
