/*
 * Converts Xerces text to Qt strings; veXMLToBytes goes through veXMLToQString and so shares its
 * null handling.
 */
#include "veXMLText.h"

static_assert(sizeof(XMLCh) == sizeof(char16_t), "Xerces must use UTF-16 code units");

QString veXMLToQString(const XMLCh* text)
{
    return text ? QString::fromUtf16(reinterpret_cast<const char16_t*>(text)) : QString();
}

QByteArray veXMLToBytes(const XMLCh* text)
{
    return veXMLToQString(text).toUtf8();
}
