#pragma once

#include "VPhpIniParserHandler.h"
#include "VexoLibExport.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTextStream>

// Reads PHP-style INI files ("key = value" lines) and keeps every
// declaration of every key in declaration order. Sections are ignored (all
// keys are global), ';' starts a comment, a value may be enclosed in double
// quotes, and nothing is escaped or evaluated. For single-value reads the
// last declaration of a key wins.
//
// Lines end with LF, CR LF or a lone CR. Files are read as UTF-8 (a leading
// byte-order mark is dropped); a file that is not valid UTF-8 is read as
// Latin-1, with a NOTICE on standard error.
//
// Malformed lines are logged at NOTICE on standard error and skipped; missing
// files and directories throw VException. A parser belongs to one thread at
// a time.
class VEXOLIB_EXPORT VPhpIniParser
{
public:
    // Stores only keys that begin (case-sensitively) with one of `prefixes`:
    // [""] accepts every key, an empty list none. `handler` is borrowed and
    // may be null.
    explicit VPhpIniParser(const QStringList& prefixes, VPhpIniParserHandler* handler = nullptr);
    // Accepts every key, no handler.
    VPhpIniParser();
    VPhpIniParser(const VPhpIniParser&) = delete;
    VPhpIniParser& operator=(const VPhpIniParser&) = delete;
    virtual ~VPhpIniParser();

    // Reads the regular file `path` and appends it to path(). Throws
    // VException when it is not a regular file or cannot be opened.
    void addFile(const QString& path);
    // Reads the readable regular files of the directory `path` whose names
    // end in ".ini" (any case), in byte order of their names, and appends
    // `path` to path(). Throws VException when it is not a directory or a
    // file cannot be opened; what was read before stays.
    void addDirectory(const QString& path);

    bool contains(const QString& key) const;
    // The last declared value; empty when the key is absent.
    QString value(const QString& key) const;
    QString stringValue(const QString& key) const;
    // Every declared value in declaration order; empty when absent.
    QList<QString> values(const QString& key) const;
    QList<QString> stringValues(const QString& key) const;
    // 0 when the key is absent or its value empty; throws VException when
    // the value is not a decimal number.
    long longValue(const QString& key) const;
    QList<long> longValues(const QString& key) const;
    static long toLongValue(const QString& value, const QString& key);

    // Adds one declaration after the existing ones.
    void addString(const QString& key, const QString& value);
    void addLong(const QString& key, long value);
    // Replaces every declaration of `key` by one value, which keeps the
    // position of the key's first declaration.
    void setString(const QString& key, const QString& value);
    void setLong(const QString& key, long value);

    // One (key, value) pair per declaration, in declaration order.
    QList<QPair<QString, QString>> entriesByDeclarationOrder() const;
    // Every key with its values; QHash order, which differs between runs.
    QHash<QString, QList<QString>> entriesOrderedByKey() const;
    // The files and directories added, in the order added.
    QStringList path() const;

protected:
    // Parses the text of `stream`. When `onlyKey` is not empty, only
    // declarations of that key (trimmed) are stored.
    void read(QTextStream& stream, const QString& onlyKey);

private:
    void read(const QString& fileName, const QString& onlyKey);
    // Reads the file `encodedName`, shown in messages as `fileName`.
    void read(const QByteArray& encodedName, const QString& fileName, const QString& onlyKey);
    bool accepts(const QString& key) const;

    QHash<QString, QList<QString>> _directives;
    QList<QPair<QString, quint32>> _keysOrdered;
    QStringList _prefixes;
    QTextStream _stream;
    QStringList _path;
    VPhpIniParserHandler* _handler;
};
