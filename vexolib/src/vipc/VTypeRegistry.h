#pragma once

#include "VTypeInfo.h"
#include "VexoLibExport.h"

#include <QByteArray>
#include <QHash>
#include <QString>

// The process-wide register of finished record types, by name and by layout
// digest. Both maps always hold the same types. A process registers its types
// from one thread before sharing them; the registry takes no locks.
class VEXOLIB_EXPORT VTypeRegistry
{
public:
    static VTypeRegistry* getInstance();

    // Refuses an unfinished type, a name already registered and a digest
    // already registered (two layouts may feed the digest the same bytes).
    void registerType(const VTypeInfo& type);

    bool isTypeRegistered(const QString& name) const;
    bool isTypeRegistered(const QByteArray& digest) const;
    VTypeInfo getTypeInfoByName(const QString& name) const;
    VTypeInfo getTypeInfoByDigest(const QByteArray& digest) const;

    void unregisterTypeByName(const QString& name);
    void unregisterTypeByDigest(const QByteArray& digest);
    void unregisterTypeByTypeInfo(const VTypeInfo& type);

private:
    VTypeRegistry() = default;
    void checkConsistency() const;

    static VTypeRegistry* _instance;
    QHash<QString, VTypeInfo> _typeByName;
    QHash<QByteArray, VTypeInfo> _typeByDigest;
};
