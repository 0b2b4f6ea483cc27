#pragma once

#include "VexoLibExport.h"

#include <QDomDocument>
#include <QHash>
#include <QString>

class QTextStream;

// The named SQL statements of every VDb in the process, read from XML files
// of the form
//   <statements><statement name="byId" sql="SELECT ... WHERE id = ?"/></statements>
// Every element "statement", at any depth, contributes its "name" and "sql"
// attributes; a later statement of the same name replaces an earlier one and
// entries are never removed. A process-wide singleton, used from one thread.
class VEXOLIB_EXPORT VDbConfigReader
{
public:
    // Created on first call.
    static VDbConfigReader* instance();
    // Deletes the singleton; the next instance() starts empty.
    static void release();

    // Reads what is left of `stream` (nothing for null or a stream already at
    // its end). Throws VException naming the line and column of malformed XML;
    // nothing of such a text is taken.
    void parse(QTextStream* stream);
    // The SQL text of `name`, or an empty string.
    QString getStatement(const QString& name) const;

private:
    VDbConfigReader();

    QDomDocument _document;
    QHash<QString, QString> _statements;

    static VDbConfigReader* ms_instance;
};
