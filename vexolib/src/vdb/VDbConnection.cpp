/*
 * Runs transactions and prepared statements on one database connection and decides at a failure
 * whether going on would hide lost work. A failed begin, commit or prepare is checked with
 * isConnectionLost(); a dropped session is reopened, and the _transaction state then tells whether
 * the call may go on or must throw. That state becomes Active when a transaction begins and Lost
 * when its session drops, and it returns to None through a commit that throws or a rollback().
 * Statement texts are looked up by name in the reader.
 */
#include "VDbConnection.h"

#include "VDb.h"
#include "VDbConfigReader.h"
#include "VDebug.h"
#include "VException.h"

#include <QSqlQuery>

#include <chrono>
#include <thread>

namespace {

// MariaDB/MySQL client errors CR_SERVER_GONE_ERROR and CR_SERVER_LOST.
const QLatin1String serverGoneCode("2006");
const QLatin1String serverLostCode("2013");

const std::chrono::milliseconds commitRetryDelay(500);

QString lostTransactionText()
{
    return QStringLiteral("the connection to the database was lost inside a transaction; it has "
                          "been reopened, the transaction is lost");
}

} // namespace

VDbConnection::VDbConnection(const QSqlDatabase& database, VDb* owner, VDbConfigReader* reader,
                             bool commitOnClose)
    : _vdb(owner), _database(database), _commitOnClose(commitOnClose), _reader(reader)
{
}

VDbConnection::~VDbConnection()
{
    // Read now, because the handle is replaced by an empty one below and the name goes with it.
    const QString name = _database.connectionName();
    if (_database.isOpen()) {
        if (_commitOnClose)
            _database.commit();
        else
            _database.rollback();
        _database.close();
    }
    // Every copy of the handle must be gone before the registration goes.
    _database = QSqlDatabase();
    if (!name.isEmpty())
        QSqlDatabase::removeDatabase(name);
}

bool VDbConnection::isConnectionLost(const QSqlError& error)
{
    const QString code = error.nativeErrorCode();
    if (code == serverGoneCode || code == serverLostCode)
        return true;
    // Catches errors that arrive without one of the two codes. text() joins the server's and the
    // driver's message, so a match in either counts.
    const QString text = error.text();
    return text.contains(QLatin1String("server has gone away"), Qt::CaseInsensitive)
           || text.contains(QLatin1String("lost connection to server"), Qt::CaseInsensitive);
}

void VDbConnection::reopen()
{
    vDebugWarning(VDb::VDbLog) << "Reopening lost database connection" << _database.connectionName()
                               << flush;
    _database.close();
    if (!_database.open())
        throw VException(QStringLiteral("Failed to reopen connection, reason: ")
                         + _database.lastError().text());
}

// Returns only when no transaction was open, so a caller that goes on afterwards knows that no
// work is missing. When reopening fails, the exception of reopen() takes the place of `message`.
void VDbConnection::recoverLostConnection(const QString& message)
{
    const bool inTransaction = _transaction != Transaction::None;
    reopen();
    if (inTransaction) {
        // Remembered so that a later commit() cannot report success.
        _transaction = Transaction::Lost;
        throw VException(message + QStringLiteral(" (") + lostTransactionText() + QLatin1Char(')'));
    }
}

void VDbConnection::beginTransaction()
{
    if (!_database.transaction()) {
        QSqlError error = _database.lastError();
        if (isConnectionLost(error)) {
            // Nothing of a new transaction is lost yet: the old one, if any,
            // was lost with the session.
            reopen();
            if (_database.transaction()) {
                _transaction = Transaction::Active;
                return;
            }
            error = _database.lastError();
        }
        throw VException(QStringLiteral("Begin transaction operation failed, reason: ") + error.text());
    }
    _transaction = Transaction::Active;
}

void VDbConnection::commit()
{
    if (_transaction == Transaction::Lost) {
        // Cleared here so that the loss is reported once; the next commit goes to the driver
        // again.
        _transaction = Transaction::None;
        throw VException(QStringLiteral("Commit operation failed, reason: ") + lostTransactionText());
    }
    if (_database.commit()) {
        _transaction = Transaction::None;
        return;
    }
    const QSqlError error = _database.lastError();
    const QString message = QStringLiteral("Commit operation failed, reason: ") + error.text();
    // Inside a transaction this call throws with the loss appended. Otherwise it returns and the
    // plain message below is thrown, so a commit on a dropped connection is reported as failed
    // either way.
    if (isConnectionLost(error))
        recoverLostConnection(message);
    // A failed commit leaves the transaction to the caller's rollback().
    throw VException(message);
}

void VDbConnection::commitWithRetries(unsigned int attempts)
{
    // Zero attempts throw an empty message before the state is looked at, so Lost stays in place
    // for the next commit or rollback().
    if (attempts == 0)
        throw VException(QString());
    if (_transaction == Transaction::Lost) {
        _transaction = Transaction::None;
        throw VException(QStringLiteral("Commit operation failed, reason: ") + lostTransactionText());
    }
    QString message;
    for (unsigned int attempt = 0; attempt < attempts; ++attempt) {
        if (_database.commit()) {
            _transaction = Transaction::None;
            return;
        }
        const QSqlError error = _database.lastError();
        message = QStringLiteral("Commit operation failed, reason: ") + error.text();
        if (isConnectionLost(error))
            recoverLostConnection(message);
        // SQLite keeps the transaction while another connection holds the
        // lock, so a later commit really commits it. A server-side deadlock
        // has already rolled the transaction back: retrying would "succeed"
        // with nothing committed.
        if (!message.contains(QLatin1String("database is locked")))
            throw VException(message);
        vDebugNotice(VDb::VDbLog) << "Commit attempt" << attempt + 1 << "of" << attempts
                                  << "failed, database is locked" << flush;
        // Blocks the calling thread. Locked once with `attempts` 3 means one commit, 500 ms of
        // waiting and a second commit that succeeds.
        std::this_thread::sleep_for(commitRetryDelay);
    }
    throw VException(message);
}

void VDbConnection::rollback()
{
    _database.rollback();
    // Clears Lost as well as Active, so a caller already told of the loss can start afresh without
    // another exception.
    _transaction = Transaction::None;
}

VSafeSqlQuery VDbConnection::createQuery(const QString& name)
{
    if (!_reader)
        throw VException("NULL ConfigReader, can not create SqlQuery");
    const QString sql = _reader->getStatement(name);
    if (sql.isEmpty())
        throw VException(QStringLiteral("No such query: ") + name);

    QSqlQuery query(_database);
    if (!query.prepare(sql)) {
        const QSqlError error = query.lastError();
        if (!isConnectionLost(error))
            throw VException(QStringLiteral("Sql query prepared failed: %1").arg(error.text()));
        // Lets go of the dead session's statement before reopen() closes the database under it.
        query = QSqlQuery();
        recoverLostConnection(QStringLiteral("Sql query prepared failed: %1").arg(error.text()));
        query = QSqlQuery(_database);
        // There is one retry only: a second failure of any kind is thrown, even another lost
        // connection.
        if (!query.prepare(sql))
            throw VException(QStringLiteral("Sql query prepared failed: %1").arg(query.lastError().text()));
    }
    return VSafeSqlQuery(_database, std::move(query));
}

void VDbConnection::readDbConfig(QTextStream* stream)
{
    if (_reader)
        _reader->parse(stream);
}

QSqlError VDbConnection::lastError() const
{
    return _database.lastError();
}
