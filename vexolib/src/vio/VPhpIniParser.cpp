/*
 * Turns INI text into two structures that must stay in step: _directives maps a key to its list of
 * values, and _keysOrdered lists (key, index into that list) pairs in declaration order. A file is
 * read as bytes, decoded, lent to _stream and split into lines; a declaration that passes the
 * syntax checks, the filters and the handler ends in addString. Both structures change only in
 * addString and setString. Lookups by key use the hash alone, while entriesByDeclarationOrder
 * joins the two.
 */
#include "VPhpIniParser.h"

#include "VAssert.h"
#include "VDebug.h"
#include "VException.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QStringDecoder>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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

// The list has to hold this one null string: every key starts with it, whereas an empty list would
// match no key.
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
    // Reached only when read() did not throw, so a file that failed to open is not listed in
    // path().
    _path.append(path);
}

void VPhpIniParser::addDirectory(const QString& path)
{
    if (!QFileInfo(path).isDir())
        throw VException(QStringLiteral("Error: \"%1\" is not a directory").arg(path), __FILE__, __LINE__);

    // The names are listed as bytes: a name that is not valid in the
    // file-name encoding could not be opened again after decoding.
    const QByteArray directory = QFile::encodeName(path);
    DIR* listing = ::opendir(directory.constData());
    if (!listing)
        throw VException(QStringLiteral("Error: can't read the directory \"%1\"").arg(path), __FILE__, __LINE__);
    QList<QByteArray> names;
    while (const dirent* entry = ::readdir(listing)) {
        // Copies the name, because the next readdir() call may overwrite the entry.
        const QByteArray name(entry->d_name);
        if (name.size() >= 4 && name.right(4).toLower() == ".ini")
            names.append(name);
    }
    ::closedir(listing);
    // Byte order of the names, as PHP reads its own scan directory: with
    // "last declaration wins", the order decides which value a key gets.
    std::sort(names.begin(), names.end());

    for (const QByteArray& name : std::as_const(names)) {
        const QByteArray file = directory + '/' + name;
        struct stat st{};
        // stat() follows symbolic links, so a link to a regular file is read. Subdirectories,
        // dangling links and unreadable files are passed over silently; only a failure to open
        // after these checks throws.
        if (::stat(file.constData(), &st) != 0 || !S_ISREG(st.st_mode)
            || ::access(file.constData(), R_OK) != 0)
            continue;
        read(file, QStringLiteral("%1%2%3").arg(path, QDir::separator(), QFile::decodeName(name)), QString());
    }
    // Records the directory itself, not the files read from it.
    _path.append(path);
}

void VPhpIniParser::read(const QString& fileName, const QString& onlyKey)
{
    read(QFile::encodeName(fileName), fileName, onlyKey);
}

void VPhpIniParser::read(const QByteArray& encodedName, const QString& fileName, const QString& onlyKey)
{
    // Read as bytes: the text mode of QIODevice drops a lone CR, which ends
    // a line here as it does for PHP.
    QByteArray bytes;
    {
        const int fd = ::open(encodedName.constData(), O_RDONLY | O_CLOEXEC);
        QFile file;
        // QFile owns the descriptor only once open() succeeds; until then it has to be closed by
        // hand.
        if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            if (fd >= 0)
                ::close(fd);
            throw VException(QStringLiteral("Error: can't open \"%1\" for parsing").arg(fileName), __FILE__, __LINE__);
        }
        bytes = file.readAll();
    }
    // Dropped before decoding, so that the Latin-1 fallback does not see it either; left in, it
    // would become part of the first line.
    if (bytes.startsWith("\xef\xbb\xbf"))
        bytes.remove(0, 3);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() does its work on conversion to QString, so hasError() means something only after
    // this assignment.
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) {
        // PHP takes the bytes as they are; Latin-1 keeps each of them.
        vDebugNotice(VDebug::STDERR) << "VPhpIniParser:" << fileName
                                     << "is not valid UTF-8; read as Latin-1" << flush;
        text = QString::fromLatin1(bytes);
    }
    // The stream keeps a pointer to the local `text`, so it is detached on both the normal and the
    // throwing path before that string goes out of scope.
    _stream.setString(&text, QIODevice::ReadOnly);
    try {
        read(_stream, onlyKey);
    } catch (...) {
        _stream.setString(nullptr);
        throw;
    }
    _stream.setString(nullptr);
}

void VPhpIniParser::read(QTextStream& stream, const QString& onlyKey)
{
    const QString text = stream.readAll();
    const QString wantedKey = onlyKey.trimmed();

    // CR LF, LF and a lone CR each end a line.
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\n') && c != QLatin1Char('\r'))
            continue;
        lines.append(text.mid(start, i - start));
        // Steps over the LF of a CR LF pair so that it does not end a second, empty line:
        // "a\r\n\rb" gives "a", "" and "b".
        if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    lines.append(text.mid(start));
    for (const QString& rawLine : lines) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';'))
            || (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))))
            continue;

        // The first '=' splits the line, so "a = b=c" gives the value "b=c". Position 0 means an
        // empty key, -1 no '=' at all.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            logUnparsable(line, false);
            continue;
        }
        const QString key = line.left(equals).trimmed();
        QString value = line.mid(equals + 1).trimmed();

        // Where the search for a comment starts. In `"a;b" ; c` the closing quote is at 4, so the
        // search starts at 5, finds the ';' at 6 and leaves `"a;b"`; a search from 0 would cut
        // inside the quotes.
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
        // With the comment gone, a quote must also end the value: `"abc" def` is dropped here
        // although it passed the earlier check.
        if (value.startsWith(quote)) {
            if (value.size() < 2 || !value.endsWith(quote)) {
                logUnparsable(line, true);
                continue;
            }
            value = value.mid(1, value.size() - 2);
        }

        // The filters run after the syntax checks, so malformed lines are logged even for unwanted
        // keys. The handler comes last and sees only what would otherwise be stored.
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
    // An absent key and an empty value look alike to the caller; contains() tells them apart.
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
    // One value that does not convert makes the whole call throw; unlike in longValue(), that
    // includes an empty one.
    for (const QString& text : _directives.value(key))
        result.append(toLongValue(text, key));
    return result;
}

long VPhpIniParser::toLongValue(const QString& value, const QString& key)
{
    bool ok = false;
    // Base 10 is fixed: "010" gives 10, while "0x10", "128M" and numbers too large for long throw.
    const long result = value.toLong(&ok, 10);
    if (!ok)
        throw VException(QStringLiteral("can't convert value %1 to long (the key is %2)").arg(value, key));
    return result;
}

// Direct calls bypass the prefixes and the handler. Adding x=1, y=2, x=3 gives x:[1, 3] and y:[2]
// in _directives, and (x,0), (y,0), (x,1) in _keysOrdered.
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

// After x=1, y=2, x=3, setting x to 9 leaves x:[9] and the pairs (x,0), (y,0). The pair kept is
// the key's first, whose index is 0, so it stays valid for the one-element list.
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
        // An absent key yields an empty list above, so this check also catches a key missing from
        // _directives before at() is reached.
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
