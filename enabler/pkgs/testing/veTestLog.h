#pragma once

// Test aid: sends the enabler's log to a temporary file at Debug level and
// hands back what was written.

#include "veLoggerService.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

class veTestLog
{
public:
    veTestLog()
    {
        veLoggerService& service = veLoggerService::instance();
        service.setVerbosity(VE_LOG_DEBUG);
        service.setLogFilePath(QFile::encodeName(m_dir.filePath("enabler.log")));
        service.start();
    }

    ~veTestLog()
    {
        veLoggerService& service = veLoggerService::instance();
        service.stop(60000);
        service.setVerbosity(veLoggerService::DefaultVerbosity);
        service.setLogFilePath(QByteArray());
    }

    // Everything logged so far; the writer is stopped and started again so
    // that all queued lines are in the file.
    QByteArray text()
    {
        veLoggerService& service = veLoggerService::instance();
        service.stop(60000);
        QFile file(m_dir.filePath("enabler.log"));
        QByteArray content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        service.start();
        return content;
    }

    int count(const QByteArray& fragment) { return static_cast<int>(text().count(fragment)); }

private:
    QTemporaryDir m_dir;
};
