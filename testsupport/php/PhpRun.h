#pragma once

// Test aid: one run of a PHP program (php-cli or php-cgi) to its end.

#include "VexoTestSupport.h"

#include <QByteArray>
#include <QStringList>

namespace phptest {

const char* const phpCli = "/usr/bin/php8.2";
const char* const phpCgi = "/usr/bin/php-cgi8.2";

struct PhpRun
{
    int status = -1; // the raw wait status; -1 when it did not end in time
    QByteArray out;
    QByteArray err;
};

// Runs `program` with `args` and `scanDir` as the engine's scan directory
// (none by default, never the system's), in `workingDirectory` when given,
// and waits at most 30 s. Its standard output and error go through files
// "stdout" and "stderr" of `dir`.
PhpRun runPhp(const vexotest::TempDir& dir, const char* program, const QStringList& args,
              const QByteArray& scanDir = QByteArray(), const QByteArray& workingDirectory = QByteArray());

} // namespace phptest
