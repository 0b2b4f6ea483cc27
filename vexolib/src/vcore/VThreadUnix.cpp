#include "VThread.h"

#include "SystemError.h"
#include "VCrashHandler.h"
#include "VDebug.h"
#include "VException.h"
#include "VMutex.h"
#include "VRunnable.h"

#include <QHash>
#include <QList>
#include <QTextStream>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <pthread.h>
#include <semaphore>
#include <time.h>
#include <unistd.h>

struct VThread::Handle
{
    pthread_t thread{};
    std::atomic<unsigned long> id{0};
    std::atomic<bool> finished{false};
    std::binary_semaphore registered{0};
};

namespace {

struct RegistryEntry
{
    VThread* thread = nullptr;
    QList<VTraceElement> trace;
};

// The thread registry. Leaked on purpose: threads may outlive static
// destruction at exit.
struct Registry
{
    VMutex _stackTraceLock;
    QHash<unsigned long, RegistryEntry> entries;
};

Registry& registry()
{
    static Registry* instance = new Registry;
    return *instance;
}

class RegistryLocker
{
public:
    RegistryLocker() { registry()._stackTraceLock.lock(); }
    ~RegistryLocker() { registry()._stackTraceLock.unlock(); }
    RegistryLocker(const RegistryLocker&) = delete;
    RegistryLocker& operator=(const RegistryLocker&) = delete;
};

// REQUIRES: _stackTraceLock held.
RegistryEntry& currentEntry()
{
    const unsigned long id = VThread::currentThreadId();
    auto it = registry().entries.find(id);
    if (it == registry().entries.end()) {
        throw VException(
            QStringLiteral("Thread %1 was not registered. Please call the developers").arg(id));
    }
    return it.value();
}

void sleepFor(unsigned long long milliseconds)
{
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>((milliseconds % 1000) * 1000000)};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

} // namespace

VThread::VThread(const char* name)
    : _name(QString::fromUtf8(name))
{
}

VThread::VThread(VRunnable* runnable, const char* name)
    : _runnable(runnable), _name(QString::fromUtf8(name))
{
}

VThread::~VThread()
{
    if (!_handle)
        return;
    const unsigned long id = _handle->id.load();
    if (id != 0) {
        if (pthread_equal(_handle->thread, pthread_self())) {
            // Destroyed by its own body: nobody is left to wait for it. The
            // thread keeps its own reference to the handle record.
            pthread_detach(_handle->thread);
        } else {
            if (!_handle->finished.load()) {
                vDebugWarning(VDebug::STDERR)
                    << "VThread" << _name
                    << "destroyed while running: cancelling it at its next cancellation point"
                    << flush;
                pthread_cancel(_handle->thread);
            }
            pthread_join(_handle->thread, nullptr);
        }
    }
    forget();
}

void VThread::run()
{
}

void VThread::start()
{
    if (_handle) {
        throw VException(
            QStringLiteral("VThread::start(): thread %1 was started already").arg(_name));
    }
    // The body may destroy this object (and drop _handle) before the wait
    // below returns: the wait holds a reference of its own.
    const std::shared_ptr<Handle> handle = std::make_shared<Handle>();
    _handle = handle;
    const int rc = pthread_create(&handle->thread, nullptr, &VThread::entry, this);
    if (rc != 0) {
        _handle.reset();
        throw VException(QStringLiteral("pthread_create() failed: %1").arg(systemErrorText(rc)));
    }
    handle->registered.acquire();
}

// Runs the body; an escaping exception ends the thread with an ERROR line.
// The unwinding of a cancelled thread carries no exception object, so the
// null check of the undefined-behaviour sanitizer is off for the clause that
// lets it through.
__attribute__((no_sanitize("null"))) void VThread::runBody(VThread* self, const QString& name)
{
    try {
        if (self->_runnable)
            self->_runnable->run();
        else
            self->run();
    } catch (const abi::__forced_unwind&) {
        // A cancelled thread unwinds with this: it must go on.
        throw;
    } catch (const std::exception& e) {
        vDebugError(VDebug::STDERR) << "VThread" << name << "ended by an exception:" << e.what()
                                    << flush;
    } catch (...) {
        vDebugError(VDebug::STDERR) << "VThread" << name
                                    << "ended by an exception of unknown type" << flush;
    }
}

void* VThread::entry(void* argument)
{
    // The crash handler runs on this stack when the thread overflows its own.
    VCrashHandler::prepareCurrentThread();
    auto* self = static_cast<VThread*>(argument);
    // The thread's own reference: the body may destroy its VThread.
    const std::shared_ptr<Handle> handle = self->_handle;
    // The body may destroy its VThread: nothing of `self` is used after it.
    const QString name = self->_name;
    const unsigned long id = currentThreadId();
    {
        RegistryLocker locker;
        registry().entries.insert(id, RegistryEntry{self, {}});
    }
    handle->id.store(id);
    handle->registered.release();

    // Marks the end of the body, also when a cancelled thread unwinds.
    struct FinishedMark
    {
        Handle* handle;
        ~FinishedMark() { handle->finished.store(true); }
    } mark{handle.get()};

    runBody(self, name);
    return nullptr;
}

void VThread::join()
{
    if (!_handle)
        return;
    if (_handle->id.load() != 0) {
        const int rc = pthread_join(_handle->thread, nullptr);
        if (rc != 0) {
            throw VException(
                QStringLiteral("pthread_join() failed: %1").arg(systemErrorText(rc)));
        }
    }
    forget();
}

// Removes this thread's registry entry (unless the id was handed to another
// thread since) and drops the handle record.
void VThread::forget()
{
    const unsigned long id = _handle->id.load();
    {
        RegistryLocker locker;
        auto it = registry().entries.find(id);
        if (it != registry().entries.end() && it.value().thread == this)
            registry().entries.erase(it);
    }
    _handle.reset();
}

unsigned long VThread::getId() const
{
    return _handle ? _handle->id.load() : 0;
}

void VThread::sleep(unsigned int seconds)
{
    sleepFor(static_cast<unsigned long long>(seconds) * 1000);
}

void VThread::sleepMilli(unsigned int milliseconds)
{
    sleepFor(milliseconds);
}

unsigned long VThread::currentThreadId()
{
    return static_cast<unsigned long>(::gettid());
}

VThread* VThread::getCurrentThread()
{
    RegistryLocker locker;
    return currentEntry().thread;
}

void VThread::registerExternalThread(unsigned long threadId)
{
    RegistryLocker locker;
    registry().entries.insert(threadId, RegistryEntry{});
}

void VThread::pushTraceElement(const VTraceElement& element)
{
    RegistryLocker locker;
    currentEntry().trace.append(element);
}

void VThread::popTraceElement()
{
    RegistryLocker locker;
    QList<VTraceElement>& trace = currentEntry().trace;
    if (!trace.isEmpty())
        trace.removeLast();
}

void VThread::clearStackTrace()
{
    RegistryLocker locker;
    currentEntry().trace.clear();
}

int VThread::getTraceCount()
{
    RegistryLocker locker;
    return static_cast<int>(currentEntry().trace.size());
}

QString VThread::getStackTrace(bool allThreads)
{
    const unsigned long current = currentThreadId();
    QString text;
    QTextStream out(&text);
    RegistryLocker locker;
    QList<unsigned long> ids = registry().entries.keys();
    std::sort(ids.begin(), ids.end());
    for (unsigned long id : ids) {
        if (!allThreads && id != current)
            continue;
        const QList<VTraceElement>& trace = registry().entries.value(id).trace;
        out << Qt::endl << "Event Backtrace for thread" << id;
        if (id == current)
            out << "- CURRENT THREAD";
        out << Qt::endl << "-----------------------------------" << Qt::endl;
        if (trace.isEmpty()) {
            out << "No events" << Qt::endl;
        } else {
            for (qsizetype i = trace.size(); i >= 1; --i)
                out << "(" << i << ")" << Qt::endl << trace.at(i - 1).toString() << Qt::endl;
        }
        out << Qt::endl;
    }
    out.flush();
    return text;
}
