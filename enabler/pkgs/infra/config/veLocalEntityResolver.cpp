/*
 * Turns a system identifier, together with the document that refers to it, into an input source
 * for an existing local file. resolveEntity() is called by Xerces during a parse and leaves the
 * decision to localPath(), which strips "file:" URLs, rejects other schemes and completes relative
 * names from the base. A refusal leaves as a veException through the running parse, so the code
 * that started the parse has to catch it.
 */
#include "veLocalEntityResolver.h"

#include "veException.h"
#include "veXMLText.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>

namespace {

bool hasScheme(const QString& text)
{
    // The scheme must start the text: "urn:x" matches, "schemas/a:b" does not, because the slash
    // comes before the colon.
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
    // A URL naming another host yields an empty path, which localPath() reports as no local file.
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return QString();
    return url.toLocalFile();
}

} // namespace

bool veLocalEntityResolver::localPath(const QString& systemId, const QString& baseUri, QString* path)
{
    QString local = systemId;
    // Tested before hasScheme(), which would match "file:" as well and refuse it.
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
        // For base "/etc/vexo/config.xml" and name "../pools.xsd" the directory is "/etc/vexo",
        // and cleanPath() below reduces the joined path to "/etc/pools.xsd". Without a base the
        // working directory is used.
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
    // Throws on every call, so the code after each check can rely on it having passed.
    const auto refuse = [&](const QByteArray& reason) {
        QByteArray text = "\"" + systemId.toUtf8() + "\" was not read: " + reason;
        if (!baseUri.isEmpty())
            text += " (named in \"" + baseUri.toUtf8() + "\")";
        throw veException(text);
    };

    QString path;
    if (!localPath(systemId, baseUri, &path))
        refuse("only local files may be named");
    // isFile() also turns down a directory.
    if (!QFileInfo(path).isFile())
        refuse("there is no file \"" + path.toUtf8() + "\"");
    const veXMLString xmlPath(path);
    // The caller takes ownership, as the Xerces resolver interface requires.
    return new xercesc::LocalFileInputSource(xmlPath.data());
}
