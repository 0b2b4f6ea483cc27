#include "XMLErrorHandler.h"

#include "veException.h"
#include "veXMLText.h"

#include <xercesc/sax/SAXParseException.hpp>

namespace {

// The file is the one Xerces was reading: the configuration, or the schema
// it names.
QByteArray describe(const char* what, const xercesc::SAXParseException& exc)
{
    QByteArray text = QByteArray(what) + " on line " + QByteArray::number(static_cast<qulonglong>(exc.getLineNumber()))
                      + " column " + QByteArray::number(static_cast<qulonglong>(exc.getColumnNumber())) + " - "
                      + veXMLToBytes(exc.getMessage());
    const QByteArray file = veXMLToBytes(exc.getSystemId());
    if (!file.isEmpty())
        text += " (in \"" + file + "\")";
    return text;
}

void appendLine(QByteArray& text, const QByteArray& line)
{
    if (line.isEmpty())
        return;
    if (!text.isEmpty())
        text += '\n';
    text += line;
}

} // namespace

void XMLErrorHandler::warning(const xercesc::SAXParseException& exc)
{
    appendLine(m_warningText, describe("XML parse warning", exc));
}

void XMLErrorHandler::error(const xercesc::SAXParseException& exc)
{
    fatalError(exc);
}

void XMLErrorHandler::fatalError(const xercesc::SAXParseException& exc)
{
    appendError(describe("XML parse error", exc));
    throw veException();
}

void XMLErrorHandler::resetErrors()
{
    // Xerces calls this as a parse starts. The reader uses a fresh handler
    // for every parse, so there is nothing of an earlier one to drop, and
    // what was collected for this parse must stay.
}

void XMLErrorHandler::appendError(const QByteArray& text)
{
    appendLine(m_errorText, text);
}

void XMLErrorHandler::appendWarning(const QByteArray& text)
{
    appendLine(m_warningText, text);
}
