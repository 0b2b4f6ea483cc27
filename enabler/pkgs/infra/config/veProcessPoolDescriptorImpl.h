/*
 * Backs each pool setting with a member that starts at its default and is changed by its setter.
 * Getters hand back the stored value, except that listenQueue() raises it to at least 1. Setters
 * check nothing, so ranges are up to their callers. There is no locking: setting must be finished
 * before other threads read.
 */
#pragma once

#include "veProcessPoolDescriptor.h"
#include "veProcessEnv.h"

#include <memory>

// Pool settings held in memory. A new descriptor holds the defaults of a
// pool the configuration leaves open; a server pool starts as a deep copy
// of the default pool.
class veProcessPoolDescriptorImpl : public veProcessPoolDescriptor
{
public:
    // With no extra processes by default, an untouched pool has a maximum of 1 + 0 = 1.
    static constexpr int DefaultStartCount = 1;
    static constexpr int DefaultListenQueue = 1;
    static constexpr int DefaultConnectionTimeout = 30;
    static constexpr int DefaultRequestTimeout = 120;

    veProcessPoolDescriptorImpl();
    // Copies every setting and the environment list entry by entry.
    explicit veProcessPoolDescriptorImpl(const veProcessPoolDescriptor& other);
    // The constructor above is no copy constructor in C++ terms, and the unique_ptr member would
    // leave the implicit one deleted. This one forwards to it, so the copied settings are listed
    // in one place.
    veProcessPoolDescriptorImpl(const veProcessPoolDescriptorImpl& other)
        : veProcessPoolDescriptorImpl(static_cast<const veProcessPoolDescriptor&>(other))
    {
    }
    ~veProcessPoolDescriptorImpl() override;

    veProcessPoolDescriptorImpl& operator=(const veProcessPoolDescriptorImpl&) = delete;

    // Getters return by value; QByteArray shares its data until one side is changed, so this
    // copies no bytes.
    QByteArray mimeType() const override { return m_mimeType; }
    // veConfig finds the descriptor by this value, so it must be set before addPoolDescriptor()
    // and left alone afterwards.
    void setMimeType(const QByteArray& mimeType) override { m_mimeType = mimeType; }
    QByteArray commandLine() const override { return m_commandLine; }
    void setCommandLine(const QByteArray& commandLine) override { m_commandLine = commandLine; }
    QByteArray ipcDir() const override { return m_ipcDir; }
    void setIpcDir(const QByteArray& ipcDir) override { m_ipcDir = ipcDir; }
    QByteArray workingDir() const override { return m_workingDir; }
    void setWorkingDir(const QByteArray& workingDir) override { m_workingDir = workingDir; }
    int listenQueue() const override;
    // Stores the value as given, even below 1; the clamp is in listenQueue().
    void setListenQueue(int listenQueue) override { m_listenQueue = listenQueue; }
    bool impersonation() const override { return m_impersonation; }
    void setImpersonation(bool impersonation) override { m_impersonation = impersonation; }
    bool warmStart() const override { return m_warmStart; }
    void setWarmStart(bool warmStart) override { m_warmStart = warmStart; }
    int startCount() const override { return m_startCount; }
    void setStartCount(int count) override { m_startCount = count; }
    int extraCount() const override { return m_extraCount; }
    void setExtraCount(int count) override { m_extraCount = count; }
    int idleTimeout() const override { return m_idleTimeout; }
    void setIdleTimeout(int seconds) override { m_idleTimeout = seconds; }
    int connectionTimeout() const override { return m_connectionTimeout; }
    void setConnectionTimeout(int seconds) override { m_connectionTimeout = seconds; }
    int requestTimeout() const override { return m_requestTimeout; }
    void setRequestTimeout(int seconds) override { m_requestTimeout = seconds; }
    int slowlogTimeout() const override { return m_slowlogTimeout; }
    void setSlowlogTimeout(int seconds) override { m_slowlogTimeout = seconds; }
    QByteArray slowlogFile() const override { return m_slowlogFile; }
    void setSlowlogFile(const QByteArray& path) override { m_slowlogFile = path; }
    QByteArray user() const override { return m_user; }
    void setUser(const QByteArray& user) override { m_user = user; }
    QByteArray group() const override { return m_group; }
    void setGroup(const QByteArray& group) override { m_group = group; }
    QByteArray chroot() const override { return m_chroot; }
    void setChroot(const QByteArray& chroot) override { m_chroot = chroot; }
    int processPriority() const override { return m_processPriority; }
    void setProcessPriority(int priority) override { m_processPriority = priority; }
    void addEnvironmentVariable(const QByteArray& name, const QByteArray& value) override;
    void clearEnvironment() override;
    // The pointer holds as long as this descriptor lives: the list is created once, then extended
    // or emptied in place, never replaced.
    const veProcessEnv* environment() const override { return m_environment.get(); }

private:
    // A new member needs a line in the copying constructor as well, or a server pool would start
    // from the built-in default instead of the default pool's value.
    QByteArray m_mimeType;
    QByteArray m_commandLine;
    QByteArray m_ipcDir;
    QByteArray m_workingDir;
    int m_listenQueue = DefaultListenQueue;
    bool m_impersonation = false;
    bool m_warmStart = true;
    int m_startCount = DefaultStartCount;
    int m_extraCount = 0;
    int m_idleTimeout = 0;
    int m_connectionTimeout = DefaultConnectionTimeout;
    int m_requestTimeout = DefaultRequestTimeout;
    // 0 keeps stack traces out of the slow log until a time-out is set.
    int m_slowlogTimeout = 0;
    QByteArray m_slowlogFile;
    QByteArray m_user;
    QByteArray m_group;
    QByteArray m_chroot;
    int m_processPriority = 0;
    // Null until a variable is added, unless copied from a descriptor that has a list; callers can
    // tell null from empty.
    std::unique_ptr<veProcessEnv> m_environment;
};
