/*
 * Formats one backtrace event as a line of text, printing a null function or file name as empty.
 */
#include "VTraceElement.h"

#include "VRunnable.h"

VRunnable::~VRunnable() = default;

VTraceElement::VTraceElement(const char* function, const char* file, int line, const QString& text)
    : _function(function), _file(file), _line(line), _text(text)
{
}

QString VTraceElement::toString() const
{
    // The free text is filled in last, so a marker such as %1 inside it stays as written.
    return QStringLiteral("%1 (%2:%3) [%4]")
        .arg(QString::fromUtf8(_function ? _function : ""),
             QString::fromUtf8(_file ? _file : ""))
        .arg(_line)
        .arg(_text);
}
