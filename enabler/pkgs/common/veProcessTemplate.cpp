/*
 * Owns a template's three descriptors, each closed when it is replaced or the template is
 * destroyed, and gives out stored answers to orders by sequence number.
 */
#include "veProcessTemplate.h"


#include <unistd.h>

vePHPTemplate::vePHPTemplate(const QByteArray& executablePath, const veEnvironmentList* environment,
                             const QByteArray& workingDirectory, bool impersonation, veConnectionRef connection)
    : veProcess(std::make_unique<veProcessDescriptor>(executablePath, environment, workingDirectory, impersonation)),
      m_connection(std::move(connection))
{
}

vePHPTemplate::~vePHPTemplate()
{
    setChannel(-1);
    setTemplateEnd(-1);
    setProbe(-1);
}

namespace {
void replace(int& held, int fd)
{
    // Passing the descriptor already held keeps it open; closing it would leave a closed number in
    // `held`.
    if (held >= 0 && held != fd)
        ::close(held);
    held = fd;
}
}

void vePHPTemplate::setChannel(int fd)
{
    replace(m_channel, fd);
}

void vePHPTemplate::setTemplateEnd(int fd)
{
    replace(m_templateEnd, fd);
}

void vePHPTemplate::setProbe(int fd)
{
    replace(m_probe, fd);
}

// Erases what it returns, so an answer is taken once; `value` is untouched on false.
bool vePHPTemplate::takeAnswer(uint32_t sequence, int32_t& value)
{
    auto found = m_answers.find(sequence);
    if (found == m_answers.end())
        return false;
    value = found->second;
    m_answers.erase(found);
    return true;
}
