/*
 * Builds a parameter's descriptor and renders it as text, in which a null default shows as [not
 * specified] and an empty one as nothing at all.
 */
#include "VParameterDescriptor.h"

VParameterDescriptor::VParameterDescriptor(QMetaType::Type type, const QString& name, const QString& defaultValue)
    : _type(type)
    , _name(name)
    , _defaultValue(defaultValue)
{
}

VParameterDescriptor::~VParameterDescriptor() = default;

QString VParameterDescriptor::toString() const
{
    // One arg() call with three texts fills the places in a single pass, so a %3 inside a name is
    // left alone.
    return QStringLiteral("instance of VParameterDescriptor: type=%1, name=%2, defaultValue=%3")
        .arg(QString::fromLatin1(QMetaType(_type).name()), _name,
             _defaultValue.isNull() ? QStringLiteral("[not specified]") : _defaultValue);
}
