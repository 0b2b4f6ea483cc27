/*
 * Turns a saved list of NAME=VALUE entries into the environment of a PHP child, and reads single
 * settings back out of such lists. The constructor filters the base once; each build works on its
 * own copy, so calls do not affect one another. Because a later setting replaces an earlier one,
 * the order of the steps in build decides which value wins.
 */
#include "veChildEnvironment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "veLoggerService.h"

extern char** environ;

namespace {

QByteArray nameOf(const QByteArray& entry)
{
    // An entry without an equals sign counts as a name as a whole.
    const qsizetype equals = entry.indexOf('=');
    return equals < 0 ? entry : entry.left(equals);
}

bool isWithheld(const QByteArray& name)
{
    return name == "PHP_FCGI_CHILDREN" || name.startsWith("_FCGI_");
}

void set(QList<QByteArray>& entries, const QByteArray& name, const QByteArray& value)
{
    const QByteArray entry = name + '=' + value;
    // Setting A to 3 in A=1, B=2 gives A=3, B=2: the position is kept.
    for (QByteArray& existing : entries) {
        if (nameOf(existing) == name) {
            existing = entry;
            return;
        }
    }
    entries.append(entry);
}

} // namespace

veChildEnvironment::veChildEnvironment(const QList<QByteArray>& base)
{
    for (const QByteArray& entry : base)
        if (!isWithheld(nameOf(entry)))
            m_base.append(entry);
}

QList<QByteArray> veChildEnvironment::snapshot()
{
    QList<QByteArray> entries;
    for (char** variable = environ; variable && *variable; ++variable)
        entries.append(QByteArray(*variable));
    return entries;
}

QList<QByteArray> veChildEnvironment::build(const veEnvironmentList* poolVariables, bool impersonation,
                                            long serverPid) const
{
    QList<QByteArray> entries = m_base;
    set(entries, "_FCGI_SHUTDOWN_EVENT_", QByteArray::number(ShutdownEventFd));
    // A null list also leaves out the impersonation flag and the pid; an empty list still gets
    // them.
    if (!poolVariables)
        return entries;
    for (const auto& [name, value] : *poolVariables) {
        if (name == "PHP_FCGI_CHILDREN") {
            VE_LOG(VE_LOG_WARNING, "The variable PHP_FCGI_CHILDREN is not passed to PHP processes: "
                                   "the enabler runs one process per connection itself");
            continue;
        }
        set(entries, name, value);
    }
    // Set after the pool's pairs, so a pool cannot override the pid.
    if (impersonation)
        set(entries, "_FCGI_NTAUTH_IMPERSONATE_", "1");
    set(entries, "_FCGI_CLIENT_PID_", QByteArray::number(static_cast<qlonglong>(serverPid)));
    return entries;
}

int veChildEnvironment::requestLimit(const QList<QByteArray>& environment)
{
    static constexpr char Prefix[] = "PHP_FCGI_MAX_REQUESTS=";
    for (auto entry = environment.crbegin(); entry != environment.crend(); ++entry) {
        // sizeof counts the terminating zero, hence the minus 1 to reach the first character of
        // the value.
        if (entry->startsWith(Prefix))
            return std::max(0, std::atoi(entry->constData() + sizeof Prefix - 1));
    }
    return PhpDefaultRequestLimit;
}

const char* veEnvironmentValue(const char* const* environment, const char* name)
{
    const size_t nameLength = std::strlen(name);
    for (const char* const* entry = environment; entry && *entry; ++entry) {
        // The test for the equals sign keeps PATH from matching PATH_INFO=x. The result points
        // into the entry itself, so it lives no longer than that.
        if (std::strncmp(*entry, name, nameLength) == 0 && (*entry)[nameLength] == '=')
            return *entry + nameLength + 1;
    }
    return nullptr;
}
