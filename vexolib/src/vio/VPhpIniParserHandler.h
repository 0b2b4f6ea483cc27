#pragma once

#include "VexoLibExport.h"

#include <QString>

// Consulted by VPhpIniParser for every declaration that passed its filters.
// The parser borrows the handler; its owner keeps it alive while the parser
// reads.
class VEXOLIB_EXPORT VPhpIniParserHandler
{
public:
    virtual ~VPhpIniParserHandler();
    // False vetoes storing the declaration.
    virtual bool handleEntry(const QString& key, const QString& value) = 0;
};
