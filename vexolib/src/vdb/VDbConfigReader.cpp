/*
 * Keeps a shared table of named SQL statements, filled by parse() from the "statement" elements of
 * an XML stream and read by getStatement(). The single instance is created on first use and lasts
 * until release().
 */
#include "VDbConfigReader.h"

#include "VException.h"

#include <QDomElement>
#include <QDomNodeList>
#include <QTextStream>

VDbConfigReader* VDbConfigReader::ms_instance = nullptr;

VDbConfigReader::VDbConfigReader() : _document(QStringLiteral("VDbConfigReader")) {}

VDbConfigReader* VDbConfigReader::instance()
{
    if (!ms_instance)
        ms_instance = new VDbConfigReader();
    return ms_instance;
}

void VDbConfigReader::release()
{
    delete ms_instance;
    // Cleared so that the next instance() call builds a new, empty reader.
    ms_instance = nullptr;
}

void VDbConfigReader::parse(QTextStream* stream)
{
    if (!stream)
        return;
    // Reads to the end, so parsing the same stream again finds no text and keeps the statements
    // already loaded.
    const QString text = stream->readAll();
    if (text.isEmpty())
        return;

    QDomDocument document(QStringLiteral("VDbConfigReader"));
    QString message;
    int line = 0;
    int column = 0;
    // Thrown before the table is touched, so a malformed file leaves earlier statements in place.
    if (!document.setContent(text, &message, &line, &column))
        throw VException(QStringLiteral("Malformed statement file at line %1, column %2: %3")
                             .arg(line)
                             .arg(column)
                             .arg(message));

    const QDomNodeList statements = document.elementsByTagName(QStringLiteral("statement"));
    for (int i = 0; i < statements.size(); ++i) {
        const QDomElement statement = statements.at(i).toElement();
        const QString name = statement.attribute(QStringLiteral("name"));
        // A repeated name replaces the earlier statement, and elements without a name are skipped.
        if (!name.isEmpty())
            _statements.insert(name, statement.attribute(QStringLiteral("sql")));
    }
    _document = document;
}

QString VDbConfigReader::getStatement(const QString& name) const
{
    // An unknown name gives a null string, not an error.
    return _statements.value(name);
}
