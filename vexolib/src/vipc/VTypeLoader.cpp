/*
 * Turns an XML description into finalized record types. A load rewinds the device, parses the
 * whole document and builds one type for each child element of the root, passing its field
 * elements to addXmlField() in document order. The first error ends the load with an exception, so
 * a caller gets all the types or none. The device is kept as a plain pointer and must stay alive
 * while the loader is used.
 */
#include "VTypeLoader.h"

#include <QDomDocument>
#include <QDomElement>
#include <QIODevice>

#include <limits>

VTypeLoader::~VTypeLoader() = default;

VXmlTypeLoader::VXmlTypeLoader(QIODevice* device)
    : _device(device)
{
}

VXmlTypeLoader::~VXmlTypeLoader() = default;

namespace {

// Fields are numbered as they are added, so their order in the XML becomes part of the layout and
// its digest.
void addXmlField(VTypeInfo& type, const QDomElement& field)
{
    const QString name = field.attribute(QStringLiteral("name"));
    const QString typeName = field.attribute(QStringLiteral("type"));
    const int line = field.lineNumber();
    // A missing attribute reads as an empty string, so this one test covers both absent and empty
    // values.
    if (name.isEmpty() || typeName.isEmpty())
        throw VException(QStringLiteral("type %1: the field on line %2 needs a \"name\" and a \"type\"")
                             .arg(type.getName())
                             .arg(line));
    switch (VFieldInfo::typeFromString(typeName)) {
    case VFieldInfo::FT_8:
        type.addField8(name);
        break;
    case VFieldInfo::FT_16:
        type.addField16(name);
        break;
    case VFieldInfo::FT_32:
        type.addField32(name);
        break;
    case VFieldInfo::FT_64:
        type.addField64(name);
        break;
    case VFieldInfo::FT_VARIABLE_SIZE:
        type.addVariableSizeField(name);
        break;
    case VFieldInfo::FT_FIXED_SIZE: {
        const QString sizeText = field.attribute(QStringLiteral("size")).trimmed();
        bool ok = false;
        // Parsing in 64 bits keeps an oversized number intact for the range check, which in turn
        // makes the cast below lossless. A missing size is empty text and leaves ok false.
        const qulonglong size = sizeText.toULongLong(&ok, 10);
        if (!ok || size == 0 || size > static_cast<qulonglong>(std::numeric_limits<qint32>::max()))
            throw VException(QStringLiteral("type %1, field %2 (line %3): the size \"%4\" is not a byte count "
                                            "between 1 and %5")
                                 .arg(type.getName(), name)
                                 .arg(line)
                                 .arg(sizeText)
                                 .arg(std::numeric_limits<qint32>::max()));
        type.addFixedSizeField(name, static_cast<unsigned int>(size));
        break;
    }
    default:
        throw VException(QStringLiteral("Illegal field type %1").arg(typeName));
    }
}

} // namespace

QHash<QString, VTypeInfo> VXmlTypeLoader::loadAllTypes()
{
    // Rewinding lets the same loader be used repeatedly, wherever the last read stopped.
    if (!_device || !_device->reset())
        throw VException("Can't reset an IODevice");
    QDomDocument document;
    QString error;
    int line = 0;
    int column = 0;
    if (!document.setContent(_device, &error, &line, &column))
        throw VException(QStringLiteral("Can't parse XML document (error: %1, line: %2, columd: %3)")
                             .arg(error)
                             .arg(line)
                             .arg(column));
    const QDomElement root = document.documentElement();
    if (root.tagName() != QLatin1String("types"))
        throw VException(QStringLiteral("the type description has no \"types\" element (found \"%1\")")
                             .arg(root.tagName()));

    QHash<QString, VTypeInfo> types;
    // The tags of the child elements are not looked at; the name attribute alone names the type.
    for (QDomElement element = root.firstChildElement(); !element.isNull();
         element = element.nextSiblingElement()) {
        const QString name = element.attribute(QStringLiteral("name"));
        if (name.isEmpty())
            throw VException(QStringLiteral("the type on line %1 has no \"name\"").arg(element.lineNumber()));
        VTypeInfo type(name);
        for (QDomElement field = element.firstChildElement(QStringLiteral("field")); !field.isNull();
             field = field.nextSiblingElement(QStringLiteral("field")))
            addXmlField(type, field);
        type.finalize();
        // If two elements share a name, the later one replaces the earlier.
        types.insert(name, type);
    }
    return types;
}

VTypeInfo VXmlTypeLoader::loadTypeByName(const QString& name)
{
    // The whole document is loaded for one type, so an error in any other type fails this call
    // too.
    const QHash<QString, VTypeInfo> types = loadAllTypes();
    const auto it = types.constFind(name);
    if (it == types.constEnd())
        throw VException(QStringLiteral("Type %1 was not found on a given device").arg(name));
    return *it;
}
