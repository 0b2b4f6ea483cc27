#pragma once

#include <QByteArray>

// Base of every exception the enabler throws. It carries one message; the
// derived classes add nothing but their type, which callers catch on.
class veException
{
public:
    veException() = default;
    explicit veException(const QByteArray& message) : m_message(message) {}
    explicit veException(const char* message) : m_message(message) {}
    virtual ~veException() = default;

    const QByteArray& getMessage() const { return m_message; }

private:
    QByteArray m_message;
};
