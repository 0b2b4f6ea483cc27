#pragma once

#include "VexoLibExport.h"

#include <QString>
#include <QStringList>

// The operating-system names that a deployment descriptor's "restriction"
// elements may use to mean the system this library runs on. Any other name
// (a Windows version, for instance) restricts a parameter or a default value
// to another system.
class VEXOLIB_EXPORT VOperatingSystemNames
{
public:
    // The names that match this system, "All" first.
    static QStringList names();
    static bool matches(const QString& name);
};
