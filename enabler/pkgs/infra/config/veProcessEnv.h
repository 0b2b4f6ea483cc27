#pragma once

#include <QByteArray>
#include <QList>

// One environment variable of a pool's PHP processes.
struct veProcessEnvVariable
{
    QByteArray name;
    QByteArray value;
};

// The environment variables a pool gives its PHP processes, in the order of
// the configuration file. A value type: copying it copies every pair, so two
// pools never share a list. Read-only once the configuration is built.
class veProcessEnv
{
public:
    void append(const QByteArray& name, const QByteArray& value);
    void clear();

    int size() const { return m_variables.size(); }
    bool isEmpty() const { return m_variables.isEmpty(); }
    const veProcessEnvVariable& at(int index) const { return m_variables.at(index); }
    const QList<veProcessEnvVariable>& variables() const { return m_variables; }

private:
    QList<veProcessEnvVariable> m_variables;
};
