#pragma once

#include <QByteArray>

#include <memory>

#include <sys/types.h>

class veBodySpool;
class veClock;
class veProcessConnectionFactory;
class veProcessCreator;
class veProcessMonitorFactory;

// The enabler's platform: what the rest of the enabler takes from the
// operating system, handed out through the interfaces it is written
// against. The only header of the platform library that others include;
// the server process builds one toolkit and passes its parts down.
class vePlatformToolkit
{
public:
    // Makes the platform's thread and process creators the process-wide
    // instances. Call before the first thread or process starts; later
    // calls change nothing.
    static void install();

    // `defaultIpcDirectory`: the socket directory of pools that name none
    // (empty: /run/vexo-enabler). Installs the creators if not done yet.
    explicit vePlatformToolkit(const QByteArray& defaultIpcDirectory);
    ~vePlatformToolkit();
    vePlatformToolkit(const vePlatformToolkit&) = delete;
    vePlatformToolkit& operator=(const vePlatformToolkit&) = delete;

    // The installed process creator.
    veProcessCreator& processCreator();
    veProcessConnectionFactory& connectionFactory();
    veProcessMonitorFactory& monitorFactory();
    // The system clock, which the toolkit's parts use too.
    const veClock& clock() const;
    const QByteArray& defaultIpcDirectory() const;

    // Spool files for request bodies in `directory`, which only the
    // server's user may enter.
    static std::shared_ptr<veBodySpool> createBodySpool(const QByteArray& directory);

    // The socket directories, kept by the server's parent process. prepare:
    // creates `path` (and missing parents) and gives it to owner:group, mode
    // 0700; false with `error` set when it cannot. removeDeadChildren: removes
    // what children that died without cleaning up left under `base`.
    static bool prepareSocketDirectory(const QByteArray& path, uid_t owner, gid_t group, QByteArray& error);
    static int removeDeadChildren(const QByteArray& base, uid_t owner);

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};
