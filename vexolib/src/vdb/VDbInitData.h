#pragma once

#include "VexoLibExport.h"

#include <QString>

class QTextStream;

// The settings a VDb takes at construction. The VDb copies every value but
// the statement stream, which it borrows: the stream must outlive the VDb.
class VEXOLIB_EXPORT VDbInitData
{
public:
    virtual ~VDbInitData();

    virtual QString getUserName() const = 0;
    // A Qt SQL driver name: "QSQLITE", "QMYSQL", ...
    virtual QString getDriverName() const = 0;
    // For "QSQLITE" the database file (or ":memory:").
    virtual QString getDbName() const = 0;
    virtual QString getPassword() const = 0;
    // The driver's connect options ("QSQLITE_BUSY_TIMEOUT=0", ...); empty or
    // "N/A" for none with "QSQLITE".
    virtual QString getConnectOpts() const = 0;
    virtual QString getHostName() const = 0;
    virtual unsigned int getPort() const = 0;
    // The XML file of named statements; may be null.
    virtual QTextStream* getConfigStream() const = 0;
};

// A VDbInitData holding plain values, for callers that have no settings
// object of their own.
class VEXOLIB_EXPORT VDbSimpleInitData : public VDbInitData
{
public:
    QString getUserName() const override { return userName; }
    QString getDriverName() const override { return driverName; }
    QString getDbName() const override { return dbName; }
    QString getPassword() const override { return password; }
    QString getConnectOpts() const override { return connectOpts; }
    QString getHostName() const override { return hostName; }
    unsigned int getPort() const override { return port; }
    QTextStream* getConfigStream() const override { return configStream; }

    QString userName;
    QString driverName;
    QString dbName;
    QString password;
    QString connectOpts;
    QString hostName;
    unsigned int port = 0;
    QTextStream* configStream = nullptr;
};
