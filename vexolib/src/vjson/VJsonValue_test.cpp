/*
 * Checks VJsonValue with GoogleTest: copying, type conversion, container access, comparison,
 * attached comments and diagnostic text. Each test builds its own values, so the tests share no
 * state and may run in any order. The conversion and comment tests walk a table and use
 * SCOPED_TRACE, so that a failure shows the type or comment text of its row. ASSERT_ macros guard
 * results that the following steps build on.
 */
#include "VJsonValue.h"

#include "VException.h"
#include "vexoTestPrint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

namespace {

QString s(const char* text)
{
    return QString::fromUtf8(text);
}

// Changes a copy at the top level and inside the nested list, then expects the original to be
// untouched. Copying the outer object alone would not be enough: with one list shared by both, the
// original would show "changed" and a third element.
TEST(VJsonValue, CopiesNeverSeeEachOthersChanges)
{
    VJsonValue original;
    // On a fresh value the key lookup makes an object, and append() makes the new member an array,
    // so no type has to be set first.
    original[s("list")].append(1);
    original[s("list")].append(s("two"));
    original[s("name")] = s("first");

    VJsonValue copy = original;
    copy[s("list")][1u] = s("changed");
    copy[s("list")].append(3);
    copy[s("name")].cat(" and more");
    copy[s("new")] = true;

    EXPECT_EQ(original.size(), 2);
    EXPECT_EQ(original.itemAt(s("list")).size(), 2);
    EXPECT_EQ(original.itemAt(s("list")).itemAt(1u).asString(), s("two"));
    EXPECT_EQ(original.itemAt(s("name")).asString(), s("first"));
    EXPECT_EQ(copy.itemAt(s("list")).itemAt(1u).asString(), s("changed"));
    EXPECT_EQ(copy.itemAt(s("name")).asString(), s("first and more"));

    // A value taken out of a container is a copy too.
    VJsonValue element = original.itemAt(s("list"));
    element.append(9);
    EXPECT_EQ(original.itemAt(s("list")).size(), 2);

    // Assignment shares; a later change of the source stays in the source.
    VJsonValue assigned;
    assigned = original;
    original[s("name")] = 7;
    EXPECT_EQ(assigned.itemAt(s("name")).asString(), s("first"));
}

TEST(VJsonValue, Conversions)
{
    enum Expect { Value, Throws };
    // One row holds a value and the outcome of each conversion; a number after Throws is a filler
    // that the loop does not read.
    struct Case
    {
        VJsonValue value;
        Expect asInt;
        int intValue;
        Expect asUInt;
        unsigned int uintValue;
        Expect asDouble;
        double doubleValue;
        Expect asBool;
        const char* text; // nullptr: asString throws
    };
    // An int converts to unsigned modulo 2^32, so -5 gives 4294967296 - 5 = 4294967291, while
    // 4294967295u is above the int range and asInt() throws. A bool converts to 1 or 0 but not to
    // a double. The text of a double has six significant digits: 1234567.5 becomes 1.23457e+06.
    const Case cases[] = {
        {VJsonValue(-5), Value, -5, Value, 4294967291u, Value, -5.0, Throws, "-5"},
        {VJsonValue(4294967295u), Throws, 0, Value, 4294967295u, Value, 4294967295.0, Throws, "4294967295"},
        {VJsonValue(true), Value, 1, Value, 1u, Throws, 0, Value, "true"},
        {VJsonValue(false), Value, 0, Value, 0u, Throws, 0, Value, "false"},
        {VJsonValue(3.14159265), Throws, 0, Throws, 0, Value, 3.14159265, Throws, "3.14159"},
        {VJsonValue(1234567.5), Throws, 0, Throws, 0, Value, 1234567.5, Throws, "1.23457e+06"},
        {VJsonValue(), Throws, 0, Throws, 0, Throws, 0, Throws, "null"},
        {VJsonValue(VJSONTYPE_EMPTY), Throws, 0, Throws, 0, Throws, 0, Throws, "<empty>"},
        {VJsonValue("text"), Throws, 0, Throws, 0, Throws, 0, Throws, "text"},
        {VJsonValue(VJSONTYPE_ARRAY), Throws, 0, Throws, 0, Throws, 0, Throws, nullptr},
        {VJsonValue(VJSONTYPE_OBJECT), Throws, 0, Throws, 0, Throws, 0, Throws, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(VJsonValue::typeToString(c.value.getType()).toStdString());
        if (c.asInt == Value)
            EXPECT_EQ(c.value.asInt(), c.intValue);
        else
            EXPECT_THROW(c.value.asInt(), VException);
        if (c.asUInt == Value)
            EXPECT_EQ(c.value.asUInt(), c.uintValue);
        else
            EXPECT_THROW(c.value.asUInt(), VException);
        if (c.asDouble == Value)
            EXPECT_EQ(c.value.asDouble(), c.doubleValue);
        else
            EXPECT_THROW(c.value.asDouble(), VException);
        if (c.asBool == Value)
            EXPECT_NO_THROW(c.value.asBool());
        else
            EXPECT_THROW(c.value.asBool(), VException);
        if (c.text)
            EXPECT_EQ(c.value.asString(), s(c.text));
        else
            EXPECT_THROW(c.value.asString(), VException);
    }
    // The table's second row already checks that this call throws; here the end of the message is
    // compared, so the text before it may change.
    try {
        VJsonValue(4294967295u).asInt();
    } catch (const VException& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).endsWith(s(" VJsonValue::asInt() - value type is unsigned")));
    }
}

TEST(VJsonValue, TypesAndTheirNames)
{
    VJsonValue v;
    v.setType(VJSONTYPE_INT64);
    EXPECT_EQ(v.getType(), VJSONTYPE_INT);
    v.setType(VJSONTYPE_UINT32);
    EXPECT_EQ(v.getType(), VJSONTYPE_UINT);
    v.setType(VJSONTYPE_CSTRING);
    EXPECT_EQ(v.getType(), VJSONTYPE_STRING);

    // A different type drops the old payload; the same type keeps it.
    VJsonValue list;
    list.append(1);
    list.setType(VJSONTYPE_ARRAY);
    EXPECT_EQ(list.size(), 1);
    list.setType(VJSONTYPE_OBJECT);
    EXPECT_EQ(list.size(), 0);
    list.clear();
    EXPECT_TRUE(list.isEmpty());
    // After clear() the size is -1, which tells the value apart from an empty container with size
    // 0.
    EXPECT_EQ(list.size(), -1);

    EXPECT_EQ(VJsonValue::typeToString(VJSONTYPE_OBJECT), s("VJSONTYPE_OBJECT"));
    EXPECT_EQ(VJsonValue::typeToString(VJSONTYPE_UINT64), s("VJSONTYPE_UINT64"));
    EXPECT_EQ(VJsonValue::typeToString(static_cast<VJsonType>(14)), QString());
}

TEST(VJsonValue, ContainerAccess)
{
    VJsonValue list;
    list[3u] = 4; // extends with NULL values
    ASSERT_EQ(list.size(), 4);
    EXPECT_TRUE(list.itemAt(0u).isNull());
    // Reading past the end gives EMPTY and adds nothing: index 4 is still no member afterwards.
    EXPECT_TRUE(list.itemAt(9u).isEmpty());
    EXPECT_TRUE(list.hasMember(3u));
    EXPECT_FALSE(list.hasMember(4u));
    EXPECT_TRUE(list.remove(0));
    EXPECT_FALSE(list.remove(7));
    // Removing index 0 moved the later elements down by one, so the 4 stored at index 3 is now at
    // 2; the failed remove(7) changed nothing.
    EXPECT_EQ(list.itemAt(2u).asInt(), 4);
    EXPECT_EQ(list.append(s("x")).asString(), s("x"));
    EXPECT_EQ(list.size(), 4);

    VJsonValue object;
    VJsonValue& created = object[s("b")];
    EXPECT_TRUE(created.isEmpty());
    object[s("a")] = 1;
    // The names come in key order although "b" was added first, and "b" is listed even though its
    // value is still EMPTY.
    EXPECT_EQ(object.getMemberNames(), (QStringList{s("a"), s("b")}));
    EXPECT_EQ(object.get(s("a"), VJsonValue(0)).asInt(), 1);
    EXPECT_EQ(object.get(s("zz"), VJsonValue(5)).asInt(), 5);
    EXPECT_FALSE(object.hasMember(s("zz"))); // get() never adds
    EXPECT_TRUE(object.remove(s("b")));
    EXPECT_FALSE(object.remove(s("b")));
    EXPECT_EQ(object.size(), 1);

    VJsonValue number(2);
    EXPECT_FALSE(number.cat(s("x")));
    EXPECT_EQ(number.get(s("a"), VJsonValue(3)).asInt(), 3);
    EXPECT_EQ(number.asMap(), nullptr);
    EXPECT_EQ(number.asArray(), nullptr);
    number[s("k")] = 1; // a lookup by key makes it an object
    EXPECT_TRUE(number.isObject());
}

// Large objects are looked up through a hash index that insertions and
// removals in any order must keep right; the writer must still put the
// members in key order.
TEST(VJsonValue, LargeObjectsStayConsistent)
{
    std::vector<int> order(300);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    VJsonValue object;
    for (int n : order)
        object[QString::number(n)] = n;
    for (int n = 0; n < 300; n += 3)
        ASSERT_TRUE(object.remove(QString::number(n)));
    // Of 300 keys the 100 multiples of 3 are gone, which leaves 200. Setting "1" must find the
    // existing member and replace it; adding a second one would make 201.
    object[s("1")] = s("replaced");
    ASSERT_EQ(object.size(), 200);
    for (int n = 0; n < 300; ++n) {
        const VJsonValue member = object.itemAt(QString::number(n));
        if (n % 3 == 0)
            EXPECT_TRUE(member.isEmpty()) << n;
        else if (n == 1)
            EXPECT_EQ(member.asString(), s("replaced"));
        else
            EXPECT_EQ(member.asInt(), n);
    }
    QStringList expected;
    for (int n = 0; n < 300; ++n) {
        if (n % 3 != 0)
            expected.append(QString::number(n));
    }
    // Keys compare as text, not as numbers: "10" comes before "2".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(object.getMemberNames(), expected);

    VJsonValue copy = object;
    copy[s("0")] = 0;
    EXPECT_EQ(copy.size(), 201);
    EXPECT_EQ(object.size(), 200);
    EXPECT_FALSE(object.hasMember(s("0")));
}

TEST(VJsonValue, Sameness)
{
    VJsonValue a;
    a.append(1);
    a.append(s("x"));
    a.append(1);
    VJsonValue b;
    b.append(s("x"));
    b.append(1.0);
    b.append(1u);
    EXPECT_TRUE(a.isSameAs(b)); // any order, numbers as doubles
    // b now holds "x", 1.0 and 2. The two 1s of a may not both be matched with the single 1.0, so
    // duplicates have to be counted.
    b[2u] = 2;
    EXPECT_FALSE(a.isSameAs(b));

    VJsonValue o1, o2;
    o1[s("k")] = a;
    o2[s("k")] = a;
    EXPECT_TRUE(o1.isSameAs(o2));
    o2[s("k")].append(0);
    EXPECT_FALSE(o1.isSameAs(o2));
    // A bool and a number differ here although asInt() of true gives 1, and the text "1" is not
    // taken for the number.
    EXPECT_FALSE(VJsonValue(1).isSameAs(VJsonValue(true)));
    EXPECT_FALSE(VJsonValue(s("1")).isSameAs(VJsonValue(1)));
    EXPECT_TRUE(VJsonValue(VJSONTYPE_EMPTY).isSameAs(VJsonValue(VJSONTYPE_EMPTY)));
}

TEST(VJsonValue, Comments)
{
    struct Case
    {
        const char* comment;
        int count; // -1: refused
        const char* stored;
    };
    const Case cases[] = {
        {"// line", 1, "// line\n"},
        {"//\n", 1, "//\n"},
        {"/* block */ \t\n", 1, "/* block */ \t\n"},
        {"/* open", -1, nullptr},
        {"/*/", -1, nullptr},
        {"# not a comment", -1, nullptr},
        {"/", -1, nullptr},
        {"/x", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        VJsonValue v(1);
        EXPECT_EQ(v.addComment(s(c.comment), VJSON_COMMENT_AFTER), c.count);
        if (c.stored) {
            EXPECT_EQ(v.getComment(0), s(c.stored));
            EXPECT_EQ(v.getCommentPos(), VJSON_COMMENT_AFTER);
        } else {
            // A refused comment leaves the value as it was: even the position AFTER that was
            // passed along is not taken over.
            EXPECT_EQ(v.getCommentCount(), 0);
            EXPECT_EQ(v.getCommentPos(), VJSON_COMMENT_BEFORE);
        }
    }

    VJsonValue v(1);
    EXPECT_EQ(v.addComment(QStringList{s("// a"), s("/* b */")}), 2);
    // Index -1 joins the comments without a separator; the line end in the result is the one
    // stored with "// a".
    EXPECT_EQ(v.getComment(-1), s("// a\n/* b */"));
    VJsonValue copy = v;
    copy.clearComments();
    EXPECT_EQ(v.getCommentCount(), 2);
    EXPECT_EQ(copy.getCommentCount(), 0);
}

TEST(VJsonValue, DiagnosticTexts)
{
    VJsonValue v;
    v[s("a")].append(1);
    EXPECT_TRUE(v.toString().startsWith(s("Type: VJSONTYPE_OBJECT, size: 1\n")));
    EXPECT_TRUE(v.toString().contains(s("a :\n")));
    EXPECT_TRUE(v.dump().startsWith(s("Object: Type=VJSONTYPE_OBJECT Size=1 comments=0\n")));
    EXPECT_EQ(VJsonValue(2).getInfo(), s("Type: VJSONTYPE_INT, value: 2\n"));
}

} // namespace
