#include "vePlatformToolkit.h"

#include "veUnixBodySpool.h"
#include "veUnixConcurrencyCreator.h"
#include "veUnixProcessConnectionFactory.h"
#include "veUnixProcessCreator.h"
#include "veUnixProcessMonitorFactory.h"
#include "veUnixSocketDirectory.h"

struct vePlatformToolkit::Parts
{
    explicit Parts(const QByteArray& defaultIpcDirectory) : connections(defaultIpcDirectory, clock), monitors(clock)
    {
    }

    veSystemClock clock;
    veUnixProcessConnectionFactory connections;
    veUnixProcessMonitorFactory monitors;
};

void vePlatformToolkit::install()
{
    veConcurrencyCreator::install(new veUnixConcurrencyCreator());
    veProcessCreator::install(new veUnixProcessCreator());
}

vePlatformToolkit::vePlatformToolkit(const QByteArray& defaultIpcDirectory)
    : m_parts(std::make_unique<Parts>(defaultIpcDirectory))
{
    install();
}

vePlatformToolkit::~vePlatformToolkit() = default;

veProcessCreator& vePlatformToolkit::processCreator()
{
    return veProcessCreator::instance();
}

veProcessConnectionFactory& vePlatformToolkit::connectionFactory()
{
    return m_parts->connections;
}

veProcessMonitorFactory& vePlatformToolkit::monitorFactory()
{
    return m_parts->monitors;
}

const veClock& vePlatformToolkit::clock() const
{
    return m_parts->clock;
}

const QByteArray& vePlatformToolkit::defaultIpcDirectory() const
{
    return m_parts->connections.defaultIpcDirectory();
}

std::shared_ptr<veBodySpool> vePlatformToolkit::createBodySpool(const QByteArray& directory)
{
    return std::make_shared<veUnixBodySpool>(directory);
}

bool vePlatformToolkit::prepareSocketDirectory(const QByteArray& path, uid_t owner, gid_t group, QByteArray& error)
{
    return veUnixSocketDirectory::prepare(path, owner, group, error);
}

int vePlatformToolkit::removeDeadChildren(const QByteArray& base, uid_t owner)
{
    return veUnixSocketDirectory::removeDeadChildren(base, owner);
}
