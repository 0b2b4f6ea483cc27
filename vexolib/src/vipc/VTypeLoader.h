#pragma once

#include "VTypeInfo.h"
#include "VexoLibExport.h"

#include <QHash>
#include <QString>

class QIODevice;

// A source of record type descriptions.
class VEXOLIB_EXPORT VTypeLoader
{
public:
    virtual VTypeInfo loadTypeByName(const QString& name) = 0;
    virtual QHash<QString, VTypeInfo> loadAllTypes() = 0;
    virtual ~VTypeLoader();
};

// Reads finished types from an XML description:
//
//   <types>
//     <Point name="Point">
//       <field name="x" type="FT_32"/>
//       <field name="label" type="FT_FIXED_SIZE" size="16"/>
//     </Point>
//   </types>
//
// Every child element of "types" is one type, named by its "name" attribute;
// its "field" children add fields in document order. A later type of the same
// name replaces an earlier one. Every fault throws VException.
class VEXOLIB_EXPORT VXmlTypeLoader : public VTypeLoader
{
public:
    explicit VXmlTypeLoader(QIODevice* device);
    ~VXmlTypeLoader() override;

    void setDevice(QIODevice* device) { _device = device; }
    QIODevice* getDevice() const { return _device; }

    VTypeInfo loadTypeByName(const QString& name) override;
    QHash<QString, VTypeInfo> loadAllTypes() override;

private:
    QIODevice* _device;
};
