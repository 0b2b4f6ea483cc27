// The exported C functions that query and switch the state of managed
// extensions.
#include "VException.h"
#include "VexoExtensionManager.h"
#include "VexoExtensionManagerState.h"

#include <mutex>

using namespace vem;

namespace {

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// Looks a descriptor up by its engine name and logs a miss under the caller's operation name. A
// registry that is not set counts as a miss, so callers have one null case to handle. The registry
// still owns the result.
ExtensionDescriptor* findOrLog(const QString& name, const char* operation)
{
    ExtensionDescriptor* descriptor = extensions_db ? extensions_db->findByExtensionName(name) : nullptr;
    if (!descriptor)
        vDebug2(logStream) << locationTag(__FILE__, __LINE__, operation) << "Extension not found (name:" << name
                           << ")" << flush;
    return descriptor;
}

// Shared body of the two query functions; `enabledFlag` picks which flag is read. The result 0
// stands for a cleared flag, an unknown name and a failed query alike, and just the log tells them
// apart.
int queryFlag(const char* rawName, bool enabledFlag, const char* operation)
{
    try {
        // A null name becomes an empty one, which the registry matches to nothing, so the caller
        // gets 0.
        const QString name = QString::fromLocal8Bit(rawName ? rawName : "");
        ExtensionDescriptor* descriptor = findOrLog(name, operation);
        if (!descriptor)
            return 0;
        bool value;
        {
            // The descriptor's lock covers just the reading of the flag; the block ends before the
            // log line is written, so logging does not hold up other users of the descriptor.
            std::lock_guard<VMutex> guard(descriptor->lock());
            value = enabledFlag ? descriptor->isEnabled() : descriptor->isLoaded();
        }
        vDebug2(logStream) << locationTag(__FILE__, __LINE__, operation)
                           << (enabledFlag ? "Extension 'enabled' status requested (name:"
                                           : "Extension 'loaded' status requested (name:")
                           << name << ", status:" << boolText(value) << ")" << flush;
        return value ? 1 : 0;
    } catch (const VException& e) {
        // Both handlers end in the final return 0, which keeps C++ exceptions from crossing into C
        // callers. Exceptions of other types are dropped without a log line.
        vDebugWarning(logStream) << locationTag(__FILE__, __LINE__, operation)
                                 << "Exception while trying to query internal extensionsDB:" << e.what() << flush;
    } catch (...) {
    }
    return 0;
}

// Shared body of the two switching functions. It returns 1 once the flag is set and the status
// text rebuilt, and 0 for an unknown name or an exception.
int changeEnabled(const char* rawName, bool enable, const char* rawReason, const char* operation)
{
    try {
        const QString name = QString::fromLocal8Bit(rawName ? rawName : "");
        ExtensionDescriptor* descriptor = findOrLog(name, operation);
        if (!descriptor)
            return 0;
        const QString reason = QString::fromLocal8Bit(rawReason ? rawReason : "");
        {
            // The log line is put together in steps because the reason belongs in it just when
            // disabling. It is written before the switch so that the old status can still be read.
            VDebug line = vDebug2(logStream);
            line << locationTag(__FILE__, __LINE__, operation) << "Extension 'enabled' status will be updated (name:"
                 << name << ", old status:" << boolText(descriptor->isEnabled()) << ", new status:" << boolText(enable);
            if (!enable)
                line << ", error message:" << reason;
            line << ")" << flush;
        }
        if (enable)
            descriptor->setEnabled();
        else
            descriptor->setDisabled(reason);
        // The status text is a rendered snapshot, so it has to be rebuilt after the flag changes;
        // otherwise the author field would go on showing the old state.
        rebuildStatusText();
        return 1;
    } catch (const VException& e) {
        vDebugWarning(logStream) << locationTag(__FILE__, __LINE__, operation)
                                 << "Exception while trying to query internal extensionsDB:" << e.what() << flush;
    } catch (...) {
    }
    return 0;
}

} // namespace

extern "C" {

int is_extension_loaded(const char* name)
{
    return queryFlag(name, false, "is_extension_loaded");
}

int is_extension_enabled(const char* name)
{
    return queryFlag(name, true, "is_extension_enabled");
}

int set_extension_enabled(const char* name)
{
    return changeEnabled(name, true, nullptr, "set_extension_enabled");
}

int set_extension_disabled(const char* name, const char* reason)
{
    return changeEnabled(name, false, reason, "set_extension_disabled");
}

// Hands out the registry itself, not a copy: the manager keeps ownership, and the caller gets null
// while no registry is set.
void* get_extensions_db(void)
{
    return extensions_db;
}

} // extern "C"
