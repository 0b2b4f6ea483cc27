#pragma once

#include "VPrintable.h"
#include "VexoLibExport.h"

#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>

// The shared state of a field description. Copy-on-write: changing the
// properties of one copy never alters another (a finished type keeps its
// fields).
class VFieldInfoData : public QSharedData
{
public:
    unsigned int type = 0;
    unsigned int size = 0;
    QString name;
    unsigned int properties = 0;
    unsigned int order = 0;
};

// One field of a fixed-layout record: a kind (8/16/32/64-bit number or a
// block of bytes), a size in bytes, property bits and an order number. The
// orders 0-2 and the names "ContentDigest", "TypeDigest" and "Offsets" belong
// to the three internal fields every record type carries.
class VEXOLIB_EXPORT VFieldInfo : public VPrintable
{
public:
    // Kinds.
    static constexpr unsigned int FT_8 = 1;
    static constexpr unsigned int FT_16 = 2;
    static constexpr unsigned int FT_32 = 3;
    static constexpr unsigned int FT_64 = 4;
    static constexpr unsigned int FT_FIXED_SIZE = 101;
    static constexpr unsigned int FT_VARIABLE_SIZE = 102;
    static constexpr unsigned int FT_MIN_TYPE = 1;
    static constexpr unsigned int FT_MAX_TYPE = 102;
    static constexpr unsigned int FT_MIN_ATOMIC_TYPE = 1;
    static constexpr unsigned int FT_MAX_ATOMIC_TYPE = 4;
    static constexpr unsigned int FT_MIN_RAW_TYPE = 101;
    static constexpr unsigned int FT_MAX_RAW_TYPE = 102;

    // Sizes.
    static constexpr unsigned int FS_ANY_SIZE = 0;
    static constexpr unsigned int FS_8 = 1;
    static constexpr unsigned int FS_16 = 2;
    static constexpr unsigned int FS_32 = 4;
    static constexpr unsigned int FS_64 = 8;

    // Property bits.
    static constexpr unsigned int FP_NOTHING = 0;
    static constexpr unsigned int FP_INTERNAL = 1;
    static constexpr unsigned int FP_MIN_PROPERTY = 0;
    static constexpr unsigned int FP_MAX_PROPERTY = 1;

    // Orders.
    static constexpr unsigned int FO_CONTENT_DIGEST = 0;
    static constexpr unsigned int FO_TYPE_DIGEST = 1;
    static constexpr unsigned int FO_OFFSETS = 2;
    static constexpr unsigned int FO_MIN_INTERNAL = 0;
    static constexpr unsigned int FO_MAX_INTERNAL = 2;
    static constexpr unsigned int FO_MIN_EXTERNAL = 3;

    // Kind names (as written in XML type descriptions).
    static constexpr const char* FTN_8 = "FT_8";
    static constexpr const char* FTN_16 = "FT_16";
    static constexpr const char* FTN_32 = "FT_32";
    static constexpr const char* FTN_64 = "FT_64";
    static constexpr const char* FTN_FIXED_SIZE = "FT_FIXED_SIZE";
    static constexpr const char* FTN_VARIABLE_SIZE = "FT_VARIABLE_SIZE";

    // Names of the internal fields.
    static constexpr const char* FN_CONTENT_DIGEST = "ContentDigest";
    static constexpr const char* FN_TYPE_DIGEST = "TypeDigest";
    static constexpr const char* FN_OFFSETS = "Offsets";

    // Checks the field and throws VException when it is not allowed.
    VFieldInfo(const QString& name, const unsigned int& type, const unsigned int& size,
               const unsigned int& properties, const unsigned int& order);
    VFieldInfo(const VFieldInfo&) = default;
    VFieldInfo& operator=(const VFieldInfo&) = default;
    ~VFieldInfo() override;

    const QString& getName() const { return d->name; }
    unsigned int getType() const { return d->type; }
    unsigned int getSize() const { return d->size; }
    unsigned int getProperties() const { return d->properties; }
    unsigned int getOrder() const { return d->order; }

    void setProperty(unsigned int property) { d->properties |= property; }
    void setProperties(unsigned int properties) { d->properties |= properties; }
    void unsetProperty(unsigned int property) { d->properties &= ~property; }
    // True when any of the given bits is set.
    bool is(unsigned int properties) const { return (d->properties & properties) != 0; }

    bool isAtomicType() const;
    bool isRawType() const;
    bool isIdenticalTo(const VFieldInfo& other) const;
    // Same name and kind; same size unless `other` is a block; at least one of
    // other's property bits; for internal names, the same order.
    bool matches(const VFieldInfo& other) const;
    QString getTypeAsString() const;
    QString getPropertiesAsString() const;
    QString toString() const override;

    // True only for copies of one field object.
    bool operator==(const VFieldInfo& other) const { return d == other.d; }
    bool operator!=(const VFieldInfo& other) const { return d != other.d; }

    static bool isNameInternal(const QString& name);
    // The definition of an internal field; throws for any other name.
    static VFieldInfo getInternalFieldInfo(const QString& name);
    // The kind named `typeName` ("FT_8" ...), or 0 when there is none.
    static unsigned int typeFromString(const QString& typeName);

private:
    friend struct VFieldTables;
    VFieldInfo(const QString& name, unsigned int type, unsigned int size, unsigned int properties,
               unsigned int order, bool unchecked);
    void check() const;

    QSharedDataPointer<VFieldInfoData> d;
};
