#pragma once

#include "VexoLibExport.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <utility>
#include <vector>

// Kinds of JSON values. INT32 to UINT64 are accepted by setType() and the
// type tests but never stored: they become INT or UINT.
enum VJsonType {
    VJSONTYPE_EMPTY = 0, // not a JSON value: a member or element never set
    VJSONTYPE_NULL = 1,
    VJSONTYPE_INT = 2,
    VJSONTYPE_UINT = 3,
    VJSONTYPE_DOUBLE = 4,
    VJSONTYPE_STRING = 5,
    VJSONTYPE_CSTRING = 6, // stored as STRING
    VJSONTYPE_BOOL = 7,
    VJSONTYPE_ARRAY = 8,
    VJSONTYPE_OBJECT = 9,
    VJSONTYPE_INT32 = 10,
    VJSONTYPE_INT64 = 11,
    VJSONTYPE_UINT32 = 12,
    VJSONTYPE_UINT64 = 13
};

// Where a comment stands relative to its value.
enum VJsonCommentPos {
    VJSON_COMMENT_BEFORE = 1,
    VJSON_COMMENT_AFTER = 2,
    VJSON_COMMENT_SAME_LINE = 3
};

class VJsonValue;
class VJsonObject;
using VJsonArray = QVector<VJsonValue>;

class VJsonRefData;

// A JSON value with copy-on-write sharing: copies share one VJsonRefData
// until one of them is modified, and a change never shows through another
// copy. Arrays and objects hold their elements as VJsonValue copies.
//
// Not thread-safe: the reference count is a plain integer, so a value and
// its copies belong to one thread at a time.
//
// Conversions (asInt, asUInt, asBool, asDouble, asString) throw VException
// when the value's kind does not convert; using a value whose payload was
// taken away, an unknown type or a broken reference count ends the process
// through the assertion report.
class VEXOLIB_EXPORT VJsonValue
{
public:
    VJsonValue(); // NULL
    VJsonValue(VJsonType type);
    VJsonValue(int value);
    VJsonValue(unsigned int value);
    VJsonValue(bool value);
    VJsonValue(double value);
    VJsonValue(const char* value); // UTF-8; stored as STRING
    VJsonValue(const QString& value);
    VJsonValue(const VJsonValue& other);
    // Takes the payload of `other`, which may then only be destroyed or
    // assigned to.
    VJsonValue(VJsonValue&& other) noexcept;
    virtual ~VJsonValue();

    VJsonValue& operator=(const VJsonValue& other);
    VJsonValue& operator=(VJsonValue&& other) noexcept;
    VJsonValue& operator=(VJsonType type);
    VJsonValue& operator=(int value);
    VJsonValue& operator=(unsigned int value);
    VJsonValue& operator=(bool value);
    VJsonValue& operator=(double value);
    VJsonValue& operator=(const char* value);
    VJsonValue& operator=(const QString& value);

    VJsonValue& operator[](unsigned int index) { return item(index); }
    VJsonValue& operator[](const QString& key) { return item(key); }

    VJsonType getType() const;
    bool isNull() const;
    bool isEmpty() const;
    bool isInt() const;
    bool isUInt() const;
    bool isBool() const;
    bool isDouble() const;
    bool isString() const;
    bool isCString() const;
    bool isArray() const;
    bool isObject() const;
    // A different type drops the old string, array or object payload.
    void setType(VJsonType type);
    // Makes the value EMPTY.
    void clear();

    int asInt() const;
    unsigned int asUInt() const;
    bool asBool() const;
    double asDouble() const;
    // Scalars as text; doubles with 6 significant digits. Throws for
    // arrays and objects.
    QString asString() const;
    // The payload container, or null for other kinds. The non-const forms
    // make the payload exclusive first; the pointer is valid until the
    // value is next modified or destroyed.
    VJsonObject* asMap();
    const VJsonObject* asMap() const;
    VJsonArray* asArray();
    const VJsonArray* asArray() const;

    // Element or member count; -1 for other kinds.
    int size() const;
    bool hasMember(unsigned int index) const;
    bool hasMember(const QString& key) const;
    // Member names in ascending order; empty for other kinds.
    QStringList getMemberNames() const;
    // Appends to an array (other kinds become an empty array first) and
    // answers the stored element.
    VJsonValue& append(const VJsonValue& value);
    VJsonValue& append(int value) { return append(VJsonValue(value)); }
    VJsonValue& append(unsigned int value) { return append(VJsonValue(value)); }
    VJsonValue& append(bool value) { return append(VJsonValue(value)); }
    VJsonValue& append(double value) { return append(VJsonValue(value)); }
    VJsonValue& append(const char* value) { return append(VJsonValue(value)); }
    VJsonValue& append(const QString& value) { return append(VJsonValue(value)); }
    // Appends text to a STRING; false for other kinds.
    bool cat(const QString& text);
    bool cat(const char* text);
    // Removes an array element; false when there is none at `index`.
    bool remove(int index);
    // Removes an object member; true when there was one.
    bool remove(const QString& key);
    // The element at `index`; makes the value an array and extends it with
    // NULL values when needed.
    VJsonValue& item(unsigned int index);
    // The member `key`; makes the value an object and adds an EMPTY member
    // when needed.
    VJsonValue& item(const QString& key);
    // Copies that never change this value; EMPTY when absent.
    VJsonValue itemAt(unsigned int index) const;
    VJsonValue itemAt(const QString& key) const;
    VJsonValue get(const QString& key, const VJsonValue& defaultValue) const;

    // Stores a comment: at least two characters, starting with "//" or
    // "/*"; a "/*" comment must end with "*/". Answers the new comment
    // count, or -1 when refused. A non-zero `position` (VJsonCommentPos)
    // replaces the value's comment position.
    int addComment(const QString& comment, int position = 0);
    int addComment(const QStringList& comments, int position = 0);
    // The comment at `index`, or all of them joined when `index` is -1.
    QString getComment(int index) const;
    int getCommentCount() const;
    int getCommentPos() const;
    QStringList getCommentArray() const;
    void clearComments();

    int getLineNo() const;
    void setLineNo(int line);

    // Equal content; numbers of different kinds compare as doubles, array
    // elements match in any order.
    bool isSameAs(const VJsonValue& other) const;

    // Diagnostic texts, indented by `indent` blanks.
    QString toString(int indent = 0) const;
    QString dump(bool withComments = false, int indent = 0) const;
    QString getInfo() const;
    static QString typeToString(VJsonType type);

protected:
    virtual VJsonRefData* cloneRefData(const VJsonRefData& data) const;
    virtual VJsonRefData* createRefData() const;

    void ref() const;
    void unRef();
    void unShare();
    void deepCopy(const VJsonValue& other);
    void COW();
    void allocExclusive();
    void init(VJsonType type);
    void setRefData(VJsonRefData* data);
    VJsonRefData* getRefData() const { return data; }
    VJsonValue* find(unsigned int index);
    VJsonValue* find(const QString& key);

private:
    friend class VJsonWriter; // reads the payload directly, for speed
    friend class VJsonReader; // fills new values directly, for speed

    const VJsonRefData* checked() const;

    VJsonRefData* data = nullptr;
};

// The members of an object: a table from key to value with the interface
// of a hash. Members are kept in one array in the order they were first
// added, which is no order callers may rely on; tables of more than a few
// members also keep a hash index over that array. A table knows whether
// its keys happen to be in ascending order, which spares the writer a sort
// for most documents. An empty table allocates nothing.
class VEXOLIB_EXPORT VJsonObject
{
public:
    struct Entry
    {
        QString key;
        VJsonValue value;
    };

    template <typename E, typename V>
    class Iterator
    {
    public:
        Iterator() = default;
        explicit Iterator(E* entry)
            : _entry(entry)
        {
        }
        // A const_iterator from an iterator.
        template <typename E2, typename V2>
        Iterator(const Iterator<E2, V2>& other)
            : _entry(other.entry())
        {
        }
        const QString& key() const { return _entry->key; }
        V& value() const { return _entry->value; }
        V& operator*() const { return _entry->value; }
        V* operator->() const { return &_entry->value; }
        Iterator& operator++()
        {
            ++_entry;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator old = *this;
            ++_entry;
            return old;
        }
        template <typename E2, typename V2>
        bool operator==(const Iterator<E2, V2>& other) const
        {
            return _entry == other.entry();
        }
        E* entry() const { return _entry; }

    private:
        E* _entry = nullptr;
    };
    using iterator = Iterator<Entry, VJsonValue>;
    using const_iterator = Iterator<const Entry, const VJsonValue>;

    VJsonObject() = default;
    VJsonObject(const VJsonObject& other);
    VJsonObject(VJsonObject&& other) noexcept
        : d(other.d)
    {
        other.d = nullptr;
    }
    VJsonObject& operator=(const VJsonObject& other);
    VJsonObject& operator=(VJsonObject&& other) noexcept
    {
        std::swap(d, other.d);
        return *this;
    }
    ~VJsonObject();

    qsizetype size() const { return d ? qsizetype(d->size) : 0; }
    qsizetype count() const { return size(); }
    bool isEmpty() const { return size() == 0; }
    bool contains(const QString& key) const { return indexOf(key) >= 0; }
    // A copy of the member, or NULL (`defaultValue`) when there is none.
    VJsonValue value(const QString& key) const;
    VJsonValue value(const QString& key, const VJsonValue& defaultValue) const;
    // The member, added as NULL when missing.
    VJsonValue& operator[](const QString& key);
    // Sets the member, replacing an earlier value of the same key.
    iterator insert(const QString& key, const VJsonValue& value);
    iterator emplace(QString&& key, VJsonValue&& value);
    // The number of members removed (0 or 1).
    qsizetype remove(const QString& key);
    void clear()
    {
        release();
        d = nullptr;
    }
    // The keys in table order.
    QStringList keys() const;
    // True when the table order is ascending key order.
    bool keysAscending() const { return !d || d->ascending; }

    iterator find(const QString& key);
    const_iterator find(const QString& key) const { return constFind(key); }
    const_iterator constFind(const QString& key) const;
    iterator begin() { return iterator(d ? d->entries() : nullptr); }
    iterator end() { return iterator(d ? d->entries() + d->size : nullptr); }
    const_iterator begin() const { return constBegin(); }
    const_iterator end() const { return constEnd(); }
    const_iterator cbegin() const { return constBegin(); }
    const_iterator cend() const { return constEnd(); }
    const_iterator constBegin() const { return const_iterator(d ? d->entries() : nullptr); }
    const_iterator constEnd() const { return const_iterator(d ? d->entries() + d->size : nullptr); }

private:
    // One block: this header, then room for `capacity` entries of which the
    // first `size` are in use.
    struct Data
    {
        std::uint32_t size = 0;
        std::uint32_t capacity = 0;
        bool ascending = true;
        // Entry number + 1 per slot, 0 for a free slot; owned; null for
        // small tables.
        std::vector<std::uint32_t>* index = nullptr;

        Entry* entries() { return reinterpret_cast<Entry*>(this + 1); }
        const Entry* entries() const { return reinterpret_cast<const Entry*>(this + 1); }
    };
    static_assert(sizeof(Data) % alignof(Entry) == 0, "entries must follow the header aligned");

    static Data* allocate(std::uint32_t capacity);
    void release() noexcept;
    void grow();
    qsizetype indexOf(const QString& key) const;
    Entry& append(QString&& key, VJsonValue&& value);
    void addToIndex(std::uint32_t entry);
    void rebuildIndex();

    Data* d = nullptr;
};

// The shared payload of one or more VJsonValue copies. The scalar kinds keep
// separate fields; each accessor reads its own. Comments, which few values
// have, live in a list of their own (null when there is none), which keeps
// this record small: one is allocated for every value.
class VEXOLIB_EXPORT VJsonRefData
{
public:
    VJsonRefData() = default;
    VJsonRefData(const VJsonRefData& other);
    VJsonRefData& operator=(const VJsonRefData&) = delete;
    virtual ~VJsonRefData();

    // Records come from a pool, which makes reading and dropping large
    // documents much cheaper than one allocation each.
    static void* operator new(std::size_t size);
    static void operator delete(void* record, std::size_t size) noexcept;

    int _refCount = 1;
    VJsonType _type = VJSONTYPE_NULL;
    int _int = 0;
    unsigned int _uint = 0;
    double _double = 0.0;
    bool _bool = false;
    int _commentPos = VJSON_COMMENT_BEFORE;
    int _lineNo = 0;
    QString _string;
    VJsonArray _array;
    VJsonObject _object;
    QStringList* _comments = nullptr; // owned
};

