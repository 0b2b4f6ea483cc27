/*
 * Describes an object through Qt's property system, so that a subclass gets its texts from its
 * declared properties without code of its own. Both toString() and printAll() walk the property
 * indexes from firstStateProperty() to the end.
 */
#include "VSerializable.h"

#include <QMetaProperty>
#include <QStringList>
#include <QVariant>

#include <cstdio>

VSerializable::VSerializable(QObject* parent)
    : QObject(parent)
{
}

VSerializable::~VSerializable() = default;

int VSerializable::firstStateProperty()
{
    // Indexes count inherited properties first, so QObject's own count is the index of the first
    // one declared below it. This leaves out objectName.
    return QObject::staticMetaObject.propertyCount();
}

QString VSerializable::getClassName() const
{
    // metaObject() is virtual and gives the most derived class that has Q_OBJECT.
    return QString::fromLatin1(metaObject()->className());
}

QString VSerializable::toString() const
{
    const QMetaObject* meta = metaObject();
    QStringList parts;
    for (int i = firstStateProperty(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        // A value that QVariant can't convert to text shows as nothing after the equals sign.
        parts << QString::fromLatin1(property.name()) + QLatin1Char('=') + property.read(this).toString();
    }
    return QStringLiteral("instance of ") + getClassName() + QStringLiteral(" {") +
           parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

void VSerializable::printAll() const
{
    const QMetaObject* meta = metaObject();
    for (int i = firstStateProperty(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const QVariant value = property.read(this);
        std::printf("property name: %s, type name: %s, is valid: %s, is readable: %s\n", property.name(),
                    property.typeName(), property.isValid() ? "true" : "false",
                    property.isReadable() ? "true" : "false");
        std::printf("value: %s\n", value.toString().toLocal8Bit().constData());
        std::printf("type: %s, userType: %d\n", value.typeName(), value.userType());
    }
    std::fflush(stdout);
}
