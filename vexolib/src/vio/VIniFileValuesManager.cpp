/*
 * Merges INI files and descriptor defaults into one table from parameter name to the parser that
 * answers it. Each file gets its own parser, and adding a file points the names it declares at
 * that parser, so later files override earlier ones name by name. Values set for names without a
 * parser go to a default parser held in the object. Lookups then go through the table to the
 * parser, which holds the text.
 */
#include "VIniFileValuesManager.h"

#include "VException.h"

#include <QDir>

#include <algorithm>

VIniFileValuesManager::VIniFileValuesManager(const QStringList& paths,
                                             const QHash<QString, VParameterDescriptor>& parameters)
{
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isDir())
            addIniDir(info);
        else if (info.isFile())
            addIniFile(info);
        else
            throw VException(
                QStringLiteral("Error to access the %1 file (is not a regular file/directory or it does not exists)")
                    .arg(path),
                __FILE__, __LINE__);
    }
    // Defaults come after all the files, so an INI value is already in the table and keeps its
    // default out. A null default is skipped and leaves the name unknown; an empty one is stored
    // as an empty value.
    for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
        const QString& defaultValue = it.value().getDefaultValue();
        if (!defaultValue.isNull() && !containsValue(it.key()))
            setValue(it.key(), defaultValue);
    }
}

VIniFileValuesManager::~VIniFileValuesManager() = default;

void VIniFileValuesManager::addIniFile(const QString& path)
{
    addIniFile(QFileInfo(path));
}

void VIniFileValuesManager::addIniFile(const QFileInfo& file)
{
    const QString path = file.absoluteFilePath();
    if (!file.exists() || !file.isFile() || !file.isReadable())
        throw VException(QStringLiteral("Error to access the %1 file (is not a regular file, does not exists, wrong "
                                        "permissions or is not readable)")
                             .arg(path),
                         __FILE__, __LINE__);
    auto parser = std::make_unique<VPhpIniParser>();
    parser->addFile(path);
    // Taken before the move, which leaves `parser` null. The pointer stays valid when the vector
    // grows, because only the owning pointers are moved, not the parsers.
    VPhpIniParser* p = parser.get();
    // Earlier parsers stay alive: a name may still be answered by one.
    _parsers.push_back(std::move(parser));
    // Adding the same path again reads the file anew and points its names at the new parser, while
    // the path stays listed once, at its first position.
    _files.insert(path, p);
    if (!_fileOrder.contains(path))
        _fileOrder.append(path);
    const QHash<QString, QList<QString>> entries = p->entriesOrderedByKey();
    // Replaces the entry of an earlier file and also one made by setValue: a file added later wins
    // over a value set in code.
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it)
        _values.insert(it.key(), p);
}

void VIniFileValuesManager::addIniDir(const QString& path)
{
    addIniDir(QFileInfo(path));
}

void VIniFileValuesManager::addIniDir(const QFileInfo& dir)
{
    const QString path = dir.absoluteFilePath();
    if (!dir.exists() || !dir.isDir() || !dir.isReadable())
        throw VException(QStringLiteral("Error to access the %1 file (is not a directory file, does not exists, wrong "
                                        "permissions or is not readable)")
                             .arg(path),
                         __FILE__, __LINE__);
    // Hidden files count too, but subdirectories are not entered. The order is left open here
    // because the sort below sets it.
    QStringList names =
        QDir(path).entryList(QDir::Files | QDir::Readable | QDir::NoDotAndDotDot | QDir::Hidden, QDir::NoSort);
    // Byte order of the names, so that the file read last (whose values
    // win) is the same on every file system.
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return a.toLocal8Bit() < b.toLocal8Bit(); });
    // If one file throws, those before it stay added.
    for (const QString& name : names)
        addIniFile(QFileInfo(QStringLiteral("%1/%2").arg(path, name)));
}

QString VIniFileValuesManager::getValue(const QString& name) const
{
    // An absent name gives a null pointer, the default value of a pointer in QHash::value.
    const VPhpIniParser* parser = _values.value(name);
    if (!parser)
        throw VException(QStringLiteral("The parameter '%1' is not defined in any of the INI file(s): %2")
                             .arg(name, _fileOrder.join(QStringLiteral(", "))),
                         __FILE__, __LINE__);
    return parser->stringValue(name);
}

QList<QPair<QByteArray, QByteArray>> VIniFileValuesManager::getValuesList() const
{
    // The names are sorted as QString, before the conversion to the local encoding. Each is a key
    // of the table, so getValue finds a parser for it.
    QStringList names = _values.keys();
    std::sort(names.begin(), names.end());
    QList<QPair<QByteArray, QByteArray>> list;
    list.reserve(names.size());
    for (const QString& name : names)
        list.append(qMakePair(name.toLocal8Bit(), getValue(name).toLocal8Bit()));
    return list;
}

bool VIniFileValuesManager::containsValue(const QString& name) const
{
    return _values.contains(name);
}

void VIniFileValuesManager::setValue(const QString& name, const QString& value)
{
    // A known name is changed in the parser that already answers it, so the table needs no new
    // entry. The table may point into this object through `_defaultParser`, which is one reason
    // why the class cannot be copied.
    VPhpIniParser* parser = _values.value(name);
    if (!parser) {
        parser = &_defaultParser;
        _values.insert(name, parser);
    }
    parser->setString(name, value);
}
