#pragma once

#include "VexoLibExport.h"

#include <QString>

// Interface of objects that can describe themselves as text, for instance to
// be streamed into a log line. Carries no state.
class VEXOLIB_EXPORT VPrintable
{
public:
    virtual QString toString() const = 0;
    virtual ~VPrintable();

protected:
    VPrintable() = default;
    VPrintable(const VPrintable&) = default;
    VPrintable& operator=(const VPrintable&) = default;
};
