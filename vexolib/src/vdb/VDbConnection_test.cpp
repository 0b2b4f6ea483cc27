// The connection's error handling, driven through a scripted driver that
// fails exactly the calls a case lists.

#include "VDb.h"
#include "VDbConfigReader.h"
#include "VDbConnection.h"
#include "VDbInitData.h"
#include "VDbTestDriver.h"
#include "VException.h"

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QIODevice>
#include <QTextStream>

#include <optional>

using vexotest::resetScriptedSqlDriver;
using vexotest::ScriptedSqlDriverLog;

namespace {

// The expected messages below follow from QSqlError::text(), which puts the server text first and
// the driver text after it: "Server has gone away QMYSQL: Unable to execute query".
QSqlError mysqlError(const QString& serverText, const QString& code,
                     const QString& driverText = QStringLiteral("QMYSQL: Unable to execute query"))
{
    return QSqlError(driverText, serverText, QSqlError::TransactionError, code);
}

const QSqlError serverGone = mysqlError(QStringLiteral("Server has gone away"), QStringLiteral("2006"));
const QSqlError deadlock = mysqlError(
    QStringLiteral("Deadlock found when trying to get lock; try restarting transaction"), QStringLiteral("1213"));

// `n` makes the failures of one case distinguishable, so a test can tell which of several was
// finally thrown.
QSqlError sqliteLocked(int n)
{
    return QSqlError(QStringLiteral("Unable to commit transaction"),
                     QStringLiteral("database is locked (%1)").arg(n), QSqlError::TransactionError,
                     QStringLiteral("5"));
}

// Gives each test a fresh VDb on the scripted driver, with one connection in `handle` and one
// known statement, "touch". Tests queue errors in the lists of `log`, call the connection and then
// compare the driver's call counters.
class VDbConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The reader is shared by the whole process, so statements left by an earlier test would
        // otherwise still be found.
        VDbConfigReader::release();
        log = &resetScriptedSqlDriver();
        statements = QStringLiteral("<statements><statement name=\"touch\" sql=\"UPDATE t SET v = 1\"/></statements>");
        // The stream reads from `statements` in place and the VDb borrows the stream, so both are
        // members that live as long as `db`.
        stream.emplace(&statements, QIODevice::ReadOnly);
        settings.driverName = vexotest::scriptedSqlDriverName;
        settings.dbName = QStringLiteral("scripted");
        settings.configStream = &*stream;
        db.emplace(&settings);
        handle = db->getConnection();
        ASSERT_TRUE(handle);
        // Getting the connection has already opened it once; from here on `opens` counts reopens
        // only.
        log->opens = 0;
    }
    void TearDown() override
    {
        // The handle goes first, so the connection returns to a VDb that still exists.
        handle.Reset(nullptr);
        db.reset();
        VDbConfigReader::release();
    }

    // The message of the VException `body` throws; fails when none is thrown.
    template<typename Body>
    static QString thrownText(Body body)
    {
        // Only VException is caught; an exception of another type leaves this helper and fails the
        // test by itself.
        try {
            body();
        } catch (const VException& e) {
            return QString::fromUtf8(e.what());
        }
        ADD_FAILURE() << "no VException";
        return {};
    }

    ScriptedSqlDriverLog* log = nullptr;
    QString statements;
    std::optional<QTextStream> stream;
    VDbSimpleInitData settings;
    std::optional<VDb> db;
    VDbConnectionPtr handle;
};

// Checks the code and the text separately, since either one is enough. The deadlock, the SQLite
// lock, the missing table and the empty error guard against a match that is too wide, which would
// cause needless reconnects.
TEST(VDbConnectionLost, RecognisedByClientErrorCodeOrText)
{
    struct Case
    {
        QSqlError error;
        bool lost;
    } cases[] = {
        {serverGone, true},
        {mysqlError(QStringLiteral("Lost connection to server during query"), QStringLiteral("2013")), true},
        // The code alone, whatever the client's wording.
        {mysqlError(QStringLiteral("connexion perdue"), QStringLiteral("2013")), true},
        {mysqlError(QStringLiteral("anything"), QStringLiteral("2006")), true},
        // The text alone, in any letter case.
        {QSqlError(QString(), QStringLiteral("MySQL server has gone away")), true},
        {QSqlError(QString(), QStringLiteral("LOST CONNECTION TO SERVER at 'reading initial packet'")), true},
        {deadlock, false},
        {sqliteLocked(1), false},
        {mysqlError(QStringLiteral("Table 'x.t' doesn't exist"), QStringLiteral("1146")), false},
        {QSqlError(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VDbConnection::isConnectionLost(c.error), c.lost) << c.error.text().toStdString();
}

// Runs the cases on one connection without ever beginning a transaction, so its state stays None.
// That is why the lost connection case expects the plain message, without the note about a lost
// transaction.
TEST_F(VDbConnectionTest, CommitRetriesOnlyWhileTheDatabaseIsLocked)
{
    struct Case
    {
        const char* name;
        // Handed to the driver in this order. With {locked 1} and 3 attempts, the first commit
        // fails and the second succeeds, which makes 2 commits.
        QList<QSqlError> failures;
        unsigned int attempts;
        int expectedCommits;
        const char* expectedThrow; // null: success
        int expectedReopens;
    } cases[] = {
        {"locked every time: the last failure is thrown", {sqliteLocked(1), sqliteLocked(2), sqliteLocked(3)}, 3, 3,
         "Commit operation failed, reason: database is locked (3) Unable to commit transaction", 0},
        {"locked once, then committed", {sqliteLocked(1)}, 3, 2, nullptr, 0},
        {"deadlock: rolled back already, thrown at once", {deadlock, deadlock}, 3, 1,
         "Commit operation failed, reason: Deadlock found when trying to get lock; try restarting "
         "transaction QMYSQL: Unable to execute query",
         0},
        {"connection lost: reopened and thrown at once", {serverGone}, 3, 1,
         "Commit operation failed, reason: Server has gone away QMYSQL: Unable to execute query", 1},
        {"no attempt at all", {}, 0, 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->commits = 0;
        log->opens = 0;
        log->commitFailures = c.failures;
        // Tests the pointer, not the text: the "" of the case without attempts still means that an
        // exception is expected, one with an empty message.
        if (c.expectedThrow)
            EXPECT_EQ(thrownText([&] { handle->commitWithRetries(c.attempts); }), QString::fromUtf8(c.expectedThrow));
        else
            EXPECT_NO_THROW(handle->commitWithRetries(c.attempts));
        EXPECT_EQ(log->commits, c.expectedCommits);
        EXPECT_EQ(log->opens, c.expectedReopens);
    }
}

TEST_F(VDbConnectionTest, BeginReopensADroppedConnectionOnce)
{
    log->beginFailures = {serverGone};
    EXPECT_NO_THROW(handle->beginTransaction());
    // One begin that failed and one on the reopened connection.
    EXPECT_EQ(log->begins, 2);
    EXPECT_EQ(log->opens, 1);
    // Ends the transaction that succeeded, so the next part starts without one.
    handle->rollback();

    log->begins = 0;
    log->opens = 0;
    // The second error meets the begin after the reopen. It is thrown although it is a lost
    // connection again, and `opens` stays at 1.
    log->beginFailures = {serverGone, serverGone};
    EXPECT_EQ(thrownText([&] { handle->beginTransaction(); }),
              QStringLiteral("Begin transaction operation failed, reason: Server has gone away QMYSQL: Unable to "
                             "execute query"));
    EXPECT_EQ(log->begins, 2);
    EXPECT_EQ(log->opens, 1);

    // Any other failure is not a reason to reconnect.
    log->begins = 0;
    log->opens = 0;
    log->beginFailures = {deadlock};
    EXPECT_NE(thrownText([&] { handle->beginTransaction(); }).indexOf(QLatin1String("Deadlock found")), -1);
    EXPECT_EQ(log->begins, 1);
    EXPECT_EQ(log->opens, 0);
}

TEST_F(VDbConnectionTest, PrepareReopensADroppedConnectionOutsideATransaction)
{
    // Carries no native code, so only the text comparison that ignores letter case can recognise
    // it.
    log->prepareFailures = {QSqlError(QString(), QStringLiteral("LoSt CoNnEcTiOn To SeRvEr"))};
    VSafeSqlQuery query = handle->createQuery(QStringLiteral("touch"));
    EXPECT_EQ(query->lastQuery(), QStringLiteral("UPDATE t SET v = 1"));
    EXPECT_EQ(log->prepares, 2);
    EXPECT_EQ(log->opens, 1);

    // A second failure after the reopen is thrown.
    log->prepareFailures = {serverGone, mysqlError(QStringLiteral("Unknown column"), QStringLiteral("1054"))};
    EXPECT_EQ(thrownText([&] { handle->createQuery(QStringLiteral("touch")); }),
              QStringLiteral("Sql query prepared failed: Unknown column QMYSQL: Unable to execute query"));

    // Other failures are thrown without a reopen.
    log->opens = 0;
    log->prepareFailures = {mysqlError(QStringLiteral("Unknown column"), QStringLiteral("1054"))};
    EXPECT_EQ(thrownText([&] { handle->createQuery(QStringLiteral("touch")); }),
              QStringLiteral("Sql query prepared failed: Unknown column QMYSQL: Unable to execute query"));
    EXPECT_EQ(log->opens, 0);
}

// Loses the session twice inside a transaction, once before commit() and once before
// commitWithRetries(), because each has its own check of the Lost state.
TEST_F(VDbConnectionTest, ADroppedConnectionInsideATransactionIsReportedLostNotCommitted)
{
    handle->beginTransaction();
    log->prepareFailures = {serverGone};
    const QString lost = thrownText([&] { handle->createQuery(QStringLiteral("touch")); });
    EXPECT_TRUE(lost.startsWith(QLatin1String("Sql query prepared failed: Server has gone away"))) << lost.toStdString();
    EXPECT_NE(lost.indexOf(QLatin1String("the transaction is lost")), -1) << lost.toStdString();
    EXPECT_EQ(log->opens, 1);
    // The statement is not prepared again on the new session, where it would run outside the
    // transaction it belongs to.
    EXPECT_EQ(log->prepares, 1);

    // Neither commit can report the lost work as committed.
    EXPECT_NE(thrownText([&] { handle->commit(); }).indexOf(QLatin1String("the transaction is lost")), -1);
    // The failed commit() above has cleared the Lost state, so a new transaction has to be lost
    // for the second check.
    handle->beginTransaction();
    log->prepareFailures = {serverGone};
    thrownText([&] { handle->createQuery(QStringLiteral("touch")); });
    EXPECT_NE(thrownText([&] { handle->commitWithRetries(3); }).indexOf(QLatin1String("the transaction is lost")),
              -1);
    // Both commits were refused before they reached the driver.
    EXPECT_EQ(log->commits, 0);

    // The reopened connection serves the next transaction.
    handle->rollback();
    handle->beginTransaction();
    handle->createQuery(QStringLiteral("touch"));
    EXPECT_NO_THROW(handle->commit());
    EXPECT_EQ(log->commits, 1);
}

TEST_F(VDbConnectionTest, QueriesNeedAKnownNameAndAReader)
{
    EXPECT_EQ(thrownText([&] { handle->createQuery(QStringLiteral("nope")); }), QStringLiteral("No such query: nope"));

    const QString name = QStringLiteral("readerless");
    {
        // Built directly, without a VDb, as a connection with a null reader is needed. The inner
        // scope ends its life before the registration is checked.
        VDbConnection readerless(QSqlDatabase::addDatabase(vexotest::scriptedSqlDriverName, name), nullptr,
                                 nullptr, false);
        ASSERT_TRUE(readerless.getDatabase().open());
        EXPECT_EQ(thrownText([&] { readerless.createQuery(QStringLiteral("touch")); }),
                  QStringLiteral("NULL ConfigReader, can not create SqlQuery"));
    }
    // The connection took its registration with it.
    EXPECT_FALSE(QSqlDatabase::contains(name));
}

} // namespace
