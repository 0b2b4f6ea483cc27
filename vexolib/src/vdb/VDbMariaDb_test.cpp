// The database layer against a real MariaDB server: dropped connections
// (killed, timed out), a transaction lost with its connection, a deadlock.
// The server is started for the test run by mariadb-test-server.sh, which
// leaves its address and account in the file $VEXO_MARIADB_ENV.

#include "VDb.h"
#include "VDbConfigReader.h"
#include "VDbConnection.h"
#include "VDbInitData.h"
#include "VDbTestDriver.h"
#include "VException.h"
#include "VexoTestSupport.h"
#include "vexoTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QIODevice>
#include <QTextStream>
#include <QVariant>

#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace {

// Loaded through the config stream, so the tests reach the server by the same named statements and
// createQuery() as other callers. "isConnected" counts the sessions with a given id, so 0 means
// that the session has ended.
const QString statementFile = QStringLiteral(R"xml(<statements>
  <statement name="connectionId" sql="SELECT CONNECTION_ID()"/>
  <statement name="isConnected" sql="SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?"/>
  <statement name="lockWaits" sql="SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'"/>
  <statement name="shortIdleTimeout" sql="SET SESSION wait_timeout = 1"/>
  <statement name="dropRows" sql="DROP TABLE IF EXISTS vexo_rows"/>
  <statement name="createRows" sql="CREATE TABLE vexo_rows (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB"/>
  <statement name="fillRows" sql="INSERT INTO vexo_rows VALUES (1, 0), (2, 0), (3, 0)"/>
  <statement name="setValue" sql="UPDATE vexo_rows SET v = ? WHERE id = ?"/>
  <statement name="value" sql="SELECT v FROM vexo_rows WHERE id = ?"/>
</statements>
)xml");

struct ServerAddress
{
    QString host;
    int port = 0;
    QString user;
    QString password;
    QString database;
};

// Reads one key=value pair per line and ignores unknown keys. Returns nothing when the variable is
// unset, the file can't be opened or no usable port is found.
std::optional<ServerAddress> readServerAddress()
{
    const char* path = std::getenv("VEXO_MARIADB_ENV");
    if (!path)
        return std::nullopt;
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    ServerAddress address;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Only the first '=' separates, so a value may contain more of them: "password=a=b" gives
        // "a=b". Lines without one are skipped.
        const qsizetype eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray key = line.left(eq);
        const QString value = QString::fromUtf8(line.mid(eq + 1));
        if (key == "host")
            address.host = value;
        else if (key == "port")
            address.port = value.toInt();
        else if (key == "user")
            address.user = value;
        else if (key == "password")
            address.password = value;
        else if (key == "database")
            address.database = value;
    }
    // Covers both a missing port line and one that is not a number, since toInt() gives 0 for the
    // latter.
    if (address.port == 0)
        return std::nullopt;
    return address;
}

// Connects a VDb to the test server and rebuilds the table vexo_rows with rows 1 to 3 at value 0
// before each test. `admin` is a session apart from those under test: it kills them, watches them
// disappear and reads what they really committed.
class MariaDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::optional<ServerAddress> found = readServerAddress();
        if (!found || !QSqlDatabase::isDriverAvailable(QStringLiteral("QMYSQL"))) {
            const char* why = !found ? "no MariaDB test server (run through ctest, which starts it with "
                                       "mariadb-test-server.sh; scripts/install-deps.sh test installs mariadb-server)"
                                     : "the QMYSQL driver is missing (libqt6sql6-mysql)";
            // In CI a missing server or driver is an error, so these tests can't drop out
            // unnoticed; elsewhere they are skipped.
            if (vexoRunningInCi())
                FAIL() << why;
            GTEST_SKIP() << why;
        }
        address = *found;
        VDbConfigReader::release();
        text = statementFile;
        stream = std::make_unique<QTextStream>(&text, QIODevice::ReadOnly);
        settings.driverName = QStringLiteral("QMYSQL");
        settings.hostName = address.host;
        settings.port = static_cast<unsigned int>(address.port);
        settings.userName = address.user;
        settings.password = address.password;
        settings.dbName = address.database;
        settings.configStream = stream.get();
        db = std::make_unique<VDb>(&settings);
        // A temporary connection is not pooled, so the getConnection() calls of the tests can't be
        // given this one.
        admin = db->getTemporaryConnection();

        // Removes a table left behind by an earlier test or an interrupted run, which would make
        // the create fail.
        exec(admin.Get(), "dropRows");
        exec(admin.Get(), "createRows");
        exec(admin.Get(), "fillRows");
    }
    void TearDown() override
    {
        // Also runs after a skipped SetUp(), when the handle is empty and `db` is null; both calls
        // then do nothing.
        admin.Reset(nullptr);
        db.reset();
        VDbConfigReader::release();
    }

    // Prepares, binds `values` in the order of the placeholders and executes. The prepare inside
    // createQuery() is where a dropped connection gets noticed, so calling this on a dead session
    // reopens it or, inside a transaction, throws.
    static VSafeSqlQuery exec(VDbConnection* connection, const char* name, const QVariantList& values = {})
    {
        VSafeSqlQuery query = connection->createQuery(QString::fromLatin1(name));
        for (const QVariant& value : values)
            query->addBindValue(value);
        EXPECT_TRUE(query->exec()) << name << ": " << query->lastError().text().toStdString();
        return query;
    }
    static qint64 scalar(VDbConnection* connection, const char* name, const QVariantList& values = {})
    {
        VSafeSqlQuery query = exec(connection, name, values);
        // No row gives -1, which can't be mistaken for a count, a session id or a value these
        // tests store.
        return query->next() ? query->value(0).toLongLong() : -1;
    }
    qint64 connectionId(VDbConnection* connection) { return scalar(connection, "connectionId"); }
    // Reads through `admin`, outside the transaction under test, so changes not yet committed
    // don't show.
    int value(int id) { return static_cast<int>(scalar(admin.Get(), "value", {id})); }

    // Kills the server session of `connection` and waits until it is gone.
    void kill(VDbConnection* connection)
    {
        // Asked on the connection itself, as CONNECTION_ID() names the session that runs it; the
        // KILL is then sent through `admin`.
        const qint64 id = connectionId(connection);
        QSqlQuery killer(admin->getDatabase());
        ASSERT_TRUE(killer.exec(QStringLiteral("KILL CONNECTION %1").arg(id)))
            << killer.lastError().text().toStdString();
        // The server ends a killed session a little after KILL returns. Without the wait, the next
        // call might still reach the old session.
        waitDisconnected(id);
    }
    void waitDisconnected(qint64 id)
    {
        ASSERT_TRUE(vexotest::waitFor([&] { return scalar(admin.Get(), "isConnected", {id}) == 0; }, 30000))
            << "session " << id << " is still connected";
    }

    ServerAddress address;
    QString text;
    std::unique_ptr<QTextStream> stream;
    VDbSimpleInitData settings;
    std::unique_ptr<VDb> db;
    VDbConnectionPtr admin;
};

TEST_F(MariaDbTest, KilledConnectionIsReopened)
{
    VDbConnectionPtr connection = db->getConnection();
    const qint64 before = connectionId(connection.Get());
    kill(connection.Get());

    // The statement is prepared on a new session.
    const qint64 after = connectionId(connection.Get());
    EXPECT_GT(after, 0);
    EXPECT_NE(after, before);

    // A killed session reads as lost whichever way the client learns of it:
    // from the answer to a statement it sent ("Lost connection", 2013) or
    // before sending one ("Server has gone away", 2006, which it reports
    // at the latest once a statement has failed on the session). Read
    // without the layer; the layer notices the dead session when the next
    // transaction begins, in either case.
    int round = 0;
    for (const int failedStatements : {1, 2}) {
        SCOPED_TRACE(testing::Message() << failedStatements << " failed statement(s)");
        const qint64 killed = connectionId(connection.Get());
        kill(connection.Get());
        QSqlQuery raw(connection->getDatabase());
        for (int i = 0; i < failedStatements; ++i) {
            EXPECT_FALSE(raw.exec(QStringLiteral("SELECT 1")));
            EXPECT_TRUE(VDbConnection::isConnectionLost(raw.lastError()))
                << raw.lastError().nativeErrorCode().toStdString() << " " << raw.lastError().text().toStdString();
        }
        raw = QSqlQuery();

        EXPECT_NO_THROW(connection->beginTransaction());
        EXPECT_NE(connectionId(connection.Get()), killed);
        exec(connection.Get(), "setValue", {9 + round, 3});
        EXPECT_NO_THROW(connection->commit());
        EXPECT_EQ(value(3), 9 + round);
        ++round;
    }
}

TEST_F(MariaDbTest, IdleConnectionDroppedByTheServerIsReopened)
{
    VDbConnectionPtr pooled = db->getConnection();
    VDbConnectionPtr probe = db->getConnection();
    const qint64 pooledId = connectionId(pooled.Get());
    const qint64 probeId = connectionId(probe.Get());
    exec(pooled.Get(), "shortIdleTimeout");
    exec(probe.Get(), "shortIdleTimeout");
    waitDisconnected(pooledId);
    waitDisconnected(probeId);

    // What the client reports, read without the layer: a lost connection,
    // "gone away" or "lost" as the client happened to learn of it.
    ASSERT_FALSE(probe->getDatabase().transaction());
    EXPECT_TRUE(VDbConnection::isConnectionLost(probe->lastError()))
        << probe->lastError().nativeErrorCode().toStdString() << " " << probe->lastError().text().toStdString();

    // Back from the pool after the server dropped it: the transaction begins
    // on a new session.
    VDbConnection* dropped = pooled.Get();
    pooled.Reset(nullptr);
    VDbConnectionPtr again = db->getConnection();
    ASSERT_EQ(again.Get(), dropped);
    EXPECT_NO_THROW(again->beginTransaction());
    EXPECT_NE(connectionId(again.Get()), pooledId);
    exec(again.Get(), "setValue", {4, 2});
    EXPECT_NO_THROW(again->commit());
    EXPECT_EQ(value(2), 4);
}

// Changes row 1 inside a transaction, kills the session and then checks that neither the next
// statement nor the commit hides the loss.
TEST_F(MariaDbTest, TransactionLostWithItsConnectionIsReportedNotHalfCommitted)
{
    VDbConnectionPtr connection = db->getConnection();
    connection->beginTransaction();
    exec(connection.Get(), "setValue", {1, 1});
    kill(connection.Get());

    try {
        // The connection is reopened here, yet the call throws: running this update on the new
        // session would keep the second half of the work without the first.
        connection->createQuery(QStringLiteral("setValue"));
        FAIL() << "the lost transaction went on";
    } catch (const VException& e) {
        EXPECT_NE(QString::fromUtf8(e.what()).indexOf(QLatin1String("the transaction is lost")), -1) << e.what();
    }
    // Refused from the remembered Lost state. The new session has no transaction, so a commit sent
    // to the server could succeed with nothing in it.
    EXPECT_THROW(connection->commit(), VException);
    connection->rollback();
    // The server rolled back the update of row 1 when its session ended, so both rows still hold
    // their initial 0.
    EXPECT_EQ(value(1), 0);
    EXPECT_EQ(value(2), 0);

    // The reopened connection serves the next transaction whole.
    connection->beginTransaction();
    exec(connection.Get(), "setValue", {5, 1});
    exec(connection.Get(), "setValue", {6, 2});
    connection->commit();
    EXPECT_EQ(value(1), 5);
    EXPECT_EQ(value(2), 6);
}

// Builds a real deadlock: the victim holds row 1, the peer holds rows 2 and 3 and waits for row 1,
// and the victim then asks for row 2, which closes the circle.
TEST_F(MariaDbTest, DeadlockIsNeitherALostConnectionNorRetriedAtCommit)
{
    VDbConnectionPtr victim = db->getConnection();
    const qint64 victimId = connectionId(victim.Get());
    victim->beginTransaction();
    exec(victim.Get(), "setValue", {10, 1});

    // The other side holds rows 2 and 3 (so InnoDB picks the lighter victim
    // here), then waits for row 1.
    std::promise<void> holding;
    // The peer needs a thread of its own because its second update blocks. Its connection is also
    // created, used and removed in that thread, as Qt ties a connection to the thread that created
    // it.
    std::future<QSqlError> otherResult = std::async(std::launch::async, [&] {
        const QString name = QStringLiteral("deadlockPeer");
        QSqlError error;
        {
            QSqlDatabase peer = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
            peer.setHostName(address.host);
            peer.setPort(address.port);
            peer.setDatabaseName(address.database);
            bool ok = peer.open(address.user, address.password) && peer.transaction();
            QSqlQuery query(peer);
            ok = ok && query.exec(QStringLiteral("UPDATE vexo_rows SET v = 20 WHERE id IN (2, 3)"));
            // Set even when an earlier step failed, since the test waits for it and would
            // otherwise hang.
            holding.set_value();
            if (ok && query.exec(QStringLiteral("UPDATE vexo_rows SET v = 20 WHERE id = 1")))
                ok = peer.commit();
            // Prefers the error of the query; when the query has none, as after a failed open or
            // commit, the connection's error is taken.
            error = ok ? QSqlError() : (query.lastError().isValid() ? query.lastError() : peer.lastError());
            // The query and, at the end of this scope, `peer` must be gone before
            // removeDatabase(), which expects that nothing uses the connection any more.
            query = QSqlQuery();
            if (!ok)
                peer.rollback();
            peer.close();
        }
        QSqlDatabase::removeDatabase(name);
        return error;
    });
    holding.get_future().wait();
    // The server refreshes its transaction table only when it has not been
    // read for 100 ms: a faster poll would read the same stale table forever.
    bool waiting = false;
    // At most 150 polls 200 ms apart, about 30 seconds. Going on only once the peer waits for row
    // 1 ensures that the victim's next update closes the circle.
    for (int i = 0; i < 150 && !waiting; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        waiting = scalar(admin.Get(), "lockWaits") == 1;
    }
    ASSERT_TRUE(waiting) << "the other connection never waited for row 1";

    VSafeSqlQuery crossing = victim->createQuery(QStringLiteral("setValue"));
    // Bound in the order of the statement: value 10, then row id 2, which the peer has locked.
    crossing->addBindValue(10);
    crossing->addBindValue(2);
    ASSERT_FALSE(crossing->exec()) << "no deadlock";
    const QSqlError deadlock = crossing->lastError();
    EXPECT_EQ(deadlock.nativeErrorCode(), QStringLiteral("1213")) << deadlock.text().toStdString();
    EXPECT_NE(deadlock.text().indexOf(QLatin1String("Deadlock found when trying to get lock")), -1);
    EXPECT_FALSE(VDbConnection::isConnectionLost(deadlock));

    // Waits until the peer has finished. The victim's rollback on the server freed row 1, so the
    // peer's commit is in place before the rows are read.
    const QSqlError otherError = otherResult.get();
    EXPECT_FALSE(otherError.isValid()) << otherError.text().toStdString();
    // Same session: a deadlock is no reason to reconnect. The server rolled
    // the victim back; the other side's work is what stands.
    victim->rollback();
    EXPECT_EQ(connectionId(victim.Get()), victimId);
    // The victim had set row 1 to 10; the 20 shows that its change was undone and the peer's was
    // kept.
    EXPECT_EQ(value(1), 20);
    EXPECT_EQ(value(2), 20);

    // Had the commit itself reported this deadlock (as a clustered server
    // does), it would be thrown at once, never retried into a commit of
    // nothing.
    vexotest::ScriptedSqlDriverLog& script = vexotest::resetScriptedSqlDriver();
    // Sets no config stream, as this part commits only and needs no named statement.
    VDbSimpleInitData scripted;
    scripted.driverName = vexotest::scriptedSqlDriverName;
    VDb scriptedDb(&scripted);
    VDbConnectionPtr connection = scriptedDb.getConnection();
    // Replays the error the real server has just returned. Three are queued for three allowed
    // attempts, so a wrong retry would show as a count above 1.
    script.commitFailures = {deadlock, deadlock, deadlock};
    EXPECT_THROW(connection->commitWithRetries(3), VException);
    EXPECT_EQ(script.commits, 1);
}

} // namespace
