/*
 * Checks a process's executable and manages the lifetime of the one creator, which is stored only
 * as the installed control and cast back here. Installing and destroying share one lock, so the
 * check for an existing creator and the store cannot interleave.
 */
#include "veProcessCreator.h"

#include "veLoggerService.h"
#include "veProcess.h"

#include <mutex>

#include <sys/stat.h>

namespace {
// Serialises installing and destroying the one creator; the creator itself
// is the installed process control.
std::mutex g_instanceLock;
}

bool veProcessCreator::checkExecutable(veProcess* process)
{
    const QByteArray& path = process->descriptor()->executablePath();
    struct stat info;
    if (::stat(path.constData(), &info) == 0 && S_ISREG(info.st_mode))
        return true;

    // Taken only after the check has failed, so a usable path costs no lock.
    std::lock_guard<std::mutex> guard(m_reportedLock);
    if (!m_reportedPaths.contains(path)) {
        VE_LOG(VE_LOG_ERROR,
               "Can not start process %s for binding (path does not direct to a a regular executable file)",
               path.constData());
        m_reportedPaths.prepend(path);
    }
    return false;
}

veProcessCreator& veProcessCreator::instance()
{
    return static_cast<veProcessCreator&>(veProcessControl::installed());
}

void veProcessCreator::install(veProcessCreator* creator)
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (veProcessControl::current()) {
        delete creator;
        return;
    }
    veProcessControl::setInstalled(creator);
}

void veProcessCreator::destroyInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    auto* creator = static_cast<veProcessCreator*>(veProcessControl::current());
    // Removed before the delete, so that current() does not return a creator already deleted.
    veProcessControl::setInstalled(nullptr);
    delete creator;
}

veTemplateState veProcessCreator::pollTemplate(vePHPTemplate*)
{
    return veTemplateState::Ended;
}
