/*
 * Builds and copies descriptors and holds the methods that do more than read or write a member:
 * the clamp on the listen queue and the upkeep of the environment list, which exists only once a
 * variable is added or the copied pool has a list.
 */
#include "veProcessPoolDescriptorImpl.h"

veProcessPoolDescriptorImpl::veProcessPoolDescriptorImpl() = default;

// Reads through the virtual getters, so any implementation can be the source; a stored listen
// queue of 0 arrives here as 1.
veProcessPoolDescriptorImpl::veProcessPoolDescriptorImpl(const veProcessPoolDescriptor& other)
    : m_mimeType(other.mimeType()),
      m_commandLine(other.commandLine()),
      m_ipcDir(other.ipcDir()),
      m_workingDir(other.workingDir()),
      m_listenQueue(other.listenQueue()),
      m_impersonation(other.impersonation()),
      m_warmStart(other.warmStart()),
      m_startCount(other.startCount()),
      m_extraCount(other.extraCount()),
      m_idleTimeout(other.idleTimeout()),
      m_connectionTimeout(other.connectionTimeout()),
      m_requestTimeout(other.requestTimeout()),
      m_slowlogTimeout(other.slowlogTimeout()),
      m_slowlogFile(other.slowlogFile()),
      m_user(other.user()),
      m_group(other.group()),
      m_chroot(other.chroot()),
      m_processPriority(other.processPriority())
{
    // Null stays null, which keeps "no list" apart from an empty list.
    if (const veProcessEnv* environment = other.environment())
        m_environment = std::make_unique<veProcessEnv>(*environment);
}

veProcessPoolDescriptorImpl::~veProcessPoolDescriptorImpl() = default;

int veProcessPoolDescriptorImpl::listenQueue() const
{
    // listen() needs room for at least one pending connection.
    return m_listenQueue < 1 ? 1 : m_listenQueue;
}

void veProcessPoolDescriptorImpl::addEnvironmentVariable(const QByteArray& name, const QByteArray& value)
{
    if (!m_environment)
        m_environment = std::make_unique<veProcessEnv>();
    m_environment->append(name, value);
}

void veProcessPoolDescriptorImpl::clearEnvironment()
{
    // The emptied object stays, so environment() remains non-null.
    if (m_environment)
        m_environment->clear();
}
