/*
 * A Qt SQL driver with no database behind it: statements succeed without rows unless a failure has
 * been queued. Opens, prepares, begins and commits are counted in one shared log, and all but
 * opens first take the next queued error from it. Call resetScriptedSqlDriver() before opening a
 * connection, since it registers the driver and returns that log.
 */
#include "VDbTestDriver.h"

#include <QSqlDriver>
#include <QSqlDriverCreator>
#include <QSqlDatabase>
#include <QSqlResult>
#include <QVariant>

namespace vexotest {

const QString scriptedSqlDriverName = QStringLiteral("VEXOSCRIPTED");

namespace {

ScriptedSqlDriverLog scriptLog;

// Uses up failures in order, one per call: with two queued, the first two calls fail and the third
// succeeds. An empty list leaves the error untouched.
bool takeFailure(QList<QSqlError>& failures, QSqlError& error)
{
    if (failures.isEmpty())
        return false;
    error = failures.takeFirst();
    return true;
}

class ScriptedResult : public QSqlResult
{
public:
    explicit ScriptedResult(const QSqlDriver* driver) : QSqlResult(driver) {}

protected:
    bool prepare(const QString& query) override
    {
        ++scriptLog.prepares;
        QSqlError error;
        if (takeFailure(scriptLog.prepareFailures, error)) {
            setLastError(error);
            return false;
        }
        setQuery(query);
        return true;
    }
    bool exec() override { return true; }
    QVariant data(int) override { return {}; }
    bool isNull(int) override { return true; }
    bool reset(const QString&) override { return true; }
    bool fetch(int) override { return false; }
    bool fetchFirst() override { return false; }
    bool fetchLast() override { return false; }
    int size() override { return -1; }
    int numRowsAffected() override { return 0; }
};

class ScriptedDriver : public QSqlDriver
{
public:
    bool hasFeature(DriverFeature feature) const override
    {
        // QSqlDatabase::transaction() returns false without reaching beginTransaction() unless
        // Transactions is reported.
        return feature == Transactions || feature == PreparedQueries;
    }
    bool open(const QString&, const QString&, const QString&, const QString&, int, const QString&) override
    {
        ++scriptLog.opens;
        setOpen(true);
        setOpenError(false);
        return true;
    }
    void close() override { setOpen(false); }
    QSqlResult* createResult() const override { return new ScriptedResult(this); }
    // The attempt is counted before its outcome is known, so a failed begin counts too; run()
    // ignores the number.
    bool beginTransaction() override { return run(++scriptLog.begins, scriptLog.beginFailures); }
    bool commitTransaction() override { return run(++scriptLog.commits, scriptLog.commitFailures); }
    bool rollbackTransaction() override { return true; }

private:
    bool run(int, QList<QSqlError>& failures)
    {
        QSqlError error;
        if (takeFailure(failures, error)) {
            setLastError(error);
            return false;
        }
        return true;
    }
};

} // namespace

ScriptedSqlDriverLog& resetScriptedSqlDriver()
{
    // Kept here as well as in Qt's registry, which never deletes it.
    static QSqlDriverCreatorBase* const creator = [] {
        auto* created = new QSqlDriverCreator<ScriptedDriver>;
        QSqlDatabase::registerSqlDriver(scriptedSqlDriverName, created);
        return created;
    }();
    (void)creator;
    // Assigned in place, so a reference from an earlier call stays valid but loses its counts and
    // queued failures.
    scriptLog = ScriptedSqlDriverLog();
    return scriptLog;
}

} // namespace vexotest
