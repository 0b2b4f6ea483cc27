#pragma once

#include "VException.h"
#include "VFieldInfo.h"
#include "VMD5.h"
#include "VPrintable.h"

#include <QHash>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <limits>
#include <utility>

// A named, ordered list of fields describing one fixed-layout record. Fields
// are added while the type is open; finalize() adds the three internal fields
// (ContentDigest, TypeDigest, Offsets), orders the fields and computes the
// digest that identifies the layout. From then on the type is immutable.
//
// The digest covers the type name and every field in the order in which the
// fields were added: the name's bytes, then type, size, properties and order
// as 32-bit big-endian numbers.
//
// Copies share one record. A type is built by one thread; a finished type may
// be read from any number of threads.
template <class Digest>
class VTypeInfo_t : public VPrintable
{
public:
    explicit VTypeInfo_t(const QString& name)
        : d(new Data)
    {
        d->name = name;
        d->digest.appendBlock(name.toUtf8());
    }
    VTypeInfo_t(const VTypeInfo_t&) = default;
    VTypeInfo_t& operator=(const VTypeInfo_t&) = default;
    ~VTypeInfo_t() override = default;

    void addField8(const QString& name) { addField(name, VFieldInfo::FT_8, VFieldInfo::FS_8); }
    void addField16(const QString& name) { addField(name, VFieldInfo::FT_16, VFieldInfo::FS_16); }
    void addField32(const QString& name) { addField(name, VFieldInfo::FT_32, VFieldInfo::FS_32); }
    void addField64(const QString& name) { addField(name, VFieldInfo::FT_64, VFieldInfo::FS_64); }
    void addFixedSizeField(const QString& name, unsigned int size)
    {
        addField(name, VFieldInfo::FT_FIXED_SIZE, size);
    }
    void addVariableSizeField(const QString& name)
    {
        addField(name, VFieldInfo::FT_VARIABLE_SIZE, VFieldInfo::FS_ANY_SIZE);
    }

    void finalize()
    {
        if (d->finalized)
            throw VException(QStringLiteral("type %1 is already finalized").arg(d->name));
        addField(QLatin1String(VFieldInfo::FN_CONTENT_DIGEST), VFieldInfo::FT_32, VFieldInfo::FS_32,
                 VFieldInfo::FP_INTERNAL);
        addField(QLatin1String(VFieldInfo::FN_TYPE_DIGEST), VFieldInfo::FT_FIXED_SIZE, Digest::HashSize,
                 VFieldInfo::FP_INTERNAL);
        const unsigned int offsetsSize = 8u * static_cast<unsigned int>(d->fieldsByName.size()) + 16u;
        addField(QLatin1String(VFieldInfo::FN_OFFSETS), VFieldInfo::FT_FIXED_SIZE, offsetsSize,
                 VFieldInfo::FP_INTERNAL);

        for (const VFieldInfo& field : std::as_const(d->fieldsByName))
            d->fieldsByOrder.insert(field.getOrder(), field);
        unsigned int offset = 0;
        for (const VFieldInfo& field : std::as_const(d->fieldsByOrder)) {
            if (field.getOrder() == VFieldInfo::FO_OFFSETS)
                break;
            offset += field.getSize();
        }
        d->offsetsOffset = offset;
        d->typeDigest = d->digest.completedHash();
        d->finalized = true;
    }

    bool isFinalized() const { return d->finalized; }
    const QString& getName() const { return d->name; }

    QByteArray getTypeDigest() const
    {
        requireFinalized();
        return d->typeDigest;
    }

    // Byte offset of the Offsets field in a record of this type.
    unsigned int getOffsetsFieldOffset() const
    {
        requireFinalized();
        return d->offsetsOffset;
    }

    // Sum of the field sizes; 0 once a variable-size field was added.
    unsigned int getFixedSize() const { return d->fixedSize; }
    int getFieldCount() const { return static_cast<int>(d->fieldsByName.size()); }

    VFieldInfo getFieldInfo(const QString& name) const
    {
        const auto it = d->fieldsByName.constFind(name);
        if (it == d->fieldsByName.constEnd())
            throw VException(QStringLiteral("undefined field: %1").arg(name));
        return *it;
    }

    VFieldInfo getFieldInfo(unsigned int order) const
    {
        const auto it = d->fieldsByOrder.constFind(order);
        if (it == d->fieldsByOrder.constEnd())
            throw VException(QStringLiteral("illegal field order was requested: %1 (should be [0, %2], %3)")
                                 .arg(order)
                                 .arg(static_cast<long long>(d->fieldsByOrder.size()) - 1)
                                 .arg(d->name));
        return *it;
    }

    // The fields ordered by their order numbers (empty until finalized).
    QList<VFieldInfo> getFields() const { return d->fieldsByOrder.values(); }

    bool operator==(const VTypeInfo_t& other) const
    {
        if (d->fieldsByName.size() != other.d->fieldsByName.size())
            return false;
        for (const VFieldInfo& field : std::as_const(d->fieldsByName)) {
            const auto it = other.d->fieldsByName.constFind(field.getName());
            if (it == other.d->fieldsByName.constEnd() || !field.isIdenticalTo(*it))
                return false;
        }
        return true;
    }
    bool operator!=(const VTypeInfo_t& other) const { return !(*this == other); }

    QString toString() const override
    {
        QStringList fields;
        const QList<VFieldInfo> ordered =
            d->finalized ? d->fieldsByOrder.values() : d->fieldsByName.values();
        for (const VFieldInfo& field : ordered)
            fields << field.toString();
        return QStringLiteral("Type: Name %1, Digest %2, Size %3 [ ")
                   .arg(d->name,
                        d->finalized ? QString::fromLatin1(d->typeDigest)
                                     : QStringLiteral("<the type is not finalized yet>"))
                   .arg(d->fixedSize) +
               fields.join(QStringLiteral(", ")) + QStringLiteral(" ]");
    }

private:
    struct Data
    {
        QString name;
        Digest digest;
        bool finalized = false;
        QByteArray typeDigest;
        QHash<QString, VFieldInfo> fieldsByName;
        QMap<unsigned int, VFieldInfo> fieldsByOrder;
        unsigned int nextExternalOrder = VFieldInfo::FO_MIN_EXTERNAL;
        unsigned int fixedSize = 0;
        bool hasVariableSizeField = false;
        unsigned int offsetsOffset = 0;
    };

    void requireFinalized() const
    {
        if (!d->finalized)
            throw VException(QStringLiteral("type not finalized: %1").arg(d->name));
    }

    void addField(const QString& name, unsigned int type, unsigned int size,
                  unsigned int properties = VFieldInfo::FP_NOTHING)
    {
        QStringList problems;
        if (d->fieldsByName.contains(name))
            problems << QStringLiteral("[%1] field already defined: %2.").arg(d->name, name);
        if (d->finalized)
            problems << QStringLiteral("Type already finalized: %1.").arg(d->name);
        if (!problems.isEmpty())
            throw VException(problems.join(QLatin1Char(' ')));

        const bool internal = VFieldInfo::isNameInternal(name);
        const unsigned int order =
            internal ? VFieldInfo::getInternalFieldInfo(name).getOrder() : d->nextExternalOrder;
        const VFieldInfo field(name, type, size, properties, order);
        const bool variable = type == VFieldInfo::FT_VARIABLE_SIZE;
        // A record larger than a signed 32-bit offset can address is refused
        // rather than left with a wrapped size.
        if (!variable && !d->hasVariableSizeField &&
            static_cast<unsigned long long>(d->fixedSize) + size >
                static_cast<unsigned long long>(std::numeric_limits<qint32>::max()))
            throw VException(QStringLiteral("[%1] field %2 makes the record larger than %3 bytes")
                                 .arg(d->name, name)
                                 .arg(std::numeric_limits<qint32>::max()));

        d->fieldsByName.insert(name, field);
        if (!internal)
            ++d->nextExternalOrder;

        QByteArray feed = name.toUtf8();
        for (unsigned int value : {type, size, properties, order}) {
            char bytes[4];
            qToBigEndian<quint32>(value, bytes);
            feed.append(bytes, 4);
        }
        d->digest.appendBlock(feed);

        if (variable) {
            d->hasVariableSizeField = true;
            d->fixedSize = 0;
        } else if (!d->hasVariableSizeField) {
            d->fixedSize += size;
        }
    }

    QSharedPointer<Data> d;
};

using VTypeInfo = VTypeInfo_t<VMD5>;
