#include "veProcessCreator.h"

#include "veLoggerService.h"
#include "veProcess.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

namespace {
std::atomic<veProcessCreator*> g_instance{nullptr};
std::mutex g_instanceLock;
}

bool veProcessCreator::checkExecutable(veProcess* process)
{
    const QByteArray& path = process->descriptor()->executablePath();
    struct stat info;
    if (::stat(path.constData(), &info) == 0 && S_ISREG(info.st_mode))
        return true;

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
    veProcessCreator* creator = g_instance.load(std::memory_order_acquire);
    if (!creator) {
        std::fputs("No process creator is installed: the platform toolkit must be installed before a process "
                   "starts.\n",
                   stderr);
        std::abort();
    }
    return *creator;
}

void veProcessCreator::install(veProcessCreator* creator)
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    veProcessCreator* expected = nullptr;
    if (!g_instance.compare_exchange_strong(expected, creator, std::memory_order_acq_rel)) {
        delete creator;
        return;
    }
    veProcessControl::setInstalled(creator);
}

void veProcessCreator::destroyInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    veProcessControl::setInstalled(nullptr);
    delete g_instance.exchange(nullptr);
}

veTemplateState veProcessCreator::pollTemplate(vePHPTemplate*)
{
    return veTemplateState::Ended;
}
