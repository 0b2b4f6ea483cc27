#pragma once

// A scripted Qt SQL driver for tests: it opens without a server, counts what
// it is asked to do and fails the calls its script lists, in order. Shared
// by every connection of the driver in the process.

#include <QList>
#include <QSqlError>
#include <QString>

namespace vexotest {

struct ScriptedSqlDriverLog
{
    int opens = 0;
    int begins = 0;
    int commits = 0;
    int prepares = 0;
    // Each call of the kind takes the first entry and fails with it.
    QList<QSqlError> beginFailures;
    QList<QSqlError> commitFailures;
    QList<QSqlError> prepareFailures;
};

// The driver's name for VDbInitData::getDriverName().
extern const QString scriptedSqlDriverName;

// Registers the driver (once) and clears its log.
ScriptedSqlDriverLog& resetScriptedSqlDriver();

} // namespace vexotest
