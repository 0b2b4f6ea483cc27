/*
 * Builds, checks, compares and prints field descriptions. The public constructor fills the data
 * through the private one and then has check() hold it against process-wide tables of atomic sizes
 * and internal fields. The comparisons, text forms and static lookups draw on the same tables,
 * which stay constant once built. Field data is shared between copies until one of them is
 * changed.
 */
#include "VFieldInfo.h"

#include "VException.h"

#include <QHash>
#include <QStringList>

// The process-wide tables, built once on first use (a function-local static
// is initialised under the compiler's lock).
struct VFieldTables
{
    QHash<unsigned int, unsigned int> ATOMIC_FIELD_TYPES_HASH;
    QHash<unsigned int, QString> FIELD_TYPE_TO_STRING_HASH;
    QHash<unsigned int, QString> FIELD_PROPERTIES_TO_STRING_HASH;
    QHash<QString, VFieldInfo> INTERNAL_FIELD_TYPES_HASH;

    VFieldTables()
    {
        ATOMIC_FIELD_TYPES_HASH = {{VFieldInfo::FT_8, VFieldInfo::FS_8},
                                   {VFieldInfo::FT_16, VFieldInfo::FS_16},
                                   {VFieldInfo::FT_32, VFieldInfo::FS_32},
                                   {VFieldInfo::FT_64, VFieldInfo::FS_64}};
        FIELD_TYPE_TO_STRING_HASH = {
            {VFieldInfo::FT_8, QLatin1String(VFieldInfo::FTN_8)},
            {VFieldInfo::FT_16, QLatin1String(VFieldInfo::FTN_16)},
            {VFieldInfo::FT_32, QLatin1String(VFieldInfo::FTN_32)},
            {VFieldInfo::FT_64, QLatin1String(VFieldInfo::FTN_64)},
            {VFieldInfo::FT_FIXED_SIZE, QLatin1String(VFieldInfo::FTN_FIXED_SIZE)},
            {VFieldInfo::FT_VARIABLE_SIZE, QLatin1String(VFieldInfo::FTN_VARIABLE_SIZE)}};
        FIELD_PROPERTIES_TO_STRING_HASH = {{VFieldInfo::FP_NOTHING, QStringLiteral("FP_NOTHING")},
                                           {VFieldInfo::FP_INTERNAL, QStringLiteral("FP_INTERNAL")}};
        // The last argument selects the unchecked constructor. The checking one would call get()
        // while the static object there is still being initialised by this very constructor.
        // "Offsets" is registered with FS_ANY_SIZE, as its size is not settled here.
        const VFieldInfo internal[] = {
            VFieldInfo(QLatin1String(VFieldInfo::FN_CONTENT_DIGEST), VFieldInfo::FT_32, VFieldInfo::FS_32,
                       VFieldInfo::FP_INTERNAL, VFieldInfo::FO_CONTENT_DIGEST, true),
            VFieldInfo(QLatin1String(VFieldInfo::FN_TYPE_DIGEST), VFieldInfo::FT_FIXED_SIZE, 32,
                       VFieldInfo::FP_INTERNAL, VFieldInfo::FO_TYPE_DIGEST, true),
            VFieldInfo(QLatin1String(VFieldInfo::FN_OFFSETS), VFieldInfo::FT_FIXED_SIZE, VFieldInfo::FS_ANY_SIZE,
                       VFieldInfo::FP_INTERNAL, VFieldInfo::FO_OFFSETS, true)};
        for (const VFieldInfo& field : internal)
            INTERNAL_FIELD_TYPES_HASH.insert(field.getName(), field);
    }

    static const VFieldTables& get()
    {
        static const VFieldTables tables;
        return tables;
    }
};

VFieldInfo::VFieldInfo(const QString& name, const unsigned int& type, const unsigned int& size,
                       const unsigned int& properties, const unsigned int& order)
    : VFieldInfo(name, type, size, properties, order, true)
{
    // Must come after the delegation, since check() reads the filled data. If it throws, the
    // object already counts as constructed, so its destructor runs and the data is released.
    check();
}

// The unnamed bool is never read; it only tells this overload from the public constructor.
VFieldInfo::VFieldInfo(const QString& name, unsigned int type, unsigned int size, unsigned int properties,
                       unsigned int order, bool)
    : d(new VFieldInfoData)
{
    d->type = type;
    d->size = size;
    d->name = name;
    d->properties = properties;
    d->order = order;
}

VFieldInfo::~VFieldInfo() = default;

// Works from the general to the particular: first the kind, then a registered name, then the rules
// for all other names. It returns normally only if the field is allowed.
void VFieldInfo::check() const
{
    const VFieldTables& tables = VFieldTables::get();
    if (isAtomicType()) {
        const unsigned int required = tables.ATOMIC_FIELD_TYPES_HASH.value(d->type);
        // An FT_32 field of size 8, for example, is refused with the message that the size should
        // be 4.
        if (d->size != required)
            throw VException(QStringLiteral("Can't declare an atomic field [%1]: the size should be %2")
                                 .arg(d->name)
                                 .arg(required));
    } else if (!isRawType()) {
        throw VException(
            QStringLiteral("Can't declare an internal field [%1]: the type is not known or not reserved for internal")
                .arg(d->name));
    }

    const auto internal = tables.INTERNAL_FIELD_TYPES_HASH.constFind(d->name);
    if (internal != tables.INTERNAL_FIELD_TYPES_HASH.constEnd()) {
        // The registered entries carry FP_INTERNAL, so a field that uses one of their names
        // without this bit fails here too.
        if (!matches(*internal))
            throw VException(
                QStringLiteral("The internal field parameters are not as expected(is [%1], expected [%2])")
                    .arg(toString(), internal->toString()));
        // Leaves early because the orders 0 to 2 of internal fields would fail the range test
        // below.
        return;
    }
    // From here on the name is known not to be registered, so the internal bit cannot be right.
    if (is(FP_INTERNAL))
        throw VException(
            QStringLiteral("The field is marked as internal, but its name is not registered: %1.").arg(d->name));
    // Order 2 is refused and 3 is the first one accepted. The value is unsigned, so no lower bound
    // has to be tested.
    if (d->order <= FO_MAX_INTERNAL)
        throw VException(QStringLiteral("The external field's order (%1) is in interval of internal orders [%2, %3]")
                             .arg(d->order)
                             .arg(FO_MIN_INTERNAL)
                             .arg(FO_MAX_INTERNAL));
}

bool VFieldInfo::isAtomicType() const
{
    // Kinds outside both this range and the raw one, such as 0 or 5, are what check() rejects as
    // unknown.
    return d->type >= FT_MIN_ATOMIC_TYPE && d->type <= FT_MAX_ATOMIC_TYPE;
}

bool VFieldInfo::isRawType() const
{
    return d->type >= FT_MIN_RAW_TYPE && d->type <= FT_MAX_RAW_TYPE;
}

// Compares by value. Two fields built separately from the same arguments are identical here,
// though operator== calls them different because they do not share data.
bool VFieldInfo::isIdenticalTo(const VFieldInfo& other) const
{
    return d->name == other.d->name && d->type == other.d->type && d->size == other.d->size &&
           d->properties == other.d->properties && d->order == other.d->order;
}

// Not symmetric: `other` acts as the pattern, and its kind and property bits decide what is
// compared.
bool VFieldInfo::matches(const VFieldInfo& other) const
{
    if (d->name != other.d->name || d->type != other.d->type)
        return false;
    // A raw pattern leaves the size open, so an "Offsets" field of 12 bytes matches the registered
    // one of size 0.
    if (!other.isRawType() && d->size != other.d->size)
        return false;
    // One common bit is enough. A pattern without property bits gives false, because no bit of an
    // empty mask can be set.
    if (!is(other.d->properties))
        return false;
    // Fields with other names may match although they stand at different positions.
    if (isNameInternal(d->name) && d->order != other.d->order)
        return false;
    return true;
}

QString VFieldInfo::getTypeAsString() const
{
    const auto& names = VFieldTables::get().FIELD_TYPE_TO_STRING_HASH;
    const auto it = names.constFind(d->type);
    // An unknown kind yields a marker text instead of an exception, so toString() still works for
    // it.
    if (it == names.constEnd())
        return QStringLiteral("[THE TYPE %1 DOES NOT EXIST!]").arg(d->type);
    return *it;
}

QString VFieldInfo::getPropertiesAsString() const
{
    // Bits in ascending order, so the text does not depend on hash order.
    QStringList names;
    // The test for 0 ends the loop if the shift pushes the bit out of the integer; 0 would
    // otherwise stay below the maximum for good. With a maximum of 1 there is a single pass.
    for (unsigned int bit = 1; bit != 0 && bit <= FP_MAX_PROPERTY; bit <<= 1) {
        if (d->properties & bit)
            names << VFieldTables::get().FIELD_PROPERTIES_TO_STRING_HASH.value(bit);
    }
    // Also reached when only bits above the maximum are set: properties of 2 print as FP_NOTHING.
    if (names.isEmpty())
        return VFieldTables::get().FIELD_PROPERTIES_TO_STRING_HASH.value(FP_NOTHING);
    return names.join(QStringLiteral(", "));
}

QString VFieldInfo::toString() const
{
    return QStringLiteral("Field: Name %1, Type %2, Size %3, Properties %4, Order %5")
        .arg(d->name, getTypeAsString())
        .arg(d->size)
        .arg(getPropertiesAsString())
        .arg(d->order);
}

bool VFieldInfo::isNameInternal(const QString& name)
{
    return VFieldTables::get().INTERNAL_FIELD_TYPES_HASH.contains(name);
}

VFieldInfo VFieldInfo::getInternalFieldInfo(const QString& name)
{
    const auto& internal = VFieldTables::get().INTERNAL_FIELD_TYPES_HASH;
    const auto it = internal.constFind(name);
    if (it == internal.constEnd())
        throw VException(QStringLiteral("not an internal field: %1").arg(name));
    // The copy shares its data with the table entry, but a setter called on it detaches first, so
    // callers cannot alter the table.
    return *it;
}

unsigned int VFieldInfo::typeFromString(const QString& typeName)
{
    const auto& names = VFieldTables::get().FIELD_TYPE_TO_STRING_HASH;
    // Searches by value, which is enough for six names. They are distinct, so the hash order
    // cannot affect the result; "FT_32" gives 3, and "ft_32" gives 0 because case counts.
    for (auto it = names.constBegin(); it != names.constEnd(); ++it) {
        if (it.value() == typeName)
            return it.key();
    }
    return 0;
}
