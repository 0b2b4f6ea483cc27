/*
 * Passes the handle's calls on to a VNamedObjectUnix of kind Event, opened in the constructor; a
 * failed open leaves its reason in errorString().
 */
#include "VNamedEvent.h"

#include "VNamedObjectUnix.h"

VNamedEvent::VNamedEvent(const QString& name, bool manualReset, bool initiallySet,
                         mode_t permissions, Open open)
{
    using Disposition = VNamedObjectUnix::Disposition;
    VNamedObjectUnix::Parameters parameters{VNamedObjectUnix::Kind::Event};
    parameters.disposition = open == Open::CreateNew  ? Disposition::CreateNew
                             : open == Open::Existing ? Disposition::OpenExisting
                                                      : Disposition::OpenOrCreate;
    parameters.permissions = permissions;
    // For events the two count fields carry flags: an auto-reset event that starts set passes
    // initialCount 1 and maxCount 0.
    parameters.initialCount = initiallySet ? 1 : 0;
    parameters.maxCount = manualReset ? 1 : 0;
    _object = std::make_unique<VNamedObjectUnix>(name, parameters);
}

// Defined here because unique_ptr needs the complete VNamedObjectUnix to delete it.
VNamedEvent::~VNamedEvent() = default;

bool VNamedEvent::isOk() const { return _object->isOk(); }
QString VNamedEvent::errorString() const { return _object->errorString(); }
int VNamedEvent::systemError() const { return _object->openErrno(); }
bool VNamedEvent::created() const { return _object->created(); }
bool VNamedEvent::exists(const QString& name)
{
    return VNamedObjectUnix::exists(VNamedObjectUnix::Kind::Event, name);
}
bool VNamedEvent::set() { return _object->setEvent(true); }
bool VNamedEvent::reset() { return _object->setEvent(false); }
bool VNamedEvent::isSet() { return _object->isEventSet(); }
// Success also clears an auto-reset event under the same lock, so one waiter gets through; isSet()
// leaves it set.
bool VNamedEvent::wait(int timeoutMs) { return _object->waitEvent(timeoutMs); }
