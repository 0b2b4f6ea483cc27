#pragma once

#include "VexoLibExport.h"

#include <QObject>
#include <QString>

// An object whose state is the set of properties its class declares with
// Q_PROPERTY (QObject's own "objectName" is not part of it).
class VEXOLIB_EXPORT VSerializable : public QObject
{
    Q_OBJECT

public:
    explicit VSerializable(QObject* parent = nullptr);
    ~VSerializable() override;

    QString getClassName() const;
    // "instance of <class> {name=value, ...}"
    QString toString() const;
    // Writes every property's name, type and value to standard output.
    void printAll() const;

    // Index of the first property of the object's own state.
    static int firstStateProperty();
};
