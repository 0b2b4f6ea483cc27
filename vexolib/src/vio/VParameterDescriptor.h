#pragma once

#include "VPrintable.h"
#include "VexoLibExport.h"

#include <QMetaType>
#include <QString>

// One configuration parameter declared in a deployment descriptor: its
// name, its value type and its default value. A descriptor of type
// QMetaType::UnknownType (0) is invalid: the parameter does not apply here.
class VEXOLIB_EXPORT VParameterDescriptor : public VPrintable
{
public:
    VParameterDescriptor() = default;
    // A null `defaultValue` means the default comes from elsewhere.
    VParameterDescriptor(QMetaType::Type type, const QString& name, const QString& defaultValue);
    VParameterDescriptor(const VParameterDescriptor&) = default;
    VParameterDescriptor& operator=(const VParameterDescriptor&) = default;
    ~VParameterDescriptor() override;

    QMetaType::Type getType() const { return _type; }
    const QString& getName() const { return _name; }
    const QString& getDefaultValue() const { return _defaultValue; }
    bool isValid() const { return _type != QMetaType::UnknownType; }

    // "instance of VParameterDescriptor: type=..., name=..., defaultValue=..."
    QString toString() const override;

private:
    QMetaType::Type _type = QMetaType::UnknownType;
    QString _name;
    QString _defaultValue;
};
