#pragma once

#include <QByteArray>

class veProcessEnv;

// The settings of one pool of PHP processes. Built by the configuration
// reader; afterwards only read, from any thread, without locks. Time-outs
// are in seconds.
class veProcessPoolDescriptor
{
public:
    virtual ~veProcessPoolDescriptor() = default;

    // The content type the pool serves; the key of the pool.
    virtual QByteArray mimeType() const = 0;
    virtual void setMimeType(const QByteArray& mimeType) = 0;
    // Path of the PHP executable, started without arguments.
    virtual QByteArray commandLine() const = 0;
    virtual void setCommandLine(const QByteArray& commandLine) = 0;
    // Directory of the pool's sockets; empty means the server's default.
    virtual QByteArray ipcDir() const = 0;
    virtual void setIpcDir(const QByteArray& ipcDir) = 0;
    // Working directory of the processes; empty means the server's own.
    virtual QByteArray workingDir() const = 0;
    virtual void setWorkingDir(const QByteArray& workingDir) = 0;
    // Listen backlog of each process socket; never below 1.
    virtual int listenQueue() const = 0;
    virtual void setListenQueue(int listenQueue) = 0;
    virtual bool impersonation() const = 0;
    virtual void setImpersonation(bool impersonation) = 0;
    // Whether the pool's processes are forked from a template process that
    // has started PHP once, instead of each starting PHP itself.
    virtual bool warmStart() const = 0;
    virtual void setWarmStart(bool warmStart) = 0;
    // Processes started with the pool.
    virtual int startCount() const = 0;
    virtual void setStartCount(int count) = 0;
    // Processes that may be added on demand; the pool's maximum is
    // startCount() + extraCount().
    virtual int extraCount() const = 0;
    virtual void setExtraCount(int count) = 0;
    // Seconds a process above the start count may stay idle before it is
    // asked to end; 0 keeps every process.
    virtual int idleTimeout() const = 0;
    virtual void setIdleTimeout(int seconds) = 0;
    // Time allowed to obtain a free process.
    virtual int connectionTimeout() const = 0;
    virtual void setConnectionTimeout(int seconds) = 0;
    // Time allowed for a whole request.
    virtual int requestTimeout() const = 0;
    virtual void setRequestTimeout(int seconds) = 0;
    // Seconds after which a running request's PHP stack goes to the slow
    // log; 0 for never.
    virtual int slowlogTimeout() const = 0;
    virtual void setSlowlogTimeout(int seconds) = 0;
    // The slow log of the pool. The reader fills in the global one for a
    // pool that names none; empty only when there is no file to write to.
    virtual QByteArray slowlogFile() const = 0;
    virtual void setSlowlogFile(const QByteArray& path) = 0;
    virtual QByteArray user() const = 0;
    virtual void setUser(const QByteArray& user) = 0;
    virtual QByteArray group() const = 0;
    virtual void setGroup(const QByteArray& group) = 0;
    virtual QByteArray chroot() const = 0;
    virtual void setChroot(const QByteArray& chroot) = 0;
    virtual int processPriority() const = 0;
    virtual void setProcessPriority(int priority) = 0;
    // Appends a variable, creating the list when there is none.
    virtual void addEnvironmentVariable(const QByteArray& name, const QByteArray& value) = 0;
    // Empties the list when there is one; a pool without a list keeps none.
    virtual void clearEnvironment() = 0;
    // The processes' environment variables, or null when the pool has no
    // list (which differs from an empty list). Owned by the descriptor.
    virtual const veProcessEnv* environment() const = 0;
};
