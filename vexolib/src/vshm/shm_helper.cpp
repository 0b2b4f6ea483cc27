// A second process for the shared memory tests. It talks to the test on
// its standard streams: it prints "ready" once set up, and ends when its
// standard input closes (or when it is killed).
//
//   shm_helper create-hash NAME SIZE KEY VALUE   create a table holding KEY
//   shm_helper insert-loop NAME COUNT            COUNT atomic inserts of one key
//   shm_helper create-shm KEY SIZE               create a segment, attach it
//   shm_helper attach-shm KEY                    attach a segment
//   shm_helper hold-lock KEY                     attach, lock and never unlock
//
// The named objects' directory comes from VEXO_NAMED_OBJECTS_DIR.

#include "QtSharedMemory.h"
#include "ShmTestValues.h"
#include "VMMapHash.h"

#include <QByteArray>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

void ready()
{
    std::printf("ready\n");
    std::fflush(stdout);
}

int waitForStdinToClose()
{
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

int fail(const QString& what)
{
    std::fprintf(stderr, "%s\n", what.toLocal8Bit().constData());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return fail(QStringLiteral("usage: shm_helper COMMAND ARGS..."));
    const QByteArray command = argv[1];
    if (command == "create-hash" && argc == 6) {
        VMMapHash hash;
        if (!hash.create(argv[2], QByteArray(argv[3]).toUInt()) || !hash.insert(argv[4], argv[5]))
            return fail(hash.errorString());
        ready();
        return waitForStdinToClose();
    }
    if (command == "insert-loop" && argc == 4) {
        VMMapHash hash;
        if (!hash.attach(argv[2]))
            return fail(hash.errorString());
        const quint32 count = QByteArray(argv[3]).toUInt();
        ready();
        for (quint32 i = 1; i <= count; ++i) {
            if (!hash.atomicInsert("key", loopValue(i)))
                return fail(hash.errorString());
        }
        return 0;
    }
    if (command == "create-shm" && argc == 4) {
        QtSharedMemory memory(QString::fromLocal8Bit(argv[2]));
        if (!memory.create(QByteArray(argv[3]).toInt()) || !memory.attach())
            return fail(memory.errorString());
        std::memcpy(memory.data(), "from the helper", 16);
        ready();
        return waitForStdinToClose();
    }
    if (command == "attach-shm" || command == "hold-lock") {
        QtSharedMemory memory(QString::fromLocal8Bit(argv[2]));
        if (!memory.attach())
            return fail(memory.errorString());
        if (command == "hold-lock" && !memory.lock())
            return fail(memory.errorString());
        ready();
        return waitForStdinToClose();
    }
    return fail(QStringLiteral("unknown command %1").arg(QString::fromLocal8Bit(command)));
}
