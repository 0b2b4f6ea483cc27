/*
 * Keeps the managed extensions' descriptors by id and numbers them in load order. Each added
 * descriptor is copied onto the heap and triggers a full renumbering, with the specified ids first
 * and the remaining ones in declaration order. Name lookup and text output work on a sorted list
 * of pointers taken under the lock, and go through it after the lock is released.
 */
#include "VexoExtensionsDB.h"

#include "VAssert.h"

#include <QMap>

#include <mutex>

VexoExtensionsDB::VexoExtensionsDB(const QStringList& specifiedOrder)
    : _specifiedOrder(specifiedOrder)
{
}

VexoExtensionsDB::~VexoExtensionsDB()
{
    std::lock_guard<VMutex> guard(_lock);
    qDeleteAll(_db);
    _db.clear();
}

void VexoExtensionsDB::addDescriptor(const ExtensionDescriptor& descriptor)
{
    std::lock_guard<VMutex> guard(_lock);
    // The reference is to the map's own entry, which is null for a new id, so the delete then does
    // nothing. For a known id the earlier descriptor is destroyed, and pointers to it end with it.
    ExtensionDescriptor*& slot = _db[descriptor.extensionId()];
    delete slot;
    slot = new ExtensionDescriptor(descriptor);
    _declarationList.append(descriptor.extensionId());
    recomputeOrder();
}

// Runs under the lock that addDescriptor() holds and takes none itself.
void VexoExtensionsDB::recomputeOrder()
{
    int counter = 0;
    // A working copy from which the specified ids are struck, leaving the rest in declaration
    // order. With "c,a" specified and a, b, c declared, c gets 0, a gets 1, and the leftover b
    // gets 2.
    QStringList declared = _declarationList;
    for (const QString& id : _specifiedOrder) {
        // A specified id that has not been declared uses up no number. One listed twice is
        // numbered twice and keeps the later number.
        if (ExtensionDescriptor* descriptor = _db.value(id))
            descriptor->setOrder(counter++);
        declared.removeOne(id);
    }
    for (const QString& id : declared) {
        const auto found = _db.constFind(id);
        if (found == _db.constEnd()) {
            const QByteArray message = QStringLiteral("extension %1 was declared but not found in extensions_db")
                                           .arg(id)
                                           .toLocal8Bit();
            vAssertFailed(__FILE__, __LINE__, "(iDescriptor != _db.end())", message.constData(), VDebug::STDERR);
        }
        found.value()->setOrder(counter++);
    }
}

bool VexoExtensionsDB::contains(const QString& id) const
{
    std::lock_guard<VMutex> guard(_lock);
    return _db.contains(id);
}

QList<ExtensionDescriptor*> VexoExtensionsDB::descriptorsInOrder() const
{
    std::lock_guard<VMutex> guard(_lock);
    // The map sorts by order number, and the multi variant would keep descriptors that share a
    // number instead of dropping one.
    QMultiMap<int, ExtensionDescriptor*> byOrder;
    for (ExtensionDescriptor* descriptor : _db)
        byOrder.insert(descriptor->order(), descriptor);
    return byOrder.values();
}

ExtensionDescriptor* VexoExtensionsDB::findById(const QString& id) const
{
    std::lock_guard<VMutex> guard(_lock);
    // Gives null for an unknown id and, unlike operator[], adds no entry.
    return _db.value(id);
}

ExtensionDescriptor* VexoExtensionsDB::findByExtensionName(const QString& name) const
{
    // Descriptors without an engine extension report an empty name, so an empty search would
    // otherwise match one of them.
    if (name.isEmpty())
        return nullptr;
    for (ExtensionDescriptor* descriptor : descriptorsInOrder()) {
        if (descriptor->extensionName() == name)
            return descriptor;
    }
    return nullptr;
}

QString VexoExtensionsDB::statusText(const QString& maker) const
{
    QString text = maker + QLatin1Char('\n');
    for (const ExtensionDescriptor* descriptor : descriptorsInOrder()) {
        if (descriptor->isLoaded()) {
            text += QStringLiteral("    - with ") + descriptor->extensionName() + QStringLiteral(" v")
                + descriptor->version() + QStringLiteral(", ") + descriptor->copyright() + QStringLiteral(", by ")
                + descriptor->author() + QStringLiteral(" [loaded] ")
                + (descriptor->isEnabled() ? QStringLiteral("[enabled]") : QStringLiteral("[disabled]"));
        } else {
            // A descriptor that is not loaded has no engine name to show, so its id stands in.
            text += QStringLiteral("    - without ") + descriptor->extensionId() + QStringLiteral(" [not loaded]");
        }
        text += QLatin1Char('\n');
    }
    return text;
}

QString VexoExtensionsDB::toString() const
{
    QStringList texts;
    for (const ExtensionDescriptor* descriptor : descriptorsInOrder())
        texts << descriptor->toString();
    return QStringLiteral("instance of VexoExtensionsDB: [%1]").arg(texts.join(QStringLiteral(", ")));
}
