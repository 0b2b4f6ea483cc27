#pragma once

#include <QByteArray>
#include <QString>

#include <xercesc/util/XercesDefs.hpp>

// Conversions between Xerces' UTF-16 strings and the enabler's byte strings
// (UTF-8). A null pointer converts to an empty string.
QString veXMLToQString(const XMLCh* text);
QByteArray veXMLToBytes(const XMLCh* text);

// Keeps a UTF-16 copy of `text` for as long as Xerces needs the pointer.
class veXMLString
{
public:
    explicit veXMLString(const QString& text) : m_text(text) {}
    const XMLCh* data() const { return reinterpret_cast<const XMLCh*>(m_text.utf16()); }

private:
    QString m_text;
};
