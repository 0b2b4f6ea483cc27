/*
 * Turns the name of a schema, as Xerces hands it over, into an input source for a local file, or
 * throws with a message that says what was named, why it was refused and where. resolveEntity
 * checks the kind of resource and the name, has localPath work out a path, then checks that a file
 * is there. localPath itself does not test whether the file exists.
 */
#include "veLocalEntityResolver.h"

#include "veException.h"
#include "veXMLText.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>

namespace {

bool hasScheme(const QString& text)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    return scheme.match(text).hasMatch();
}

bool isFileUrl(const QString& text)
{
    return text.startsWith(QLatin1String("file:"), Qt::CaseInsensitive);
}

// The local path of a "file:" URL on this host; empty when there is none.
QString fileUrlPath(const QString& text)
{
    const QUrl url(text);
    if (!url.isValid())
        return QString();
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return QString();
    return url.toLocalFile();
}

// What named the resource, as the administrator wrote it.
QByteArray namedBy(const xercesc::XMLResourceIdentifier& resource, const QString& systemId)
{
    const QByteArray value = "=\"" + systemId.toUtf8() + "\"";
    switch (resource.getResourceIdentifierType()) {
    case xercesc::XMLResourceIdentifier::SchemaGrammar:
        // The namespace tells which of the two attributes named the schema: only the first form
        // goes without one.
        return (veXMLToQString(resource.getNameSpace()).isEmpty() ? "xsi:noNamespaceSchemaLocation"
                                                                   : "xsi:schemaLocation")
               + value;
    case xercesc::XMLResourceIdentifier::SchemaImport:
        return "xs:import schemaLocation" + value;
    case xercesc::XMLResourceIdentifier::SchemaInclude:
        return "xs:include schemaLocation" + value;
    case xercesc::XMLResourceIdentifier::SchemaRedefine:
        return "xs:redefine schemaLocation" + value;
    case xercesc::XMLResourceIdentifier::ExternalEntity:
    case xercesc::XMLResourceIdentifier::UnKnown:
        break;
    }
    return "external entity \"" + systemId.toUtf8() + "\"";
}

// Where it was named: the naming document, and the line when Xerces says
// it was reading that document.
QByteArray namedWhere(const xercesc::XMLResourceIdentifier& resource, const QString& baseUri)
{
    if (baseUri.isEmpty())
        return QByteArray();
    QByteArray text = " (in \"" + baseUri.toUtf8() + "\"";
    const xercesc::Locator* locator = resource.getLocator();
    // The locator may stand in another document than the one that named the resource; its line
    // would then mislead, so it is left out.
    if (locator && locator->getLineNumber() > 0 && veXMLToQString(locator->getSystemId()) == baseUri)
        text += " on line " + QByteArray::number(static_cast<qulonglong>(locator->getLineNumber()));
    return text + ")";
}

} // namespace

// `*path` is written only on success. From "/etc/vexo/enabler.xml" the name "../s/a.xsd" gives
// "/etc/vexo/../s/a.xsd" and, cleaned, "/etc/s/a.xsd".
bool veLocalEntityResolver::localPath(const QString& systemId, const QString& baseUri, QString* path)
{
    QString local = systemId;
    // File URLs come first, because hasScheme() matches them as well.
    if (isFileUrl(local))
        local = fileUrlPath(local);
    else if (hasScheme(local))
        return false;
    if (local.isEmpty())
        return false;

    if (QDir::isRelativePath(local)) {
        QString base = baseUri;
        if (isFileUrl(base))
            base = fileUrlPath(base);
        else if (hasScheme(base))
            return false;
        const QString baseDir = base.isEmpty() ? QDir::currentPath() : QFileInfo(base).absolutePath();
        local = QDir(baseDir).filePath(local);
    }
    *path = QDir::cleanPath(local);
    return true;
}

xercesc::InputSource* veLocalEntityResolver::resolveEntity(xercesc::XMLResourceIdentifier* resource)
{
    const QString systemId = veXMLToQString(resource->getSystemId());
    const QString baseUri = veXMLToQString(resource->getBaseURI());
    // Always throws, so the checks below need no return after it and each may rely on those
    // before.
    const auto refuse = [&](const QByteArray& reason) {
        throw veException(namedBy(*resource, systemId) + " was not read: " + reason + namedWhere(*resource, baseUri));
    };

    // A configuration has no DOCTYPE, so only a schema can name an entity
    // or a DTD; they have no place in one either.
    if (resource->getResourceIdentifierType() == xercesc::XMLResourceIdentifier::ExternalEntity)
        refuse("external entities and DTDs are not read");
    // Must precede localPath, which would take a blank name such as " " for a relative path.
    if (systemId.trimmed().isEmpty())
        refuse("it names no file");
    QString path;
    if (!localPath(systemId, baseUri, &path))
        refuse("only local files may be named");
    if (!QFileInfo(path).isFile())
        refuse("there is no file \"" + path.toUtf8() + "\"");
    // The caller owns the returned source. Null is never returned: Xerces would then open the
    // system id by itself, past these checks.
    const veXMLString xmlPath(path);
    return new xercesc::LocalFileInputSource(xmlPath.data());
}
