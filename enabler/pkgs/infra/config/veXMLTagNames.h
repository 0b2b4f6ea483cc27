#pragma once

#include <xercesc/util/XercesDefs.hpp>

// The element and attribute names of the configuration file in Xerces'
// wide-character form. Built once with the reader and released with it;
// requires an initialised Xerces platform for its whole life.
class veXMLTagNames
{
public:
    veXMLTagNames();
    ~veXMLTagNames();
    veXMLTagNames(const veXMLTagNames&) = delete;
    veXMLTagNames& operator=(const veXMLTagNames&) = delete;

    // Elements.
    XMLCh* elemVexoEnablerConfiguration;
    XMLCh* elemServerPool;
    XMLCh* elemDefaultPool;
    XMLCh* elemProcessCount;
    XMLCh* elemTimeouts;
    XMLCh* elemSharedHosting;
    XMLCh* elemEnvironment;
    XMLCh* elemVariable;
    XMLCh* elemGlobal;
    XMLCh* elemLogFile;
    XMLCh* elemWorkingMode;
    XMLCh* elemSynchronous;
    XMLCh* elemAsynchronous;
    XMLCh* elemStatistics;
    XMLCh* elemEnabled;
    XMLCh* elemDisabled;

    // Attributes.
    XMLCh* attrCommandLine;
    XMLCh* attrMimeType;
    XMLCh* attrImpersonation;
    XMLCh* attrWarmStart;
    XMLCh* attrIpcDir;
    XMLCh* attrWorkingDir;
    XMLCh* attrListenQueue;
    XMLCh* attrIdleTimeout;
    XMLCh* attrStart;
    XMLCh* attrExtra;
    XMLCh* attrName;
    XMLCh* attrValue;
    XMLCh* attrPath;
    XMLCh* attrWorkerThreadsNum;
    XMLCh* attrVerbosity;
    XMLCh* attrConnectionTimeout;
    XMLCh* attrRequestTimeout;
    XMLCh* attrUser;
    XMLCh* attrGroup;
    XMLCh* attrChroot;
    XMLCh* attrProcessPriority;
    XMLCh* attrMaxFileSizeKB;
    XMLCh* attrOutputPath;
    XMLCh* attrSampleIntervalSecs;
    XMLCh* attrMaxBodyWithoutLengthKB;
    XMLCh* attrSlowlogTimeout;
    XMLCh* attrSlowlogFile;
};
