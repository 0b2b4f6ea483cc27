#pragma once

#include "VexoLibExport.h"

#include <QString>

#include <memory>
#include <sys/types.h>

class VNamedObjectUnix;

// A handle to a machine-wide event (see VNamedObjects). A manual-reset event
// stays set until reset(); an auto-reset event lets one waiter through per
// set(). The creator's kind and initial state hold for every later handle.
// A handle may be used by several threads at once.
class VEXOLIB_EXPORT VNamedEvent
{
public:
    // Whether the handle may create the event, must create it (failing
    // when it exists) or must find it (failing when it does not exist).
    enum class Open { OrCreate, CreateNew, Existing };

    VNamedEvent(const QString& name, bool manualReset, bool initiallySet,
                mode_t permissions = 0660, Open open = Open::OrCreate);
    ~VNamedEvent();
    VNamedEvent(const VNamedEvent&) = delete;
    VNamedEvent& operator=(const VNamedEvent&) = delete;

    bool isOk() const;
    QString errorString() const;
    // The errno behind the latest failure to open (EEXIST, ENOENT...), or 0.
    int systemError() const;
    // True when this handle created the event; false when it opened one
    // that some process held already.
    bool created() const;
    // True when some process holds an event of that name.
    static bool exists(const QString& name);

    bool set();
    bool reset();
    bool isSet();
    // Waits until the event is set, for at most `timeoutMs` milliseconds
    // (negative: without limit); true when it was set.
    bool wait(int timeoutMs);

private:
    std::unique_ptr<VNamedObjectUnix> _object;
};
