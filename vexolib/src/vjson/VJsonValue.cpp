/*
 * Implements a JSON value as a handle on a reference-counted record, copied only when a shared one
 * is about to change. Reading methods go through checked(), which insists on a payload, and look
 * at the record in place. Changing methods test the kind first, then call COW(), and only then
 * touch the record, so other handles never see the change. Kind changes pass through init() for
 * new records and setType() for existing ones. Comparison and the diagnostic texts recurse through
 * arrays and objects.
 */
#include "VJsonValue.h"

#include "VJsonRecordPool.h"

#include "VAssert.h"
#include "VException.h"

#include <algorithm>
#include <vector>

// One record per value, so its size counts.
static_assert(sizeof(VJsonRefData) <= 112, "VJsonRefData grew");

// Every `new VJsonRefData` lands here. The pool picks its allocation path from the size, so
// operator delete must hand back the same number.
void* VJsonRefData::operator new(std::size_t size)
{
    return VJsonRecordPool::allocate(size);
}

// The destructor is virtual, so `size` is that of the object's real class, even when a derived
// record is deleted through a VJsonRefData pointer.
void VJsonRefData::operator delete(void* record, std::size_t size) noexcept
{
    VJsonRecordPool::release(record, size);
}

// Lists each field by hand: a field added to the class must be added here too, or clones silently
// get its default. Array elements are copied as handles, so nested values stay shared with the
// source. The comment list is a plain owned pointer and needs a list of its own, or both
// destructors would delete the same one.
VJsonRefData::VJsonRefData(const VJsonRefData& other)
    : _refCount(other._refCount)
    , _type(other._type)
    , _int(other._int)
    , _uint(other._uint)
    , _double(other._double)
    , _bool(other._bool)
    , _commentPos(other._commentPos)
    , _lineNo(other._lineNo)
    , _string(other._string)
    , _array(other._array)
    , _object(other._object)
    , _comments(other._comments ? new QStringList(*other._comments) : nullptr)
{
}

VJsonRefData::~VJsonRefData()
{
    delete _comments;
}

namespace {

bool isNumeric(VJsonType type)
{
    return type == VJSONTYPE_INT || type == VJSONTYPE_UINT || type == VJSONTYPE_DOUBLE;
}

// Call only after isNumeric() has accepted the type; any kind other than INT and UINT reads the
// double field.
double numericValue(const VJsonRefData& d)
{
    switch (d._type) {
    case VJSONTYPE_INT:
        return d._int;
    case VJSONTYPE_UINT:
        return d._uint;
    default:
        return d._double;
    }
}

// A negative count gives an empty text.
QString blanks(int count)
{
    return QString(std::max(count, 0), QLatin1Char(' '));
}

} // namespace

// ---- reference plumbing -------------------------------------------------

VJsonRefData* VJsonValue::cloneRefData(const VJsonRefData& source) const
{
    VJsonRefData* copy = new VJsonRefData(source);
    // The copy constructor took over the source's count, but the new record has exactly one
    // holder. With a count of 3 left in place it would never be deleted.
    copy->_refCount = 1;
    return copy;
}

// Virtual so that a derived class can supply its own record type. While a VJsonValue constructor
// runs init(), C++ still calls this version and not an override.
VJsonRefData* VJsonValue::createRefData() const
{
    return new VJsonRefData;
}

// The payload is null after a move or an unRef(); reading methods pass through here so that such a
// value fails the assertion before it is dereferenced.
const VJsonRefData* VJsonValue::checked() const
{
    V_ASSERT(data);
    return data;
}

// Adds a reference that no handle stands for, so the caller must see that it is given back, or the
// record is never deleted.
void VJsonValue::ref() const
{
    V_ASSERT(data);
    ++data->_refCount;
}

void VJsonValue::unRef()
{
    // A moved-from value has nothing to give back, which lets its destructor run normally.
    if (!data)
        return;
    if (data->_refCount <= 0)
        vAssertFailed(__FILE__, __LINE__, "(data->_refCount > 0)",
                      QStringLiteral("invalid ref data count: %1").arg(data->_refCount).toUtf8().constData(),
                      VDebug::STDERR);
    // Deleting the last reference also destroys the array and object held in the record, which
    // calls unRef() on each nested value in turn.
    if (--data->_refCount == 0)
        delete data;
    // The value is left without a payload; callers that go on using it must install a record next.
    data = nullptr;
}

void VJsonValue::setRefData(VJsonRefData* newData)
{
    if (newData == data)
        return;
    // Count the new record before releasing the old one. In `v = v[0]` the new record may be held
    // only by an element of the old one, and releasing first would delete both.
    if (newData)
        ++newData->_refCount;
    unRef();
    data = newData;
}

// Copies one level only: nested values remain shared and are separated when they are changed
// themselves. Pointers and references into the old record do not point into this value afterwards.
void VJsonValue::unShare()
{
    V_ASSERT(data);
    if (data->_refCount > 1) {
        // Clone before letting go, so that a failed allocation leaves the value as it was. The old
        // count was at least 2, so unRef() does not delete the record here.
        VJsonRefData* copy = cloneRefData(*data);
        unRef();
        data = copy;
    }
}

// Every change to the record of an existing value must come after this call.
void VJsonValue::COW()
{
    unShare();
}

void VJsonValue::allocExclusive()
{
    // Allocated first: if this throws, the value still has its old payload.
    VJsonRefData* fresh = createRefData();
    unRef();
    data = fresh;
}

// Gives this value a record of its own at once instead of sharing the one of `other`. Nested
// values are still shared. Cloning before unRef() keeps the source alive even when `other` is this
// value.
void VJsonValue::deepCopy(const VJsonValue& other)
{
    VJsonRefData* copy = cloneRefData(*other.checked());
    unRef();
    data = copy;
}

// Stored kinds are written straight into the fresh record. CSTRING, the sized integer kinds and
// invalid numbers go through setType(), which maps them or fails its assertion: INT64 becomes INT,
// for example.
void VJsonValue::init(VJsonType type)
{
    allocExclusive();
    if (type >= VJSONTYPE_EMPTY && type <= VJSONTYPE_OBJECT && type != VJSONTYPE_CSTRING)
        data->_type = type; // the record is fresh: no payload to drop
    else
        setType(type);
}

// Unlike item(), never creates or converts anything: a wrong kind or an absent element gives null.
// The pointer allows writing, hence the COW() before the address is taken; it holds until the
// array next changes.
VJsonValue* VJsonValue::find(unsigned int index)
{
    if (!isArray() || index >= static_cast<unsigned int>(data->_array.size()))
        return nullptr;
    COW();
    return &data->_array[index];
}

VJsonValue* VJsonValue::find(const QString& key)
{
    // Looking before COW() keeps a failed search from cloning a shared record.
    if (!isObject() || !data->_object.contains(key))
        return nullptr;
    COW();
    return &data->_object[key];
}

// ---- construction and assignment ----------------------------------------

VJsonValue::VJsonValue()
{
    init(VJSONTYPE_NULL);
}

VJsonValue::VJsonValue(VJsonType type)
{
    init(type);
}

VJsonValue::VJsonValue(int value)
{
    init(VJSONTYPE_INT);
    data->_int = value;
}

VJsonValue::VJsonValue(unsigned int value)
{
    init(VJSONTYPE_UINT);
    data->_uint = value;
}

VJsonValue::VJsonValue(bool value)
{
    init(VJSONTYPE_BOOL);
    data->_bool = value;
}

VJsonValue::VJsonValue(double value)
{
    init(VJSONTYPE_DOUBLE);
    data->_double = value;
}

VJsonValue::VJsonValue(const char* value)
{
    init(VJSONTYPE_STRING);
    data->_string = QString::fromUtf8(value);
}

VJsonValue::VJsonValue(const QString& value)
{
    init(VJSONTYPE_STRING);
    data->_string = value;
}

VJsonValue::VJsonValue(const VJsonValue& other)
{
    // `data` is still null here, so this only adds a reference to the other record.
    setRefData(other.data);
}

// Moves the reference without touching the count. Being noexcept, it lets standard containers move
// elements instead of copying them when they grow.
VJsonValue::VJsonValue(VJsonValue&& other) noexcept
    : data(other.data)
{
    other.data = nullptr;
}

VJsonValue& VJsonValue::operator=(VJsonValue&& other) noexcept
{
    if (this != &other) {
        // The former payload passes to `other` and is released when that is destroyed or assigned
        // to. In the assignments below `other` is a temporary, so this happens at the end of the
        // statement.
        std::swap(data, other.data);
    }
    return *this;
}

VJsonValue::~VJsonValue()
{
    unRef();
}

VJsonValue& VJsonValue::operator=(const VJsonValue& other)
{
    setRefData(other.data);
    return *this;
}

VJsonValue& VJsonValue::operator=(VJsonType type)
{
    // Replaces the whole record, so comments and line number go back to their defaults, as in the
    // other assignments from plain values. setType() keeps them.
    return *this = VJsonValue(type);
}

VJsonValue& VJsonValue::operator=(int value)
{
    return *this = VJsonValue(value);
}

VJsonValue& VJsonValue::operator=(unsigned int value)
{
    return *this = VJsonValue(value);
}

VJsonValue& VJsonValue::operator=(bool value)
{
    return *this = VJsonValue(value);
}

VJsonValue& VJsonValue::operator=(double value)
{
    return *this = VJsonValue(value);
}

VJsonValue& VJsonValue::operator=(const char* value)
{
    return *this = VJsonValue(value);
}

VJsonValue& VJsonValue::operator=(const QString& value)
{
    return *this = VJsonValue(value);
}

// ---- types ----------------------------------------------------------------

VJsonType VJsonValue::getType() const
{
    return checked()->_type;
}

bool VJsonValue::isNull() const
{
    return getType() == VJSONTYPE_NULL;
}

bool VJsonValue::isEmpty() const
{
    return getType() == VJSONTYPE_EMPTY;
}

bool VJsonValue::isInt() const
{
    const VJsonType t = getType();
    // Only INT is ever stored, so the test for INT64 does not widen the result.
    return t == VJSONTYPE_INT || t == VJSONTYPE_INT64;
}

bool VJsonValue::isUInt() const
{
    const VJsonType t = getType();
    return t == VJSONTYPE_UINT || t == VJSONTYPE_UINT64;
}

bool VJsonValue::isBool() const
{
    return getType() == VJSONTYPE_BOOL;
}

bool VJsonValue::isDouble() const
{
    return getType() == VJSONTYPE_DOUBLE;
}

bool VJsonValue::isString() const
{
    return getType() == VJSONTYPE_STRING;
}

bool VJsonValue::isCString() const
{
    return getType() == VJSONTYPE_CSTRING;
}

bool VJsonValue::isArray() const
{
    return getType() == VJSONTYPE_ARRAY;
}

bool VJsonValue::isObject() const
{
    return getType() == VJSONTYPE_OBJECT;
}

// Comments, comment position and line number survive a change of kind. Setting the kind the value
// already has leaves its content alone: setType(VJSONTYPE_ARRAY) does not empty an array.
void VJsonValue::setType(VJsonType type)
{
    if (type == VJSONTYPE_INT32 || type == VJSONTYPE_INT64)
        type = VJSONTYPE_INT;
    else if (type == VJSONTYPE_UINT32 || type == VJSONTYPE_UINT64)
        type = VJSONTYPE_UINT;
    else if (type == VJSONTYPE_CSTRING)
        type = VJSONTYPE_STRING;
    // Checked after the mapping above, so 10 to 13 have already become INT or UINT and a number
    // such as 14 fails.
    V_ASSERT((type >= VJSONTYPE_EMPTY) && (type <= VJSONTYPE_OBJECT));
    if (checked()->_type == type)
        return;
    // Must come before the clearing, or every copy sharing the record would lose its content.
    COW();
    data->_string.clear();
    data->_array.clear();
    data->_object.clear();
    data->_type = type;
}

void VJsonValue::clear()
{
    setType(VJSONTYPE_EMPTY);
}

// ---- conversions ----------------------------------------------------------

int VJsonValue::asInt() const
{
    const VJsonRefData* d = checked();
    switch (d->_type) {
    case VJSONTYPE_INT:
        return d->_int;
    case VJSONTYPE_BOOL:
        return d->_bool ? 1 : 0;
    case VJSONTYPE_UINT:
        throw VException("VJsonValue::asInt() - value type is unsigned", __FILE__, __LINE__);
    default:
        throw VException("VJsonValue::asInt() - the value is not compatible with INT", __FILE__, __LINE__);
    }
}

unsigned int VJsonValue::asUInt() const
{
    const VJsonRefData* d = checked();
    switch (d->_type) {
    case VJSONTYPE_UINT:
        return d->_uint;
    case VJSONTYPE_INT:
        // A negative number wraps around: with 32-bit integers, -1 gives 4294967295.
        return static_cast<unsigned int>(d->_int);
    case VJSONTYPE_BOOL:
        return d->_bool ? 1u : 0u;
    default:
        throw VException("VJsonValue::AsUInt() - the value is not compatible with UInt", __FILE__, __LINE__);
    }
}

bool VJsonValue::asBool() const
{
    const VJsonRefData* d = checked();
    if (d->_type != VJSONTYPE_BOOL)
        throw VException("VJsonValue::asBool() - the value is not compatible with BOOL", __FILE__, __LINE__);
    return d->_bool;
}

double VJsonValue::asDouble() const
{
    const VJsonRefData* d = checked();
    // BOOL is refused here, although asInt() and asUInt() turn it into 0 or 1.
    if (!isNumeric(d->_type))
        throw VException("VJsonValue::asDouble() - the value is not compatible with DOUBLE", __FILE__, __LINE__);
    return numericValue(*d);
}

QString VJsonValue::asString() const
{
    const VJsonRefData* d = checked();
    switch (d->_type) {
    case VJSONTYPE_EMPTY:
        return QStringLiteral("<empty>");
    case VJSONTYPE_NULL:
        return QStringLiteral("null");
    case VJSONTYPE_INT:
        return QString::number(d->_int);
    case VJSONTYPE_UINT:
        return QString::number(d->_uint);
    case VJSONTYPE_DOUBLE:
        // Meant for display, since digits can be lost: 1234567.0 becomes "1.23457e+06".
        return QString::number(d->_double, 'g', 6);
    case VJSONTYPE_STRING:
        return d->_string;
    case VJSONTYPE_CSTRING: // never stored: C strings become STRING
        return QString();
    case VJSONTYPE_BOOL:
        return d->_bool ? QStringLiteral("true") : QStringLiteral("false");
    default:
        throw VException("VJsonValue::asString() - the value is not compatible with STRING", __FILE__, __LINE__);
    }
}

VJsonObject* VJsonValue::asMap()
{
    if (!isObject())
        return nullptr;
    // The caller may write through the pointer, so the record must be exclusive before its address
    // is given out. The const form skips this and may point into a shared record.
    COW();
    return &data->_object;
}

const VJsonObject* VJsonValue::asMap() const
{
    return isObject() ? &data->_object : nullptr;
}

VJsonArray* VJsonValue::asArray()
{
    if (!isArray())
        return nullptr;
    COW();
    return &data->_array;
}

const VJsonArray* VJsonValue::asArray() const
{
    return isArray() ? &data->_array : nullptr;
}

// ---- containers -------------------------------------------------------------

int VJsonValue::size() const
{
    const VJsonRefData* d = checked();
    if (d->_type == VJSONTYPE_ARRAY)
        return d->_array.size();
    if (d->_type == VJSONTYPE_OBJECT)
        return d->_object.size();
    return -1;
}

bool VJsonValue::hasMember(unsigned int index) const
{
    // isArray() runs first and also checks the payload, so `data` can be used directly after it.
    return isArray() && index < static_cast<unsigned int>(data->_array.size());
}

bool VJsonValue::hasMember(const QString& key) const
{
    return isObject() && data->_object.contains(key);
}

QStringList VJsonValue::getMemberNames() const
{
    if (!isObject())
        return QStringList();
    QStringList names = data->_object.keys();
    // The keys arrive in table order, which depends on how the members were added; sorting makes
    // the result the same for equal sets of members.
    std::sort(names.begin(), names.end());
    return names;
}

VJsonValue& VJsonValue::append(const VJsonValue& value)
{
    // Any other kind loses its string or object content here; an existing array is kept and
    // extended.
    if (!isArray())
        setType(VJSONTYPE_ARRAY);
    COW();
    data->_array.append(value);
    // The reference points into the array, so it is valid only until the array next changes.
    return data->_array.last();
}

bool VJsonValue::cat(const QString& text)
{
    if (!isString())
        return false;
    COW();
    data->_string += text;
    return true;
}

bool VJsonValue::cat(const char* text)
{
    return cat(QString::fromUtf8(text));
}

bool VJsonValue::remove(int index)
{
    if (!isArray() || index < 0 || index >= data->_array.size())
        return false;
    COW();
    data->_array.remove(index);
    return true;
}

bool VJsonValue::remove(const QString& key)
{
    // Tested before COW(), so that removing a missing key leaves a shared record shared.
    if (!hasMember(key))
        return false;
    COW();
    return data->_object.remove(key) > 0;
}

VJsonValue& VJsonValue::item(unsigned int index)
{
    if (!isArray())
        setType(VJSONTYPE_ARRAY);
    COW();
    if (index >= static_cast<unsigned int>(data->_array.size()))
        data->_array.resize(static_cast<qsizetype>(index) + 1);
    return data->_array[index];
}

VJsonValue& VJsonValue::item(const QString& key)
{
    if (!isObject())
        setType(VJSONTYPE_OBJECT);
    COW();
    // Search and insert are done separately because the table's own operator[] would add the
    // member as NULL, not as EMPTY. Callers can thus tell a member never set from a JSON null.
    auto it = data->_object.find(key);
    if (it == data->_object.end())
        it = data->_object.insert(key, VJsonValue(VJSONTYPE_EMPTY));
    return it.value();
}

VJsonValue VJsonValue::itemAt(unsigned int index) const
{
    if (!hasMember(index))
        return VJsonValue(VJSONTYPE_EMPTY);
    // The result shares the element's record; changing it makes a copy and leaves this array
    // alone.
    return data->_array.at(index);
}

VJsonValue VJsonValue::itemAt(const QString& key) const
{
    return get(key, VJsonValue(VJSONTYPE_EMPTY));
}

VJsonValue VJsonValue::get(const QString& key, const VJsonValue& defaultValue) const
{
    if (!isObject())
        return defaultValue;
    const auto it = data->_object.constFind(key);
    // A member that exists with the value NULL is returned as it is; the default stands in only
    // for a missing key or a value that is no object.
    return it == data->_object.constEnd() ? defaultValue : it.value();
}

// ---- comments ---------------------------------------------------------------

int VJsonValue::addComment(const QString& comment, int position)
{
    // The checks run before COW(), so a refused comment neither changes the value nor clones its
    // record.
    if (comment.size() < 2 || comment.at(0) != QLatin1Char('/'))
        return -1;
    QString text = comment;
    if (comment.at(1) == QLatin1Char('/')) {
        if (!text.endsWith(QLatin1Char('\n')))
            text += QLatin1Char('\n');
    } else if (comment.at(1) == QLatin1Char('*')) {
        // Trailing white space is skipped for the test of the ending only; the stored text keeps
        // it.
        qsizetype end = text.size();
        while (end > 0 && (text.at(end - 1) == QLatin1Char(' ') || text.at(end - 1) == QLatin1Char('\t') ||
                           text.at(end - 1) == QLatin1Char('\n') || text.at(end - 1) == QLatin1Char('\r')))
            --end;
        if (end < 4 || text.at(end - 2) != QLatin1Char('*') || text.at(end - 1) != QLatin1Char('/'))
            return -1;
    } else {
        return -1;
    }
    COW();
    // Created on first use, so that values without comments pay only for a pointer.
    if (!data->_comments)
        data->_comments = new QStringList;
    data->_comments->append(text);
    if (position != 0)
        data->_commentPos = position;
    return data->_comments->size();
}

int VJsonValue::addComment(const QStringList& comments, int position)
{
    // Stays -1 for an empty list. Otherwise the result is the value's total: two texts added to a
    // value with one comment give 3.
    int count = -1;
    for (const QString& c : comments) {
        const int r = addComment(c, position);
        // Stops at the first refused text; those stored before it stay.
        if (r < 0)
            return -1;
        count = r;
    }
    return count;
}

QString VJsonValue::getComment(int index) const
{
    const VJsonRefData* d = checked();
    // Joined without a separator: line comments were given their newline by addComment(), so the
    // next one starts on its own line.
    if (index == -1)
        return d->_comments ? d->_comments->join(QString()) : QString();
    if (!d->_comments || index < 0 || index >= d->_comments->size())
        return QString();
    return d->_comments->at(index);
}

int VJsonValue::getCommentCount() const
{
    const VJsonRefData* d = checked();
    return d->_comments ? d->_comments->size() : 0;
}

// Without comments this still answers a position, by default VJSON_COMMENT_BEFORE.
int VJsonValue::getCommentPos() const
{
    return checked()->_commentPos;
}

QStringList VJsonValue::getCommentArray() const
{
    const VJsonRefData* d = checked();
    return d->_comments ? *d->_comments : QStringList();
}

void VJsonValue::clearComments()
{
    if (!checked()->_comments)
        return;
    // A shared record is cloned with a list of its own, so the delete below does not reach the
    // list of another copy. The comment position is kept.
    COW();
    delete data->_comments;
    data->_comments = nullptr;
}

int VJsonValue::getLineNo() const
{
    return checked()->_lineNo;
}

void VJsonValue::setLineNo(int line)
{
    // Setting the same number again must not cost a shared record its sharing.
    if (checked()->_lineNo == line)
        return;
    COW();
    data->_lineNo = line;
}

// ---- comparison -------------------------------------------------------------

bool VJsonValue::isSameAs(const VJsonValue& other) const
{
    const VJsonRefData* a = checked();
    const VJsonRefData* b = other.checked();
    // Unmodified copies share a record, so whole documents can be found equal without visiting
    // their elements.
    if (a == b)
        return true;
    if (a->_type != b->_type) {
        // INT 2 equals DOUBLE 2.0, while INT -1 and UINT 4294967295 differ, since both become
        // doubles before the comparison.
        if (isNumeric(a->_type) && isNumeric(b->_type))
            return numericValue(*a) == numericValue(*b);
        return false;
    }
    switch (a->_type) {
    case VJSONTYPE_EMPTY:
    case VJSONTYPE_NULL:
        return true;
    case VJSONTYPE_INT:
        return a->_int == b->_int;
    case VJSONTYPE_UINT:
        return a->_uint == b->_uint;
    case VJSONTYPE_DOUBLE:
        return a->_double == b->_double;
    case VJSONTYPE_STRING:
        return a->_string == b->_string;
    case VJSONTYPE_CSTRING:
        return asString() == other.asString();
    case VJSONTYPE_BOOL:
        return a->_bool == b->_bool;
    case VJSONTYPE_ARRAY: {
        const qsizetype n = a->_array.size();
        if (n != b->_array.size())
            return false;
        // Fast path: equal in order. Otherwise pair every element with a
        // distinct equal element of the other array (first fit).
        qsizetype i = 0;
        // On leaving the loop, i is the length of the common start: 1 for [1,2,3] and [1,3,2].
        while (i < n && a->_array.at(i).isSameAs(b->_array.at(i)))
            ++i;
        if (i == n)
            return true;
        std::vector<bool> used(static_cast<size_t>(n), false);
        // The elements of the common start are already paired with each other and must not be
        // matched again.
        for (qsizetype k = 0; k < i; ++k)
            used[k] = true;
        for (; i < n; ++i) {
            bool paired = false;
            for (qsizetype j = 0; j < n && !paired; ++j) {
                // `used` makes repeated elements count: for [1,1,2] and [1,2,2] the second 1 finds
                // only the used one and the arrays differ. For [1,2,3] and [1,3,2], 2 pairs with
                // position 2 and 3 with position 1. The work can grow with the square of the
                // length.
                if (!used[j] && a->_array.at(i).isSameAs(b->_array.at(j))) {
                    used[j] = true;
                    paired = true;
                }
            }
            if (!paired)
                return false;
        }
        return true;
    }
    case VJSONTYPE_OBJECT: {
        if (a->_object.size() != b->_object.size())
            return false;
        // Keys are unique and the sizes are equal, so finding each key of one object in the other
        // proves that both have the same keys.
        for (auto it = a->_object.constBegin(); it != a->_object.constEnd(); ++it) {
            const auto found = b->_object.constFind(it.key());
            if (found == b->_object.constEnd() || !it.value().isSameAs(found.value()))
                return false;
        }
        return true;
    }
    default:
        return false;
    }
}

// ---- diagnostics --------------------------------------------------------------

QString VJsonValue::typeToString(VJsonType type)
{
    switch (type) {
    case VJSONTYPE_EMPTY:
        return QStringLiteral("VJSONTYPE_EMPTY");
    case VJSONTYPE_NULL:
        return QStringLiteral("VJSONTYPE_NULL");
    case VJSONTYPE_INT:
        return QStringLiteral("VJSONTYPE_INT");
    case VJSONTYPE_UINT:
        return QStringLiteral("VJSONTYPE_UINT");
    case VJSONTYPE_DOUBLE:
        return QStringLiteral("VJSONTYPE_DOUBLE");
    case VJSONTYPE_STRING:
        return QStringLiteral("VJSONTYPE_STRING");
    case VJSONTYPE_CSTRING:
        return QStringLiteral("VJSONTYPE_CSTRING");
    case VJSONTYPE_BOOL:
        return QStringLiteral("VJSONTYPE_BOOL");
    case VJSONTYPE_ARRAY:
        return QStringLiteral("VJSONTYPE_ARRAY");
    case VJSONTYPE_OBJECT:
        return QStringLiteral("VJSONTYPE_OBJECT");
    case VJSONTYPE_INT32:
        return QStringLiteral("VJSONTYPE_INT32");
    case VJSONTYPE_INT64:
        return QStringLiteral("VJSONTYPE_INT64");
    case VJSONTYPE_UINT32:
        return QStringLiteral("VJSONTYPE_UINT32");
    case VJSONTYPE_UINT64:
        return QStringLiteral("VJSONTYPE_UINT64");
    }
    // Reached only for a number outside the enumeration. With no default label above, compilers
    // can warn when a new kind is not handled.
    return QString();
}

QString VJsonValue::getInfo() const
{
    const VJsonRefData* d = checked();
    QString text = QStringLiteral("Type: ") + typeToString(d->_type);
    // asString() throws for arrays and objects, so these report their size instead.
    if (d->_type == VJSONTYPE_ARRAY || d->_type == VJSONTYPE_OBJECT)
        text += QStringLiteral(", size: %1\n").arg(size());
    else
        text += QStringLiteral(", value: %1\n").arg(asString());
    return text;
}

// Each level adds its own line from getInfo(), then its content. From indent 0, array elements
// stand at 3, object keys at 3 and their values at 6.
QString VJsonValue::toString(int indent) const
{
    const VJsonRefData* d = checked();
    QString text = blanks(indent) + getInfo();
    if (d->_type == VJSONTYPE_ARRAY) {
        for (const VJsonValue& element : d->_array)
            text += element.toString(indent + 3);
    } else if (d->_type == VJSONTYPE_OBJECT) {
        // Sorted names keep the text independent of the order in which members were added.
        for (const QString& key : getMemberNames())
            text += blanks(indent + 3) + key + QStringLiteral(" :\n") + d->_object.value(key).toString(indent + 6);
    }
    return text;
}

QString VJsonValue::dump(bool withComments, int indent) const
{
    const VJsonRefData* d = checked();
    // Size is -1 for anything but arrays and objects, as size() answers.
    QString text = blanks(indent) + QStringLiteral("Object: Type=%1 Size=%2 comments=%3\n")
                                        .arg(typeToString(d->_type))
                                        .arg(size())
                                        .arg(getCommentCount());
    if (withComments) {
        // Line comments already end in a newline; block comments usually do not and get one here.
        for (const QString& c : getCommentArray())
            text += blanks(indent + 3) + c + (c.endsWith(QLatin1Char('\n')) ? QString() : QStringLiteral("\n"));
    }
    if (d->_type == VJSONTYPE_ARRAY) {
        for (const VJsonValue& element : d->_array)
            text += element.dump(withComments, indent + 3);
    } else if (d->_type == VJSONTYPE_OBJECT) {
        for (const QString& key : getMemberNames())
            text += blanks(indent + 3) + key + QStringLiteral(" :\n") +
                    d->_object.value(key).dump(withComments, indent + 6);
    } else {
        // Arrays and objects took the branches above, so asString() is not called on a kind it
        // throws for.
        text += blanks(indent + 3) + QStringLiteral("Value: ") + asString() + QLatin1Char('\n');
    }
    return text;
}
