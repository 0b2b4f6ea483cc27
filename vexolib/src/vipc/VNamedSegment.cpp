/*
 * Presents a named object of the segment kind as a small class: the constructor turns its
 * arguments into parameters, and the other methods pass their call on to the object built from
 * them. That object is there even when opening failed, so isOk() and errorString() can be asked
 * after any construction.
 */
#include "VNamedSegment.h"

#include "VNamedObjectUnix.h"

VNamedSegment::VNamedSegment(const QString& name, size_t size, mode_t permissions, Open open)
{
    using Disposition = VNamedObjectUnix::Disposition;
    VNamedObjectUnix::Parameters parameters{VNamedObjectUnix::Kind::Segment};
    // Any value other than CreateNew and Existing ends up as OpenOrCreate, which matches the
    // default argument.
    parameters.disposition = open == Open::CreateNew  ? Disposition::CreateNew
                             : open == Open::Existing ? Disposition::OpenExisting
                                                      : Disposition::OpenOrCreate;
    parameters.permissions = permissions;
    parameters.dataSize = size;
    _object = std::make_unique<VNamedObjectUnix>(name, parameters);
}

// Defined here because unique_ptr needs the complete type to delete it, and the header only
// declares it.
VNamedSegment::~VNamedSegment() = default;

bool VNamedSegment::isOk() const { return _object->isOk(); }
QString VNamedSegment::errorString() const { return _object->errorString(); }
bool VNamedSegment::created() const { return _object->created(); }
void* VNamedSegment::data() const { return _object->data(); }
size_t VNamedSegment::size() const { return static_cast<size_t>(_object->dataSize()); }
bool VNamedSegment::lock() { return _object->lockData(); }
void VNamedSegment::unlock() { _object->unlockData(); }
bool VNamedSegment::previousHolderDied() const { return _object->previousHolderDied(); }
int VNamedSegment::systemError() const { return _object->openErrno(); }
bool VNamedSegment::exists(const QString& name)
{
    return VNamedObjectUnix::exists(VNamedObjectUnix::Kind::Segment, name);
}
