/*
 * Keeps the registered types in two hash maps, one keyed by name and one by digest, and changes
 * both in each registration or removal. Lookups return a copy of the stored type and throw
 * VException for an unknown key, so code that only wants to ask uses isTypeRegistered.
 */
#include "VTypeRegistry.h"

#include "VAssert.h"

VTypeRegistry* VTypeRegistry::_instance = nullptr;

VTypeRegistry* VTypeRegistry::getInstance()
{
    if (!_instance)
        _instance = new VTypeRegistry;
    return _instance;
}

// Compares only the sizes, which catches a change made to one map but not the other; the contents
// are not compared.
void VTypeRegistry::checkConsistency() const
{
    V_ASSERT_MSG(_typeByName.size() == _typeByDigest.size(), "the type registry's maps disagree");
}

void VTypeRegistry::registerType(const VTypeInfo& type)
{
    checkConsistency();
    // All three refusals come before the first insert, so a refused type leaves both maps as they
    // were.
    if (!type.isFinalized())
        throw VException(QStringLiteral("type not finalized: %1").arg(type.getName()));
    if (_typeByName.contains(type.getName()))
        throw VException(QStringLiteral("type already defined: %1").arg(type.getName()));
    const QByteArray digest = type.getTypeDigest();
    const auto other = _typeByDigest.constFind(digest);
    if (other != _typeByDigest.constEnd())
        throw VException(QStringLiteral("type %1 has the digest %2 of the registered type %3")
                             .arg(type.getName(), QString::fromLatin1(digest), other->getName()));
    _typeByName.insert(type.getName(), type);
    _typeByDigest.insert(digest, type);
    checkConsistency();
}

bool VTypeRegistry::isTypeRegistered(const QString& name) const
{
    checkConsistency();
    return _typeByName.contains(name);
}

bool VTypeRegistry::isTypeRegistered(const QByteArray& digest) const
{
    checkConsistency();
    return _typeByDigest.contains(digest);
}

VTypeInfo VTypeRegistry::getTypeInfoByName(const QString& name) const
{
    checkConsistency();
    const auto it = _typeByName.constFind(name);
    if (it == _typeByName.constEnd())
        throw VException(QStringLiteral("unrecognized type, named %1").arg(name));
    return *it;
}

VTypeInfo VTypeRegistry::getTypeInfoByDigest(const QByteArray& digest) const
{
    checkConsistency();
    const auto it = _typeByDigest.constFind(digest);
    if (it == _typeByDigest.constEnd())
        throw VException(QStringLiteral("unrecognized type with digest %1").arg(QString::fromLatin1(digest)));
    return *it;
}

void VTypeRegistry::unregisterTypeByName(const QString& name)
{
    // A copy is needed because its digest is read after the entry is gone from the name map. An
    // unknown name throws here, before either map changes.
    const VTypeInfo type = getTypeInfoByName(name);
    _typeByName.remove(name);
    _typeByDigest.remove(type.getTypeDigest());
    checkConsistency();
}

void VTypeRegistry::unregisterTypeByDigest(const QByteArray& digest)
{
    const VTypeInfo type = getTypeInfoByDigest(digest);
    _typeByDigest.remove(digest);
    _typeByName.remove(type.getName());
    checkConsistency();
}

// Goes by the digest alone, so the name held in `type` plays no part in the match.
void VTypeRegistry::unregisterTypeByTypeInfo(const VTypeInfo& type)
{
    unregisterTypeByDigest(type.getTypeDigest());
}
