/*
 * Lists the names that mean this system and matches a name against them exactly, case included.
 */
#include "VOperatingSystemNames.h"

QStringList VOperatingSystemNames::names()
{
    return QStringList{QStringLiteral("All"), QStringLiteral("Linux"), QStringLiteral("LinuxAll")};
}

bool VOperatingSystemNames::matches(const QString& name)
{
    return names().contains(name);
}
