#pragma once

// Test aid: a scratch directory holding a php.ini that loads the extension
// manager, which manages the utilities extension; scripts and logs go there
// too. The restart protocol's named objects live in its "ipc" folder, so
// that the processes of a test never meet those of other tests or servers.
#include "FastCgiTestProcess.h"
#include "PhpExtensionTest.h"

#include <gtest/gtest.h>

#ifndef VEXOUTILS_LIBRARY
#error "VEXOUTILS_LIBRARY must name the built extension"
#endif

namespace utilstest {

using phptest::phpCgi;
using phptest::phpCli;
using vexotest::writeFile;

// The body of a FastCGI answer, after its headers.
inline QByteArray body(const FastCgiTestProcess::Response& response)
{
    const qsizetype end = response.out.indexOf("\r\n\r\n");
    return end < 0 ? response.out : response.out.mid(end + 4);
}

class UtilsInPhpCgiTest : public phptest::PhpExtensionTest
{
protected:
    void SetUp() override
    {
        PhpExtensionTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        utilsBase = install(QStringLiteral("utils"), VEXOUTILS_LIBRARY, QStringLiteral("VexoUtils.so"));
    }

    // php.ini loading the manager, which manages the utilities extension
    // first, then `extra`.
    QString writeIni(const QByteArray& extra) const
    {
        return PhpExtensionTest::writeIni(logDirLine() +
                                          "display_errors=1\nhtml_errors=0\nerror_reporting=E_ALL\n"
                                          "vexo_utils.log_verbosity_level=5\n"
                                          "vexo.ipc_dir=" + ipcDir().toLocal8Bit() + "\n" +
                                          "vexo_extension_manager.dir.utils=" + utilsBase.toLocal8Bit() + "\n" + extra);
    }

    QString ipcDir() const { return dir.file(QStringLiteral("ipc")); }
    QByteArray utilsLog() const { return log("utils.log"); }

    QString utilsBase;
};

} // namespace utilstest
