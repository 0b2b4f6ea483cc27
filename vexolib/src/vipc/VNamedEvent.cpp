/*
 * Forwards event calls to one owned VNamedObjectUnix; a failed open throws nothing but leaves
 * isOk() false, and set(), reset() and wait() then return false.
 */
#include "VNamedEvent.h"

#include "VNamedObjectUnix.h"

VNamedEvent::VNamedEvent(const QString& name, bool manualReset, bool initiallySet,
                         mode_t permissions)
{
    VNamedObjectUnix::Parameters parameters{VNamedObjectUnix::Kind::Event};
    parameters.permissions = permissions;
    parameters.initialCount = initiallySet ? 1 : 0;
    // For events open() tests this only against zero, so 0 means auto-reset, not a limit.
    parameters.maxCount = manualReset ? 1 : 0;
    _object = std::make_unique<VNamedObjectUnix>(name, parameters);
}

// Defined here because unique_ptr needs the complete VNamedObjectUnix to delete it.
VNamedEvent::~VNamedEvent() = default;

bool VNamedEvent::isOk() const { return _object->isOk(); }
QString VNamedEvent::errorString() const { return _object->errorString(); }
bool VNamedEvent::set() { return _object->setEvent(true); }
bool VNamedEvent::reset() { return _object->setEvent(false); }
// Unlike a successful wait(), this leaves an auto-reset event set.
bool VNamedEvent::isSet() { return _object->isEventSet(); }
bool VNamedEvent::wait(int timeoutMs) { return _object->waitEvent(timeoutMs); }
