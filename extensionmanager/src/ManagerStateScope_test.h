#pragma once

// Test aid: makes `registry` (owned from here) and `manager`'s entry record
// the manager's process-wide state, with an empty status text, until the
// scope ends; then releases that state and clears it as it was before the
// start-up hook ran.

#include "VexoExtensionManagerState.h"

#include <QByteArray>

#include <cstdlib>

class ManagerStateScope
{
public:
    ManagerStateScope(VexoExtensionsDB* registry, _zend_extension* manager)
    {
        vem::extensions_db = registry;
        vem::this_extension = manager;
        vem::version_info = new QByteArray;
        vem::version_info_mutex = new VMutex;
    }
    ~ManagerStateScope()
    {
        delete vem::extensions_db;
        vem::extensions_db = nullptr;
        delete vem::version_info;
        vem::version_info = nullptr;
        delete vem::version_info_mutex;
        vem::version_info_mutex = nullptr;
        vem::this_extension = nullptr;
        std::free(vem::author_copy);
        vem::author_copy = nullptr;
    }
    ManagerStateScope(const ManagerStateScope&) = delete;
    ManagerStateScope& operator=(const ManagerStateScope&) = delete;
};
