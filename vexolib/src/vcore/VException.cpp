/*
 * Builds an exception's text once, at construction, so that what() just hands out a pointer to
 * stored UTF-8 bytes and can be noexcept. The constructors fill the members first and call
 * buildText() last, which adds the location.
 */
#include "VException.h"

namespace {

// Uses the cause's what(), so its location and its own causes stay in the text. Both texts go into
// one arg() call, which leaves a "%2" inside the message untouched.
QString chained(const VException& cause, const QString& message)
{
    return QStringLiteral("chained exception: %1, caused by: %2")
        .arg(message, QString::fromUtf8(cause.what()));
}

} // namespace

VException::VException(const char* message)
    : _message(QString::fromUtf8(message))
{
    buildText();
}

VException::VException(const QString& message)
    : _message(message)
{
    buildText();
}

VException::VException(const char* message, const char* file, unsigned int line)
    : _message(QString::fromUtf8(message)), _file(file), _line(line)
{
    buildText();
}

VException::VException(const QString& message, const char* file, unsigned int line)
    : _message(message), _file(file), _line(line)
{
    buildText();
}

VException::VException(const VException& cause, const char* message)
    : _message(chained(cause, QString::fromUtf8(message)))
{
    buildText();
}

VException::VException(const VException& cause, const char* message, const char* file,
                       unsigned int line)
    : _message(chained(cause, QString::fromUtf8(message))), _file(file), _line(line)
{
    buildText();
}

VException::VException(const VException& cause, const QString& message)
    : _message(chained(cause, message))
{
    buildText();
}

VException::VException(const VException& cause, const QString& message, const char* file,
                       unsigned int line)
    : _message(chained(cause, message)), _file(file), _line(line)
{
    buildText();
}

VException::~VException() = default;

void VException::buildText()
{
    if (_line != 0) {
        _message.prepend(QStringLiteral("%1:%2 ")
                             .arg(QString::fromUtf8(_file ? _file : ""))
                             .arg(_line));
    }
    _what = _message.toUtf8();
}

const char* VException::what() const noexcept
{
    return _what.constData();
}
