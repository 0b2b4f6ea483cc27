#pragma once

#include "VParameterDescriptor.h"
#include "VParameterValuesManager.h"
#include "VPhpIniParser.h"
#include "VexoLibExport.h"

#include <QFileInfo>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// Supplies parameter values from PHP-style INI files, one VPhpIniParser per
// file. A name declared in several files is answered by the file added
// last; within a file, by its last declaration. Values set in code stay in
// memory: files are never written, and later changes to them are not seen.
//
// Not thread-safe: set it up once, then only read it.
class VEXOLIB_EXPORT VIniFileValuesManager : public VParameterValuesManager
{
public:
    // Reads every path (a directory's files, or a regular file), then gives
    // each parameter that has a default value and no INI value its default.
    // Throws VException naming a path that cannot be read.
    VIniFileValuesManager(const QStringList& paths, const QHash<QString, VParameterDescriptor>& parameters);
    VIniFileValuesManager(const VIniFileValuesManager&) = delete;
    VIniFileValuesManager& operator=(const VIniFileValuesManager&) = delete;
    ~VIniFileValuesManager() override;

    void addIniFile(const QString& path);
    void addIniFile(const QFileInfo& file);
    // Adds every readable regular file of the directory, whatever its name,
    // in byte order of the names.
    void addIniDir(const QString& path);
    void addIniDir(const QFileInfo& dir);

    QString getValue(const QString& name) const override;
    QList<QPair<QByteArray, QByteArray>> getValuesList() const override;
    bool containsValue(const QString& name) const override;
    void setValue(const QString& name, const QString& value) override;

private:
    QHash<QString, VPhpIniParser*> _files;  // by absolute path
    QHash<QString, VPhpIniParser*> _values; // the parser supplying each name
    VPhpIniParser _defaultParser;           // values set in code
    QStringList _fileOrder;                 // absolute paths in the order added
    std::vector<std::unique_ptr<VPhpIniParser>> _parsers;
};
