#pragma once

#include "veProcessDescriptor.h"

#include <QByteArray>
#include <QList>

// Builds the environment of one PHP child, explicitly, without touching the
// server's own environment:
//   1. the server's environment as it was when the creator was made, less
//      PHP_FCGI_CHILDREN (php-cgi would fork its own workers behind the
//      enabler's back) and any _FCGI_ variable;
//   2. _FCGI_SHUTDOWN_EVENT_ = the child's descriptor of its shutdown pipe;
//   3. when the pool has an environment list: its pairs in order, then
//      _FCGI_NTAUTH_IMPERSONATE_=1 for pools with impersonation, then
//      _FCGI_CLIENT_PID_ = the server's pid.
// A later setting of a name replaces the earlier one in place. Names are
// case-sensitive.
// The value of `name` among the "NAME=VALUE" entries of a null-terminated
// `environment` (may be null), or null when it has none.
const char* veEnvironmentValue(const char* const* environment, const char* name);

class veChildEnvironment
{
public:
    static constexpr int ShutdownEventFd = 3;

    // `base` holds "NAME=VALUE" entries.
    explicit veChildEnvironment(const QList<QByteArray>& base);

    // Takes the current environment of this process.
    static QList<QByteArray> snapshot();

    QList<QByteArray> build(const veEnvironmentList* poolVariables, bool impersonation, long serverPid) const;

    // How many requests php-cgi serves before it ends when started with
    // `environment`: its own reading of PHP_FCGI_MAX_REQUESTS (C atoi of the
    // value; 500 without the variable). 0 means no limit.
    static int requestLimit(const QList<QByteArray>& environment);
    static constexpr int PhpDefaultRequestLimit = 500;

private:
    QList<QByteArray> m_base;
};
