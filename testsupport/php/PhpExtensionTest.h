#pragma once

// Test aid: a scratch directory for running PHP with the extension
// manager, which loads our extensions: a php.ini loading the manager, a
// "logs" folder its extensions write to, the managed extensions' folders,
// scripts. Skips the test where PHP 8.2 is missing (fails it under CI).

#include "PhpRun.h"
#include "VexoTestSupport.h"
#include "vexoTestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#ifndef VEM_LIBRARY
#error "VEM_LIBRARY must name the built extension manager"
#endif

namespace phptest {

class PhpExtensionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        VEXO_REQUIRE_PROGRAM(phpCli);
        VEXO_REQUIRE_PROGRAM(phpCgi);
        QDir().mkpath(dir.file(QStringLiteral("logs")));
    }

    // The php.ini line that sends the extensions' logs to "logs".
    QByteArray logDirLine() const { return "vexo.log_dir=" + dir.file(QStringLiteral("logs")).toLocal8Bit() + "\n"; }
    // What an extension has logged so far to logs/<name>.
    QByteArray log(const char* name) const
    {
        return vexotest::readFile(dir.file(QStringLiteral("logs/") + QString::fromLatin1(name)));
    }

    // php.ini loading the manager, followed by `lines`; answers its path.
    QString writeIni(const QByteArray& lines) const
    {
        const QString path = dir.file(QStringLiteral("php.ini"));
        vexotest::writeFile(path, "zend_extension=" VEM_LIBRARY "\n" + lines);
        return path;
    }

    // Copies `library` to <dir>/ext/<base>/php-8.2.x/<fileName>, where the
    // manager finds a managed extension; answers the base directory.
    QString install(const QString& base, const char* library, const QString& fileName) const
    {
        const QString baseDir = dir.file(QStringLiteral("ext/") + base);
        const QString versionDir = baseDir + QStringLiteral("/php-8.2.x");
        QDir().mkpath(versionDir);
        const QString target = versionDir + QLatin1Char('/') + fileName;
        QFile::remove(target);
        EXPECT_TRUE(QFile::copy(QString::fromLocal8Bit(library), target)) << target.toStdString();
        return baseDir;
    }

    // Writes a script `name` of the directory; answers its path.
    QString script(const char* name, const QByteArray& text) const
    {
        const QString path = dir.file(QString::fromLatin1(name));
        vexotest::writeFile(path, text);
        return path;
    }

    vexotest::TempDir dir;
};

} // namespace phptest
