/*
 * Builds the text of a systemd unit for one executable and puts it into a directory or takes it
 * out again. install() and uninstall() first ask problem() whether the values can be used, and
 * both answer with an error text that is empty on success. The first line of the text is the mark,
 * by which uninstall() recognises a file that install() wrote.
 */
#include "VServiceUnitFile.h"

#include "VFileRename.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

VServiceUnitFile::VServiceUnitFile(const QString& name, const QString& executable,
                                   const QStringList& arguments)
    : _name(name), _executable(executable), _arguments(arguments)
{
}

// Starts with "#", so systemd reads it as a comment. Changing the wording makes uninstall() refuse
// units installed with the old one.
QString VServiceUnitFile::mark()
{
    return QStringLiteral("# Installed by the service's own install; its uninstall removes this file.");
}

QString VServiceUnitFile::problem() const
{
    // One to 247 characters, the first neither "." nor "-". Without a slash the name cannot lead
    // out of the directory, and without "%" it needs no escaping in the Description line.
    static const QRegularExpression valid(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9:_][A-Za-z0-9:_.-]{0,246}")));
    if (!valid.match(_name).hasMatch())
        return QStringLiteral("\"%1\" is not a usable unit name (letters, digits and \":_.-\" only)")
            .arg(_name);
    if (!QDir::isAbsolutePath(_executable))
        return QStringLiteral("the executable \"%1\" is not an absolute path").arg(_executable);
    for (const QString& piece : QStringList(_executable) + _arguments) {
        // Arguments reach a program as C strings, which end at the first NUL.
        if (piece.contains(QChar(0)))
            return QStringLiteral("an argument holds a NUL character");
    }
    return {};
}

namespace {

// One word of an ExecStart line: double-quoted, with the characters that
// quoting alone does not protect escaped.
QString quoted(const QString& word)
{
    QString out = QStringLiteral("\"");
    // systemd expands "%" specifiers and "$" variables inside quotes too, hence the doubling: 50%
    // becomes "50%%". A raw newline would end the ExecStart line.
    for (const QChar c : word) {
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '"': out += QStringLiteral("\\\""); break;
        case '%': out += QStringLiteral("%%"); break;
        case '$': out += QStringLiteral("$$"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default: out += c;
        }
    }
    return out + QLatin1Char('"');
}

} // namespace

QString VServiceUnitFile::text() const
{
    QStringList command{quoted(_executable)};
    for (const QString& argument : _arguments)
        command << quoted(argument);
    // The multi-argument arg() fills all places in one pass. An argument "%1" is "%%1" by now, and
    // replacing step by step could put another value into it.
    return mark() + QStringLiteral("\n"
                                   "[Unit]\n"
                                   "Description=%1\n"
                                   "After=network.target\n"
                                   "\n"
                                   "[Service]\n"
                                   "Type=notify\n"
                                   "NotifyAccess=main\n"
                                   "ExecStart=%2\n"
                                   "# Pause: systemctl kill -s SIGUSR1 %3; continue: systemctl kill -s SIGUSR2 %3\n"
                                   "\n"
                                   "[Install]\n"
                                   "WantedBy=multi-user.target\n")
                        .arg(_name, command.join(QLatin1Char(' ')), fileName());
}

QString VServiceUnitFile::install(const QString& directory) const
{
    const QString why = problem();
    if (!why.isEmpty())
        return why;
    const QString path = QDir(directory).filePath(fileName());
    // In the same directory, because a rename works within one file system. The unit's final name
    // appears once the content is complete.
    const QString temporary = QDir(directory).filePath(QStringLiteral(".%1.tmp").arg(fileName()));
    QFile file(temporary);
    // NewOnly fails when the temporary file exists already, instead of overwriting it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return QStringLiteral("cannot create %1: %2").arg(temporary, file.errorString());
    const QByteArray bytes = text().toUtf8();
    // flush() brings out write errors before the rename; the permissions amount to 0644.
    const bool written = file.write(bytes) == bytes.size() && file.flush()
                         && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    file.close();
    if (!written) {
        // A temporary file left behind would make the next install fail at open().
        QFile::remove(temporary);
        return QStringLiteral("cannot write %1: %2").arg(temporary, file.errorString());
    }
    // Reports EEXIST instead of replacing a unit that is already there.
    const int error = vRenameNoReplace(temporary, path);
    if (error != 0) {
        QFile::remove(temporary);
        if (error == EEXIST)
            return QStringLiteral("%1 exists already").arg(path);
        return QStringLiteral("cannot rename %1 to %2: %3")
            .arg(temporary, path, QString::fromLocal8Bit(std::strerror(error)));
    }
    return {};
}

QString VServiceUnitFile::uninstall(const QString& directory) const
{
    const QString why = problem();
    if (!why.isEmpty())
        return why;
    const QString path = QDir(directory).filePath(fileName());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
    // Just the first line counts, so a unit edited further down is still removed. trimmed() drops
    // the line end before the comparison.
    const QByteArray first = file.readLine().trimmed();
    file.close();
    if (first != mark().toUtf8())
        return QStringLiteral("%1 was not written by a service's install: left alone").arg(path);
    if (!file.remove())
        return QStringLiteral("cannot remove %1: %2").arg(path, file.errorString());
    return {};
}
