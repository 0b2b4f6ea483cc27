#include "veXMLTagNames.h"

#include <xercesc/util/XMLString.hpp>

using xercesc::XMLString;

// Every member, for building and releasing them alike.
#define VE_XML_TAG_NAMES(X)                                                                        \
    X(elemVexoEnablerConfiguration, "VexoEnablerConfiguration")                                     \
    X(elemServerPool, "ServerPool")                                                                 \
    X(elemDefaultPool, "DefaultPool")                                                               \
    X(elemProcessCount, "ProcessCount")                                                             \
    X(elemTimeouts, "Timeouts")                                                                     \
    X(elemSharedHosting, "SharedHosting")                                                           \
    X(elemEnvironment, "Environment")                                                               \
    X(elemVariable, "Variable")                                                                     \
    X(elemGlobal, "Global")                                                                         \
    X(elemLogFile, "LogFile")                                                                       \
    X(elemWorkingMode, "WorkingMode")                                                               \
    X(elemSynchronous, "Synchronous")                                                               \
    X(elemAsynchronous, "Asynchronous")                                                             \
    X(elemStatistics, "Statistics")                                                                 \
    X(elemEnabled, "Enabled")                                                                       \
    X(elemDisabled, "Disabled")                                                                     \
    X(attrCommandLine, "commandLine")                                                               \
    X(attrMimeType, "mimeType")                                                                     \
    X(attrImpersonation, "impersonation")                                                           \
    X(attrWarmStart, "warmStart")                                                                   \
    X(attrIpcDir, "ipcDir")                                                                         \
    X(attrWorkingDir, "workingDir")                                                                 \
    X(attrIdleTimeout, "idleTimeout")                                                               \
    X(attrListenQueue, "listenQueue")                                                               \
    X(attrStart, "start")                                                                           \
    X(attrExtra, "extra")                                                                           \
    X(attrName, "name")                                                                             \
    X(attrValue, "value")                                                                           \
    X(attrPath, "path")                                                                             \
    X(attrWorkerThreadsNum, "workerThreadsNum")                                                     \
    X(attrVerbosity, "verbosity")                                                                   \
    X(attrConnectionTimeout, "connectionTimeout")                                                   \
    X(attrRequestTimeout, "requestTimeout")                                                         \
    X(attrUser, "user")                                                                             \
    X(attrGroup, "group")                                                                           \
    X(attrChroot, "chroot")                                                                         \
    X(attrProcessPriority, "processPriority")                                                       \
    X(attrMaxFileSizeKB, "maxFileSizeKB")                                                           \
    X(attrOutputPath, "outputPath")                                                                 \
    X(attrSampleIntervalSecs, "sampleIntervalSecs")                                                 \
    X(attrMaxBodyWithoutLengthKB, "maxBodyWithoutLengthKB")                                         \
    X(attrSlowlogTimeout, "slowlogTimeout")                                                         \
    X(attrSlowlogFile, "slowlogFile")

#define VE_BUILD_NAME(member, text) member = XMLString::transcode(text);
#define VE_RELEASE_NAME(member, text) XMLString::release(&member);

veXMLTagNames::veXMLTagNames()
{
    // Entries are matched by member name, not by position, so the list may be reordered without
    // regard to the order in the class.
    VE_XML_TAG_NAMES(VE_BUILD_NAME)
}

// Copying is deleted in the class, so no second object can hold these pointers and each string is
// released once.
veXMLTagNames::~veXMLTagNames()
{
    // Has to run before the last XMLPlatformUtils::Terminate(), which takes away the memory
    // manager used here. In an owner holding both objects, a platform member declared before this
    // one outlives it, because members are destroyed in reverse order.
    VE_XML_TAG_NAMES(VE_RELEASE_NAME)
}
