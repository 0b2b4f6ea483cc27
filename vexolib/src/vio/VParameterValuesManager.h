#pragma once

#include "VexoLibExport.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Supplies the current values of the registered parameters.
class VEXOLIB_EXPORT VParameterValuesManager
{
public:
    // Throws VException when no value is known for `name`.
    virtual QString getValue(const QString& name) const = 0;
    // Every known (name, value) pair in the local 8-bit encoding, in
    // ascending order of the names.
    virtual QList<QPair<QByteArray, QByteArray>> getValuesList() const = 0;
    virtual bool containsValue(const QString& name) const = 0;
    // Changes the value in memory only.
    virtual void setValue(const QString& name, const QString& value) = 0;
    virtual ~VParameterValuesManager();
};
