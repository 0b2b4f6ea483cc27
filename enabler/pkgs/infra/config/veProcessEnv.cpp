/*
 * Keeps variables in insertion order; a repeated name adds another entry.
 */
#include "veProcessEnv.h"

void veProcessEnv::append(const QByteArray& name, const QByteArray& value)
{
    m_variables.append(veProcessEnvVariable{name, value});
}

void veProcessEnv::clear()
{
    m_variables.clear();
}
