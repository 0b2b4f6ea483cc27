/*
 * Opens database connections as clones of one configured base connection and tracks each as free,
 * busy or temporary. init() registers the base, newConnection() clones, opens and configures, and
 * the two getters list the result before wrapping it in a handle. releaseConnection() puts a busy
 * connection back in the free list or deletes a temporary one. The lists have no lock of their
 * own. Destruction closes free connections and orphans those still in use.
 */
#include "VDb.h"

#include "VAssert.h"
#include "VDbConfigReader.h"
#include "VDbConnection.h"
#include "VDbInitData.h"
#include "VException.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QUuid>

VDebug::StreamId VDb::VDbLog = VDebug::STDERR;
std::atomic<quint64> VDb::_connectionCounter{0};

namespace {

const QLatin1String sqliteDriver("QSQLITE");
const QLatin1String db2Driver("QDB2");

} // namespace

VDbInitData::~VDbInitData() = default;

VDb::VDb(VDbInitData* settings)
{
    init(settings);
}

VDb::~VDb()
{
    for (VDbConnection* connection : std::as_const(_freeConnections))
        delete connection;
    _freeConnections.clear();

    // Their handles still use them: they are closed by the last handle.
    const QList<VDbConnection*> inUse = _busyConnections + _temporaryConnections;
    // Tells the connection that its pool is going away, so its last handle must not come back to
    // this object.
    for (VDbConnection* connection : inUse)
        connection->orphan();
    if (!inUse.isEmpty())
        vDebugWarning(VDbLog) << "Database layer deleted while" << inUse.size()
                              << "connections are in use; they close when released" << flush;

    // The name is empty when init() failed before registering a base, for example on null
    // settings.
    if (!_baseConnName.isEmpty())
        QSqlDatabase::removeDatabase(_baseConnName);
}

bool VDb::init(VDbInitData* settings)
{
    // The constructor ignores the result, so a failure shows up only in the log and later, when a
    // connection is opened.
    try {
        if (!settings)
            throw VException("no database settings");
        _userName = settings->getUserName();
        _driverName = settings->getDriverName();
        _dbName = settings->getDbName();
        _password = settings->getPassword();
        _connectOpts = settings->getConnectOpts();
        _hostName = settings->getHostName();
        _port = settings->getPort();

        // The UUID keeps several VDb objects apart in Qt's process-wide list of connections, where
        // adding a name again replaces the earlier one.
        _baseConnName = QStringLiteral("baseConnection") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        QSqlDatabase base = QSqlDatabase::addDatabase(_driverName, _baseConnName);
        if (!base.isValid())
            throw VException(QStringLiteral("no database driver \"%1\" (available: %2)")
                                 .arg(_driverName, QSqlDatabase::drivers().join(QLatin1String(", "))));
        // SQLite is opened by database name alone, so user, password, host and port are not set on
        // the base.
        if (_driverName == sqliteDriver) {
            base.setDatabaseName(_dbName);
            // "N/A" counts as no options here, just like an empty string.
            if (!_connectOpts.isEmpty() && _connectOpts != QLatin1String("N/A"))
                base.setConnectOptions(_connectOpts);
        } else {
            base.setDatabaseName(_dbName);
            base.setPassword(_password);
            base.setUserName(_userName);
            if (_driverName != db2Driver)
                base.setConnectOptions(_connectOpts);
            base.setPort(static_cast<int>(_port));
            base.setHostName(_hostName);
        }

        // Only the pointer is kept, and newConnection() passes it on each time, so the stream must
        // stay valid for as long as connections are opened.
        _statementStream = settings->getConfigStream();
        return true;
    } catch (const VException& e) {
        vDebugError(VDbLog) << QStringLiteral("Failed to initialize database layer, reason: ")
                                   + QString::fromUtf8(e.what())
                            << flush;
        return false;
    }
}

QString VDb::nextName()
{
    // The counter is shared by all pools and incremented first, so names start at VDb_Connection_1
    // and two pools do not get the same one.
    const QString name = QStringLiteral("VDb_Connection_") + QString::number(++_connectionCounter);
    vDebug1(VDbLog) << name << flush;
    return name;
}

VDbConnection* VDb::newConnection()
{
    const QString name = nextName();
    VDbConnection* connection = nullptr;
    {
        // The block ends the life of this local handle before the configuration step, so it no
        // longer refers to the connection if that step fails and deletes it.
        QSqlDatabase database = QSqlDatabase::cloneDatabase(_baseConnName, name);
        const bool opened = _driverName == sqliteDriver ? database.open() : database.open(_userName, _password);
        if (!opened) {
            // The error text has to be read before the handle is reset below.
            QString reason = QStringLiteral("Failed to allocate connection, reason: ")
                             + database.lastError().text();
            if (_driverName == sqliteDriver)
                reason += QStringLiteral(" in db ") + _dbName;
            // Qt requires that no handle refers to a connection when it is removed, so the local
            // one is emptied first.
            database = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
            throw VException(reason);
        }
        connection = new VDbConnection(database, this, VDbConfigReader::instance(), false);
    }
    try {
        connection->readDbConfig(_statementStream);
    } catch (...) {
        // The connection is in none of the lists yet, so nothing else would delete it.
        delete connection;
        throw;
    }
    return connection;
}

VDbConnectionPtr VDb::getConnection()
{
    // Taken from the end, where releaseConnection() appends: if A and then B are returned, B is
    // handed out first.
    VDbConnection* connection = _freeConnections.isEmpty() ? newConnection() : _freeConnections.takeLast();
    // Listed before the handle exists, because releaseConnection() expects to find it among the
    // busy ones.
    _busyConnections.append(connection);
    return VDbConnectionPtr(connection);
}

VDbConnectionPtr VDb::getTemporaryConnection()
{
    VDbConnection* connection = newConnection();
    connection->makeTemporary(true);
    _temporaryConnections.append(connection);
    vDebug3(VDbLog) << "Allocating temporary connection" << connection->getDatabase().connectionName()
                    << flush;
    return VDbConnectionPtr(connection);
}

void VDb::releaseConnection(VDbConnection* connection)
{
    // Both conditions must hold: a connection marked temporary but not listed by this pool falls
    // through to the checks below and is reported there.
    if (connection->isTemporary() && _temporaryConnections.removeOne(connection)) {
        vDebug3(VDbLog) << "Deleting temporary connection" << connection->getDatabase().connectionName()
                        << flush;
        delete connection;
        return;
    }
    if (_freeConnections.contains(connection))
        vAssertFailed(__FILE__, __LINE__, "(false)", "Freeing the same connection twice??", VDbLog);
    const bool connExist = _busyConnections.removeOne(connection);
    if (!connExist)
        vAssertFailed(__FILE__, __LINE__, "(!connExist)", "Freeing connection which is not marked as busy??",
                      VDbLog);
    _freeConnections.append(connection);
}

bool VDb::testConnection()
{
    try {
        // Skips the free list, so the test really opens a connection, and the pool's lists stay
        // unchanged.
        delete newConnection();
        return true;
    } catch (const VException& e) {
        vDebugError(VDbLog) << QStringLiteral("Database connection test failed, reason: ")
                                   + QString::fromUtf8(e.what())
                            << flush;
        return false;
    }
}
