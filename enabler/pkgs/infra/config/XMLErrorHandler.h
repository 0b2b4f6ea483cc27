#pragma once

#include <QByteArray>

#include <xercesc/sax/ErrorHandler.hpp>

// Collects what Xerces reports while a configuration file is parsed. A
// warning is kept and parsing goes on; an error or a fatal error is kept and
// ends the parse by throwing an empty veException, since the text is
// already here.
class XMLErrorHandler : public xercesc::ErrorHandler
{
public:
    void warning(const xercesc::SAXParseException& exc) override;
    void error(const xercesc::SAXParseException& exc) override;
    void fatalError(const xercesc::SAXParseException& exc) override;
    void resetErrors() override;

    const QByteArray& warningText() const { return m_warningText; }
    const QByteArray& errorText() const { return m_errorText; }
    // Adds `text` to the error text, on a line of its own; ignores an empty
    // text.
    void appendError(const QByteArray& text);
    // Adds `text` to the warning text, on a line of its own.
    void appendWarning(const QByteArray& text);

private:
    QByteArray m_warningText;
    QByteArray m_errorText;
};
