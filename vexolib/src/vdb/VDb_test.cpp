// The pool, the handles, the statement files and the lock retry, on SQLite.

#include "VDb.h"
#include "VDbConfigReader.h"
#include "VDbConnection.h"
#include "VDbInitData.h"
#include "VException.h"
#include "VexoTestSupport.h"

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QIODevice>
#include <QTextStream>

#include <future>
#include <memory>
#include <thread>

namespace {

// The first "count" is a decoy: if it won, count() would answer 0 even for a filled table.
const QString statementFile = QStringLiteral(R"xml(<?xml version="1.0"?>
<database>
  <statement name="create" sql="CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"/>
  <statement name="insert" sql="INSERT INTO t (id, v) VALUES (?, ?)"/>
  <group>
    <statement name="count" sql="SELECT 0"/>
    <statement name="count" sql="SELECT COUNT(*) FROM t"/>
  </group>
</database>
)xml");

// Gives each test its own SQLite file in a temporary directory and its own stream of the
// statements above. A test builds its VDb from `settings`, which it may change first.
class VDbSqliteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The statement reader is reached through a static instance, so it is released before and
        // after each test to keep one test's statements out of the next.
        VDbConfigReader::release();
        text = statementFile;
        stream = std::make_unique<QTextStream>(&text, QIODevice::ReadOnly);
        settings.driverName = QStringLiteral("QSQLITE");
        settings.dbName = dir.file(QStringLiteral("test.sqlite"));
        // With no busy timeout SQLite reports a lock at once, so waiting for it is left to
        // commitWithRetries().
        settings.connectOpts = QStringLiteral("QSQLITE_BUSY_TIMEOUT=0");
        settings.configStream = stream.get();
    }
    void TearDown() override { VDbConfigReader::release(); }

    // Answers -1 when the query fails or gives no row, which no real count can equal.
    static int count(VDbConnection* connection)
    {
        VSafeSqlQuery query = connection->createQuery(QStringLiteral("count"));
        if (!query->exec() || !query->next())
            return -1;
        return query->value(0).toInt();
    }
    static void insert(VDbConnection* connection, int id)
    {
        VSafeSqlQuery query = connection->createQuery(QStringLiteral("insert"));
        query->addBindValue(id);
        query->addBindValue(QStringLiteral("row %1").arg(id));
        // A failed ASSERT returns from this helper only; the calling test is marked failed but
        // runs on.
        ASSERT_TRUE(query->exec()) << query->lastError().text().toStdString();
    }

    vexotest::TempDir dir;
    // The stream reads from this string through a pointer, so the string is declared first and
    // destroyed last.
    QString text;
    std::unique_ptr<QTextStream> stream;
    VDbSimpleInitData settings;
};

TEST_F(VDbSqliteTest, PoolHandsOutTheMostRecentlyReleasedConnection)
{
    VDb db(&settings);
    EXPECT_TRUE(db.getBaseConnName().startsWith(QLatin1String("baseConnection")));

    VDbConnectionPtr first = db.getConnection();
    VDbConnectionPtr second = db.getConnection();
    ASSERT_TRUE(first && second);
    // Raw pointers are kept only to recognise the connections after their handles have let go.
    VDbConnection* firstConnection = first.Get();
    VDbConnection* secondConnection = second.Get();
    EXPECT_NE(firstConnection, secondConnection);
    EXPECT_NE(first->getDatabase().connectionName(), second->getDatabase().connectionName());
    EXPECT_TRUE(first->getDatabase().connectionName().startsWith(QLatin1String("VDb_Connection_")));

    second.Reset(nullptr);
    EXPECT_FALSE(second);
    // The handle made here dies at the end of the statement, so the second connection is free
    // again for `third` below.
    EXPECT_EQ(db.getConnection().Get(), secondConnection);

    // A copy keeps the connection busy; the last one returns it.
    VDbConnectionPtr copy = first;
    // `copy` still holds the first connection, which leaves the second as the free one.
    first = VDbConnectionPtr();
    VDbConnectionPtr third = db.getConnection();
    EXPECT_EQ(third.Get(), secondConnection);
    EXPECT_EQ(copy.Get(), firstConnection);
    // Drops the last handle to the first connection and so frees it, while the second is now held
    // by both `copy` and `third`.
    copy = third;
    EXPECT_EQ(db.getConnection().Get(), firstConnection);

    // Pooled connections stay open and keep their data.
    copy->getDatabase().exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
    insert(copy.Get(), 1);
    // The row was written through the second connection and is counted through the first; both
    // have the same file open.
    EXPECT_EQ(count(db.getConnection().Get()), 1);
}

TEST_F(VDbSqliteTest, TemporaryConnectionsAreNeverPooled)
{
    VDb db(&settings);
    VDbConnectionPtr temporary = db.getTemporaryConnection();
    ASSERT_TRUE(temporary);
    EXPECT_TRUE(temporary->isTemporary());
    // Taken now, because the connection cannot be asked for its name once its last handle is gone.
    const QString name = temporary->getDatabase().connectionName();
    EXPECT_TRUE(QSqlDatabase::contains(name));
    EXPECT_TRUE(temporary->getDatabase().isOpen());

    VDbConnectionPtr copy = temporary;
    temporary.Reset(nullptr);
    EXPECT_TRUE(QSqlDatabase::contains(name));
    copy.Reset(nullptr);
    EXPECT_FALSE(QSqlDatabase::contains(name));

    VDbConnectionPtr pooled = db.getConnection();
    EXPECT_FALSE(pooled->isTemporary());
    EXPECT_NE(pooled->getDatabase().connectionName(), name);
}

TEST_F(VDbSqliteTest, DeletingTheDbLeavesConnectionsInUseToTheirHandles)
{
    auto db = std::make_unique<VDb>(&settings);
    const QString base = db->getBaseConnName();
    VDbConnectionPtr busy = db->getConnection();
    VDbConnectionPtr temporary = db->getTemporaryConnection();
    QString freeName;
    {
        // The inner scope returns this connection to the pool, so the VDb is deleted with one
        // free, one busy and one temporary connection.
        VDbConnectionPtr released = db->getConnection();
        freeName = released->getDatabase().connectionName();
    }
    const QString busyName = busy->getDatabase().connectionName();
    const QString temporaryName = temporary->getDatabase().connectionName();

    db.reset();
    EXPECT_FALSE(QSqlDatabase::contains(base));
    EXPECT_FALSE(QSqlDatabase::contains(freeName));
    EXPECT_EQ(busy->getVdb(), nullptr);

    // Still usable; closed by their last handles.
    busy->getDatabase().exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
    insert(busy.Get(), 7);
    // One surviving connection writes and the other counts, which shows that both still work and
    // can still look up statements by name.
    EXPECT_EQ(count(temporary.Get()), 1);
    busy.Reset(nullptr);
    temporary.Reset(nullptr);
    EXPECT_FALSE(QSqlDatabase::contains(busyName));
    EXPECT_FALSE(QSqlDatabase::contains(temporaryName));
}

TEST_F(VDbSqliteTest, StatementFileNamesTheQueries)
{
    VDb db(&settings);
    VDbConnectionPtr connection = db.getConnection();
    ASSERT_TRUE(connection->createQuery(QStringLiteral("create"))->exec());
    insert(connection.Get(), 1);
    insert(connection.Get(), 2);
    // The later "count", nested deeper, replaced the earlier one.
    EXPECT_EQ(count(connection.Get()), 2);

    try {
        connection->createQuery(QStringLiteral("missing"));
        FAIL() << "no exception";
    } catch (const VException& e) {
        EXPECT_STREQ(e.what(), "No such query: missing");
    }
    try {
        // A null stream must be tolerated: an exception with another message would be caught below
        // and fail the check.
        VDbConfigReader::instance()->parse(nullptr);
        QString broken = QStringLiteral("<statements>\n<statement name=\"bad\" sql=\"SELECT 1\">\n</statements>");
        QTextStream brokenStream(&broken, QIODevice::ReadOnly);
        VDbConfigReader::instance()->parse(&brokenStream);
        FAIL() << "no exception";
    } catch (const VException& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QLatin1String("Malformed statement file at line 3")))
            << e.what();
    }
    // Nothing of the malformed file was taken; what was there stays.
    EXPECT_TRUE(VDbConfigReader::instance()->getStatement(QStringLiteral("bad")).isEmpty());
    EXPECT_EQ(count(connection.Get()), 2);

    // A malformed file fails the connection that reads it, naming the place.
    VDbConfigReader::release();
    QString broken = QStringLiteral("<statements><statement name=\"x\" sql=\"SELECT 1\"></statements>");
    QTextStream brokenStream(&broken, QIODevice::ReadOnly);
    settings.configStream = &brokenStream;
    VDb brokenDb(&settings);
    EXPECT_THROW(brokenDb.getConnection(), VException);
}

TEST_F(VDbSqliteTest, BadSettingsFailToConnect)
{
    // One case fails for want of a driver, the other in opening the database: SQLite creates a
    // missing file but not a missing directory.
    struct Case
    {
        const char* name;
        QString driver;
        QString dbName;
        const char* messageStart;
    } cases[] = {
        {"unknown driver", QStringLiteral("QNOSUCHDRIVER"), QStringLiteral("x"),
         "Failed to allocate connection, reason: "},
        {"database in a missing directory", QStringLiteral("QSQLITE"), QStringLiteral("/nonexistent/dir/x.sqlite"),
         "Failed to allocate connection, reason: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.driverName = c.driver;
        settings.dbName = c.dbName;
        VDb db(&settings);
        // The same settings make testConnection() answer false and getConnection() throw.
        EXPECT_FALSE(db.testConnection());
        try {
            db.getConnection();
            ADD_FAILURE() << "no exception";
        } catch (const VException& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QLatin1String(c.messageStart))) << e.what();
        }
    }
    settings.driverName = QStringLiteral("QSQLITE");
    settings.dbName = QStringLiteral("/nonexistent/dir/x.sqlite");
    VDb db(&settings);
    try {
        db.getConnection();
    } catch (const VException& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).endsWith(QLatin1String(" in db /nonexistent/dir/x.sqlite")))
            << e.what();
    }

    settings.dbName = dir.file(QStringLiteral("ok.sqlite"));
    // The file does not exist yet; its directory does, which is enough for SQLite to connect.
    EXPECT_TRUE(VDb(&settings).testConnection());
}

// A connection in another thread holds SQLite's shared lock through an open
// read; a writer's commit then finds the database locked.
class LockHolder
{
public:
    explicit LockHolder(const QString& path)
        : _thread([this, path] {
              const QString name = QStringLiteral("lockHolder");
              {
                  // The connection is opened, used and closed in this thread, as Qt requires. The
                  // inner block ends the query and the database handle before removeDatabase(),
                  // which would otherwise find the connection in use.
                  QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
                  database.setDatabaseName(path);
                  bool held = database.open() && database.transaction();
                  QSqlQuery read(database);
                  // Stopping on the first row keeps the read unfinished and the shared lock held.
                  // If a step fails, `held` turns false and waitLocked() reports it.
                  held = held && read.exec(QStringLiteral("SELECT id FROM t")) && read.next();
                  _locked.set_value(held);
                  _release.get_future().wait();
                  read.finish();
                  database.rollback();
                  database.close();
              }
              QSqlDatabase::removeDatabase(name);
          })
    {
    }
    // The thread waits until it is released, so joining without release() would hang when a test
    // leaves early.
    ~LockHolder()
    {
        release();
        _thread.join();
    }
    // May be called once only, since a promise gives out its future a single time.
    bool waitLocked() { return _locked.get_future().get(); }
    void release()
    {
        // A second set_value() would throw, and release() does run twice when a test calls it
        // before the destructor does.
        if (!_released) {
            _released = true;
            _release.set_value();
        }
    }

private:
    std::promise<bool> _locked;
    std::promise<void> _release;
    bool _released = false;
    // Declared last, so that the promises exist before the thread starts to use them.
    std::thread _thread;
};

TEST_F(VDbSqliteTest, CommitRetriesWhileAnotherConnectionHoldsTheLock)
{
    VDb db(&settings);
    VDbConnectionPtr writer = db.getConnection();
    ASSERT_TRUE(writer->createQuery(QStringLiteral("create"))->exec());
    // The lock holder needs a row to stop on; with an empty table its next() would fail.
    insert(writer.Get(), 1);

    LockHolder holder(settings.dbName);
    ASSERT_TRUE(holder.waitLocked());

    writer->beginTransaction();
    // SQLite lets a writer change rows beside a reader; it is the commit that needs the file to
    // itself.
    insert(writer.Get(), 2);
    try {
        writer->commitWithRetries(3);
        FAIL() << "committed under a shared lock";
    } catch (const VException& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QLatin1String("Commit operation failed, reason: ")));
        EXPECT_NE(QString::fromUtf8(e.what()).indexOf(QLatin1String("database is locked")), -1) << e.what();
    }

    // The transaction survived the failed attempts; once the reader lets go,
    // a retry commits it.
    std::thread releaser([&] {
        // Keeps the lock a little longer, so that the commit below normally starts while it is
        // still held.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        holder.release();
    });
    EXPECT_NO_THROW(writer->commitWithRetries(60));
    releaser.join();

    // Another connection sees committed rows only, so a count of 2 shows that the second insert
    // reached the file.
    VDbConnectionPtr reader = db.getTemporaryConnection();
    EXPECT_EQ(count(reader.Get()), 2);
}

TEST_F(VDbSqliteTest, ReleasingAConnectionTwiceOrToAnotherPoolEndsTheProcess)
{
    // In this style the child process runs the test binary afresh up to the death statement,
    // instead of going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VDb db(&settings);
    VDbConnectionPtr handle = db.getConnection();
    VDbConnection* connection = handle.Get();
    // `other` never handed this connection out. The statement runs in the child, so the handle
    // here keeps its connection.
    EXPECT_DEATH(
        {
            VDb other(&settings);
            other.releaseConnection(connection);
        },
        "Freeing connection which is not marked as busy\\?\\?");
    // The handle gives the connection back once, which makes the explicit release below the
    // second.
    handle.Reset(nullptr);
    EXPECT_DEATH(db.releaseConnection(connection), "Freeing the same connection twice\\?\\?");
}

} // namespace
