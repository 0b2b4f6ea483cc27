#pragma once

#include <QByteArray>
#include <QList>

#include <deque>
#include <vector>

// CGI variables in the form the web server passes them: "name=value"
// strings ending with a null entry.
class veTestEnvironment
{
public:
    veTestEnvironment() { m_pointers.push_back(nullptr); }
    explicit veTestEnvironment(const QList<QByteArray>& entries) : veTestEnvironment()
    {
        for (const QByteArray& entry : entries)
            add(entry);
    }
    void add(const QByteArray& entry)
    {
        m_strings.push_back(entry);
        m_pointers.clear();
        for (const QByteArray& text : m_strings)
            m_pointers.push_back(text.constData());
        m_pointers.push_back(nullptr);
    }
    const char* const* entries() const { return m_pointers.data(); }

private:
    std::deque<QByteArray> m_strings;
    std::vector<const char*> m_pointers;
};
