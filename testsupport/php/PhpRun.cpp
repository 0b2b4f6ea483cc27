#include "PhpRun.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace phptest {

PhpRun runPhp(const vexotest::TempDir& dir, const char* program, const QStringList& args, const QByteArray& scanDir,
              const QByteArray& workingDirectory)
{
    const QByteArray outPath = dir.file(QStringLiteral("stdout")).toLocal8Bit();
    const QByteArray errPath = dir.file(QStringLiteral("stderr")).toLocal8Bit();
    QList<QByteArray> argv = {program};
    for (const QString& a : args)
        argv << a.toLocal8Bit();
    vexotest::Child child([&]() {
        const int out = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0)
            return 126;
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setenv("PHP_INI_SCAN_DIR", scanDir.constData(), 1);
        if (!workingDirectory.isEmpty() && ::chdir(workingDirectory.constData()) != 0)
            return 125;
        std::vector<char*> raw;
        for (QByteArray& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execv(program, raw.data());
        return 127;
    });
    PhpRun run;
    run.status = child.wait(30000);
    run.out = vexotest::readFile(QString::fromLocal8Bit(outPath));
    run.err = vexotest::readFile(QString::fromLocal8Bit(errPath));
    return run;
}

} // namespace phptest
