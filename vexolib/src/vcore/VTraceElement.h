#pragma once

#include "VexoLibExport.h"

#include <QString>

// One event of a thread's event backtrace (see VThread::pushTraceElement).
// The function and file texts are borrowed, normally literals.
class VEXOLIB_EXPORT VTraceElement
{
public:
    VTraceElement() = default;
    VTraceElement(const char* function, const char* file, int line, const QString& text = QString());

    // "function (file:line) [text]"
    QString toString() const;

    const char* function() const { return _function; }
    const char* file() const { return _file; }
    int line() const { return _line; }
    const QString& text() const { return _text; }

private:
    const char* _function = nullptr;
    const char* _file = nullptr;
    int _line = -1;
    QString _text;
};
