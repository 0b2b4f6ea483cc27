#pragma once

#include "VexoLibExport.h"

#include <QString>
#include <QStringList>

// The systemd unit file "<name>.service" of a service built on VService:
// Type=notify, started from an absolute executable path with arguments.
//
// A value type; the file operations touch only "<directory>/<name>.service".
class VEXOLIB_EXPORT VServiceUnitFile
{
public:
    VServiceUnitFile(const QString& name, const QString& executable,
                     const QStringList& arguments = {});

    // Unit names are letters, digits and ":_.-", not beginning with '.' or
    // '-', at most 247 characters; an empty text when the name and the
    // executable are acceptable, otherwise the reason.
    QString problem() const;

    // The file's text; each argument quoted for ExecStart ('%' and '$'
    // doubled, '"' and '\' escaped).
    QString text() const;
    QString fileName() const { return _name + QStringLiteral(".service"); }

    // Writes the file (mode 0644) in one piece, never over an existing
    // file. Empty on success, otherwise what failed, naming the path.
    QString install(const QString& directory) const;
    // Removes the file when it carries the mark that install() writes.
    QString uninstall(const QString& directory) const;

    // The first line of every file install() writes.
    static QString mark();

private:
    QString _name;
    QString _executable;
    QStringList _arguments;
};
