#pragma once

// Test aid: a scratch directory holding a php.ini that loads the extension
// manager, which manages the utilities extension; scripts and logs go there
// too. The restart protocol's named objects live in its "ipc" folder, so
// that the processes of a test never meet those of other tests or servers.
#include "FastCgiTestProcess.h"
#include "VexoTestSupport.h"
#include "vexoTestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#ifndef VEXOUTILS_LIBRARY
#error "VEXOUTILS_LIBRARY must name the built extension"
#endif

namespace utilstest {

const char* const phpCli = "/usr/bin/php8.2";
const char* const phpCgi = "/usr/bin/php-cgi8.2";

inline void writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(text);
}

// The body of a FastCGI answer, after its headers.
inline QByteArray body(const FastCgiTestProcess::Response& response)
{
    const qsizetype end = response.out.indexOf("\r\n\r\n");
    return end < 0 ? response.out : response.out.mid(end + 4);
}

class UtilsInPhpCgiTest : public testing::Test
{
protected:
    void SetUp() override
    {
        VEXO_REQUIRE_PROGRAM(phpCli);
        VEXO_REQUIRE_PROGRAM(phpCgi);
        QDir().mkpath(dir.file(QStringLiteral("logs")));
        utilsBase = install(QStringLiteral("utils"), VEXOUTILS_LIBRARY, QStringLiteral("VexoUtils.so"));
    }

    // Copies `library` to <dir>/ext/<base>/php-8.2.x/<fileName>; answers
    // the base directory.
    QString install(const QString& base, const char* library, const QString& fileName)
    {
        const QString baseDir = dir.file(QStringLiteral("ext/") + base);
        QDir().mkpath(baseDir + QStringLiteral("/php-8.2.x"));
        const QString target = baseDir + QStringLiteral("/php-8.2.x/") + fileName;
        EXPECT_TRUE(QFile::copy(QString::fromLocal8Bit(library), target)) << target.toStdString();
        return baseDir;
    }

    // php.ini loading the manager, which manages the utilities extension
    // first, then `extra`.
    QString writeIni(const QByteArray& extra)
    {
        const QString path = dir.file(QStringLiteral("php.ini"));
        writeFile(path, "zend_extension=" VEM_LIBRARY "\n"
                        "vexo.log_dir=" + dir.file(QStringLiteral("logs")).toLocal8Bit() + "\n"
                        "display_errors=1\nhtml_errors=0\nerror_reporting=E_ALL\n"
                        "vexo_utils.log_verbosity_level=5\n"
                        "vexo.ipc_dir=" + ipcDir().toLocal8Bit() + "\n"
                        "vexo_extension_manager.dir.utils=" + utilsBase.toLocal8Bit() + "\n" + extra);
        return path;
    }

    QString script(const char* name, const QByteArray& text)
    {
        const QString path = dir.file(QString::fromLatin1(name));
        writeFile(path, text);
        return path;
    }

    QString ipcDir() const { return dir.file(QStringLiteral("ipc")); }
    QByteArray utilsLog() const { return vexotest::readFile(dir.file(QStringLiteral("logs/utils.log"))); }

    vexotest::TempDir dir;
    QString utilsBase;
};

} // namespace utilstest
