#pragma once

#include "VexoLibExport.h"

#include <QByteArray>
#include <QString>

#include <exception>

// The exception type of VexoLib and of the code built on it. A value type:
// copies are independent and owned by whoever holds them.
//
// what() answers "file:line message" when a line was given, else the message;
// a chained exception's message is
// "chained exception: <message>, caused by: <cause's what()>".
class VEXOLIB_EXPORT VException : public std::exception
{
public:
    explicit VException(const char* message);
    explicit VException(const QString& message);
    VException(const char* message, const char* file, unsigned int line);
    VException(const QString& message, const char* file, unsigned int line);
    VException(const VException& cause, const char* message);
    VException(const VException& cause, const char* message, const char* file, unsigned int line);
    VException(const VException& cause, const QString& message);
    VException(const VException& cause, const QString& message, const char* file, unsigned int line);
    VException(const VException& other) = default;
    VException& operator=(const VException& other) = default;
    ~VException() override;

    // UTF-8 text; valid as long as this object. Safe to call from several
    // threads on one object (the text is built at construction).
    const char* what() const noexcept override;

    // The file name is borrowed (normally a literal such as __FILE__); null
    // and 0 when not given.
    const char* getFile() const { return _file; }
    unsigned int getLine() const { return _line; }

private:
    void buildText();

    QString _message;
    QByteArray _what;
    const char* _file = nullptr;
    unsigned int _line = 0;
};
