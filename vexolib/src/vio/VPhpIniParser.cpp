#include "VPhpIniParser.h"

#include "VAssert.h"
#include "VDebug.h"
#include "VException.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <utility>

namespace {

const QChar quote = QLatin1Char('"');

void logUnparsable(const QString& line, bool missingQuote)
{
    vDebugNotice(VDebug::STDERR) << "VPhpIniParser: couldn't parse '" << line
                                 << (missingQuote ? "'. missing closing quote." : "'") << flush;
}

} // namespace

VPhpIniParserHandler::~VPhpIniParserHandler() = default;

VPhpIniParser::VPhpIniParser(const QStringList& prefixes, VPhpIniParserHandler* handler)
    : _prefixes(prefixes), _handler(handler)
{
}

VPhpIniParser::VPhpIniParser()
    : VPhpIniParser(QStringList{QString()})
{
}

VPhpIniParser::~VPhpIniParser() = default;

void VPhpIniParser::addFile(const QString& path)
{
    if (!QFileInfo(path).isFile())
        throw VException(QStringLiteral("Error: \"%1\" is not a regular file").arg(path), __FILE__, __LINE__);
    read(path, QString());
    _path.append(path);
}

void VPhpIniParser::addDirectory(const QString& path)
{
    if (!QFileInfo(path).isDir())
        throw VException(QStringLiteral("Error: \"%1\" is not a directory").arg(path), __FILE__, __LINE__);

    // Byte order of the names, as PHP reads its own scan directory: with
    // "last declaration wins", the order decides which value a key gets.
    const QStringList names = QDir(path).entryList(QStringList{QStringLiteral("*.ini")},
                                                   QDir::Files | QDir::Readable | QDir::Hidden,
                                                   QDir::Unsorted);
    QList<QByteArray> encoded;
    encoded.reserve(names.size());
    for (const QString& name : names)
        encoded.append(QFile::encodeName(name));
    std::sort(encoded.begin(), encoded.end());

    for (const QByteArray& name : std::as_const(encoded))
        read(QStringLiteral("%1%2%3").arg(path, QDir::separator(), QFile::decodeName(name)), QString());
    _path.append(path);
}

void VPhpIniParser::read(const QString& fileName, const QString& onlyKey)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw VException(QStringLiteral("Error: can't open \"%1\" for parsing").arg(fileName), __FILE__, __LINE__);
    _stream.setDevice(&file);
    try {
        read(_stream, onlyKey);
    } catch (...) {
        _stream.setDevice(nullptr);
        throw;
    }
    _stream.setDevice(nullptr);
}

void VPhpIniParser::read(QTextStream& stream, const QString& onlyKey)
{
    QString text = stream.readAll();
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const QString wantedKey = onlyKey.trimmed();

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& rawLine : lines) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';'))
            || (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))))
            continue;

        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            logUnparsable(line, false);
            continue;
        }
        const QString key = line.left(equals).trimmed();
        QString value = line.mid(equals + 1).trimmed();

        qsizetype commentFrom = 0;
        if (value.startsWith(quote)) {
            const qsizetype closing = value.indexOf(quote, 1);
            if (closing < 0) {
                logUnparsable(line, true);
                continue;
            }
            commentFrom = closing + 1;
        }
        // A ';' at the very start of an unquoted value is part of the value.
        const qsizetype semicolon = value.indexOf(QLatin1Char(';'), commentFrom);
        if (semicolon > 0)
            value = value.left(semicolon).trimmed();
        if (value.startsWith(quote)) {
            if (value.size() < 2 || !value.endsWith(quote)) {
                logUnparsable(line, true);
                continue;
            }
            value = value.mid(1, value.size() - 2);
        }

        if (!accepts(key))
            continue;
        if (!wantedKey.isEmpty() && key != wantedKey)
            continue;
        if (_handler && !_handler->handleEntry(key, value))
            continue;
        addString(key, value);
    }
}

bool VPhpIniParser::accepts(const QString& key) const
{
    return std::any_of(_prefixes.cbegin(), _prefixes.cend(),
                       [&](const QString& prefix) { return key.startsWith(prefix); });
}

bool VPhpIniParser::contains(const QString& key) const
{
    return _directives.contains(key);
}

QString VPhpIniParser::value(const QString& key) const
{
    const auto it = _directives.constFind(key);
    return it == _directives.cend() || it->isEmpty() ? QString() : it->last();
}

QString VPhpIniParser::stringValue(const QString& key) const
{
    return value(key);
}

QList<QString> VPhpIniParser::values(const QString& key) const
{
    return _directives.value(key);
}

QList<QString> VPhpIniParser::stringValues(const QString& key) const
{
    return values(key);
}

long VPhpIniParser::longValue(const QString& key) const
{
    const QString text = value(key);
    return text.isEmpty() ? 0 : toLongValue(text, key);
}

QList<long> VPhpIniParser::longValues(const QString& key) const
{
    QList<long> result;
    for (const QString& text : _directives.value(key))
        result.append(toLongValue(text, key));
    return result;
}

long VPhpIniParser::toLongValue(const QString& value, const QString& key)
{
    bool ok = false;
    const long result = value.toLong(&ok, 10);
    if (!ok)
        throw VException(QStringLiteral("can't convert value %1 to long (the key is %2)").arg(value, key));
    return result;
}

void VPhpIniParser::addString(const QString& key, const QString& value)
{
    const auto it = _directives.find(key);
    if (it == _directives.end()) {
        setString(key, value);
        return;
    }
    it->append(value);
    _keysOrdered.append(qMakePair(key, static_cast<quint32>(it->size() - 1)));
}

void VPhpIniParser::addLong(const QString& key, long value)
{
    addString(key, QString::number(value));
}

void VPhpIniParser::setString(const QString& key, const QString& value)
{
    if (_directives.contains(key)) {
        bool first = true;
        _keysOrdered.removeIf([&](const QPair<QString, quint32>& entry) {
            if (entry.first != key)
                return false;
            if (first) {
                first = false;
                return false;
            }
            return true;
        });
    } else {
        _keysOrdered.append(qMakePair(key, quint32(0)));
    }
    _directives.insert(key, QList<QString>{value});
}

void VPhpIniParser::setLong(const QString& key, long value)
{
    setString(key, QString::number(value));
}

QList<QPair<QString, QString>> VPhpIniParser::entriesByDeclarationOrder() const
{
    QList<QPair<QString, QString>> entries;
    entries.reserve(_keysOrdered.size());
    for (const QPair<QString, quint32>& entry : _keysOrdered) {
        const QList<QString> values = _directives.value(entry.first);
        const quint32 index = entry.second;
        V_ASSERT_MSG(index < static_cast<quint32>(values.size()),
                     QStringLiteral("Inconsistent parser state: key \"%1\", index %2 resides in "
                                    "_keysOrdered, but not in _directives")
                         .arg(entry.first)
                         .arg(index)
                         .toUtf8()
                         .constData());
        entries.append(qMakePair(entry.first, values.at(index)));
    }
    return entries;
}

QHash<QString, QList<QString>> VPhpIniParser::entriesOrderedByKey() const
{
    return _directives;
}

QStringList VPhpIniParser::path() const
{
    return _path;
}
