#pragma once

#include "ExtensionDescriptor.h"
#include "VMutex.h"
#include "VPrintable.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// The registry of managed extensions: one owned descriptor per id, and the
// load order, which puts the ids of the load order file first (in the
// file's order) and the others after them in declaration order. Every
// operation takes the registry's lock; returned descriptors stay owned by
// the registry and live until it is destroyed.
class VexoExtensionsDB : public VPrintable
{
public:
    explicit VexoExtensionsDB(const QStringList& specifiedOrder);
    VexoExtensionsDB(const VexoExtensionsDB&) = delete;
    VexoExtensionsDB& operator=(const VexoExtensionsDB&) = delete;
    ~VexoExtensionsDB() override;

    // Stores a copy of `descriptor` under its id and renumbers the order.
    void addDescriptor(const ExtensionDescriptor& descriptor);
    bool contains(const QString& id) const;
    // By ascending order.
    QList<ExtensionDescriptor*> descriptorsInOrder() const;
    ExtensionDescriptor* findById(const QString& id) const;
    // The first descriptor in load order whose loaded engine extension has
    // this name; null for none (and always for an empty name).
    ExtensionDescriptor* findByExtensionName(const QString& name) const;

    // `maker`, a line feed, then one status line per descriptor in load order.
    QString statusText(const QString& maker) const;

    QString toString() const override;

private:
    void recomputeOrder();

    mutable VMutex _lock;
    QStringList _specifiedOrder;
    QStringList _declarationList;
    QHash<QString, ExtensionDescriptor*> _db;
};
