#pragma once

#include "VexoLibExport.h"

#include <QHash>
#include <QString>

// A table of message formats read from XML: every grandchild element of the
// document element carries the attributes "id", "name" and "format".
//
// The process-wide instance is created once by initFromXml() and is read-only
// afterwards, so it may be read from any thread.
class VEXOLIB_EXPORT VMessageFormatter
{
public:
    // Creates the instance from `xmlText` on the first successful call; later
    // calls do nothing. Throws VException when the text is not well-formed.
    static void initFromXml(const QString& xmlText);
    // Ends the process with an assertion report when called before
    // initFromXml().
    static const VMessageFormatter* getInstance();

    VMessageFormatter() = default;

    // Adds the formats of `xmlText`; a later entry replaces an earlier one
    // with the same name or id. Elements without a name or without a valid
    // id are entered only under the key they have. Throws VException when
    // the text is not well-formed.
    void loadFromXml(const QString& xmlText);

    // Names are looked up case-insensitively.
    QString resolveMessageFormat(const QString& name) const;
    QString resolveMessageFormat(unsigned int id) const;

private:
    QHash<QString, QString> _byName;
    QHash<unsigned int, QString> _byId;
};
