/*
 * Checks record descriptions from the single field through layout and digest to the registry and
 * the XML loader. Types are built with the add calls, finalized and compared with digests written
 * as literals, so a change to the bytes fed to the digest, or to their order, fails here. The same
 * Point digest is expected from code and from XML, which ties both ways of building together. The
 * registry is one shared instance, so its test unregisters what it registered.
 */
#include "VFieldInfo.h"
#include "VTypeInfo.h"
#include "VTypeLoader.h"
#include "VTypeRegistry.h"

#include <gtest/gtest.h>

#include <QBuffer>

namespace {

using F = VFieldInfo;

// Expects `body` to throw a VException whose text contains `part`.
template <class Body>
void expectThrow(Body body, const char* part)
{
    // ADD_FAILURE only records the failure and does not throw, so it cannot land in the handler
    // below. An exception of another type leaves this function and fails the test through the
    // framework.
    try {
        body();
        ADD_FAILURE() << "no exception; expected one containing: " << part;
    } catch (const VException& e) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
}

TEST(VFieldInfoTest, ConstructorRefusesBadFields)
{
    struct Case {
        const char* name;
        unsigned int type, size, properties, order;
        const char* error; // null: accepted
    };
    // Orders 0 to 2 are reserved for the internal fields, so 3 is the first order an ordinary
    // field may use. The 32-byte TypeDigest row fails for its missing FP_INTERNAL and not for its
    // size, and the first Offsets row fails for order 3, where 2 is expected.
    const Case cases[] = {
        {"n", F::FT_32, 2, F::FP_NOTHING, 3, "Can't declare an atomic field [n]: the size should be 4"},
        {"n", F::FT_64, 8, F::FP_NOTHING, 3, nullptr},
        {"n", 7, 1, F::FP_NOTHING, 3, "the type is not known or not reserved for internal"},
        {"n", F::FT_8, 1, F::FP_NOTHING, 2, "The external field's order (2) is in interval of internal orders [0, 2]"},
        {"n", F::FT_8, 1, F::FP_INTERNAL, 5, "marked as internal, but its name is not registered: n."},
        // Block sizes of internal fields are not compared.
        {"TypeDigest", F::FT_FIXED_SIZE, 16, F::FP_INTERNAL, 1, nullptr},
        {"TypeDigest", F::FT_FIXED_SIZE, 32, F::FP_NOTHING, 1, "internal field parameters are not as expected"},
        {"Offsets", F::FT_FIXED_SIZE, 0, F::FP_INTERNAL, 3, "internal field parameters are not as expected"},
        {"Offsets", F::FT_FIXED_SIZE, 200, F::FP_INTERNAL, 2, nullptr},
    };
    for (const Case& c : cases) {
        // The trace names the row in a failure message, since all rows share the same checks.
        SCOPED_TRACE(testing::Message() << c.name << " type " << c.type << " size " << c.size);
        // Wrapping the construction in a lambda delays it until expectThrow() has entered its try
        // block.
        const auto build = [&] { F(QString::fromLatin1(c.name), c.type, c.size, c.properties, c.order); };
        if (c.error)
            expectThrow(build, c.error);
        else
            EXPECT_NO_THROW(build());
    }
}

TEST(VFieldInfoTest, PropertiesAndCopies)
{
    F internal = F::getInternalFieldInfo(QStringLiteral("ContentDigest"));
    const F original = internal;
    EXPECT_TRUE(internal == original);
    // Clearing the one property leaves 0, which is FP_NOTHING; type, size and order keep their
    // values, as the text below shows.
    internal.unsetProperty(F::FP_INTERNAL);
    EXPECT_EQ(internal.getProperties(), 0u);
    // The copy detached: the shared table keeps its definition.
    EXPECT_FALSE(internal == original);
    EXPECT_TRUE(F::getInternalFieldInfo(QStringLiteral("ContentDigest")).is(F::FP_INTERNAL));
    EXPECT_EQ(internal.toString(), QStringLiteral("Field: Name ContentDigest, Type FT_32, Size 4, "
                                                  "Properties FP_NOTHING, Order 0"));
    // A field whose properties are FP_NOTHING is matched by nothing.
    EXPECT_FALSE(original.matches(internal));
    // The two fields now differ in their properties alone, and that is enough to make them not
    // identical.
    EXPECT_FALSE(internal.isIdenticalTo(original));
}

TEST(VTypeInfoTest, FinalizeAddsInternalFieldsAndLayout)
{
    VTypeInfo type(QStringLiteral("Point"));
    type.addField32(QStringLiteral("x"));
    type.addField32(QStringLiteral("y"));
    expectThrow([&] { type.getTypeDigest(); }, "type not finalized: Point");
    type.finalize();

    ASSERT_EQ(type.getFieldCount(), 5);
    // The internal fields come first although finalize() adds them last, because their order
    // numbers are fixed while x and y were numbered from 3 on.
    const char* names[] = {"ContentDigest", "TypeDigest", "Offsets", "x", "y"};
    for (unsigned int order = 0; order < 5; ++order)
        EXPECT_EQ(type.getFieldInfo(order).getName(), QLatin1String(names[order]));
    // The size is computed when x, y and the two digest fields are present but Offsets itself is
    // not: 8 * 4 + 16 = 48.
    EXPECT_EQ(type.getFieldInfo(QStringLiteral("Offsets")).getSize(), 48u);
    // ContentDigest (4 bytes) and TypeDigest (32 bytes) lie before it: 4 + 32 = 36.
    EXPECT_EQ(type.getOffsetsFieldOffset(), 36u);
    EXPECT_EQ(type.getFixedSize(), 4u + 4 + 4 + 32 + 48);
    // Five fields have the orders 0 to 4, so 5 is the first illegal one.
    expectThrow([&] { type.getFieldInfo(5u); }, "illegal field order was requested: 5 (should be [0, 4], Point)");
    expectThrow([&] { type.getFieldInfo(QStringLiteral("z")); }, "undefined field: z");

    expectThrow([&] { type.finalize(); }, "type Point is already finalized");
    // Both reasons are collected before throwing, so a duplicate name in a finished type reports
    // the two together.
    expectThrow([&] { type.addField8(QStringLiteral("x")); }, "[Point] field already defined: x. Type already finalized: Point.");
    EXPECT_TRUE(type.toString().startsWith(QStringLiteral("Type: Name Point, Digest 258CEC")));
}

TEST(VTypeInfoTest, AddingRefusesDuplicatesAndReservedNames)
{
    VTypeInfo type(QStringLiteral("T"));
    type.addField8(QStringLiteral("a"));
    expectThrow([&] { type.addField16(QStringLiteral("a")); }, "[T] field already defined: a.");
    // Type and size match the reserved field, but the public add calls pass FP_NOTHING, so a
    // caller cannot add an internal field by hand.
    expectThrow([&] { type.addField32(QStringLiteral("ContentDigest")); }, "internal field parameters are not as expected");
    type.addVariableSizeField(QStringLiteral("v"));
    // A variable-size field sets the fixed size to 0 for good: the 8 bytes added after it are not
    // counted.
    type.addField64(QStringLiteral("after"));
    EXPECT_EQ(type.getFixedSize(), 0u);
    EXPECT_TRUE(type.toString().contains(QStringLiteral("<the type is not finalized yet>")));
}

// Digests printed by type_digests.py (Python's hashlib over the feed rules).
TEST(VTypeInfoTest, DigestsMatchAnIndependentComputation)
{
    // The size is used for fixed-size blocks only; the other add calls supply their own.
    struct Field {
        const char* name;
        unsigned int type, size;
    };
    struct Case {
        const char* type;
        std::vector<Field> fields;
        const char* digest;
    };
    // The two Point rows hold the same fields added in opposite order. Each field's order number
    // enters the digest, so the results differ. Even the type without fields has a digest of its
    // own, made of its name and the three internal fields. Record uses each kind of field once.
    const Case cases[] = {
        {"Empty", {}, "F692042C792C22D4D51F93C038F0D2C0"},
        {"Point", {{"x", F::FT_32, 4}, {"y", F::FT_32, 4}}, "258CEC162C4119E4D6961E78446E7DFE"},
        {"Point", {{"y", F::FT_32, 4}, {"x", F::FT_32, 4}}, "5D7C3952B3CAA4B352DB3C56A5481F28"},
        {"Record",
         {{"a", F::FT_8, 1}, {"b", F::FT_16, 2}, {"c", F::FT_64, 8}, {"blob", F::FT_FIXED_SIZE, 16},
          {"tail", F::FT_VARIABLE_SIZE, 0}},
         "8F25F57F1191D9F41612A03C73290908"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        VTypeInfo type(QString::fromLatin1(c.type));
        for (const Field& f : c.fields) {
            const QString name = QString::fromLatin1(f.name);
            switch (f.type) {
            case F::FT_8: type.addField8(name); break;
            case F::FT_16: type.addField16(name); break;
            case F::FT_32: type.addField32(name); break;
            case F::FT_64: type.addField64(name); break;
            case F::FT_FIXED_SIZE: type.addFixedSizeField(name, f.size); break;
            // In this table only FT_VARIABLE_SIZE reaches the default branch.
            default: type.addVariableSizeField(name); break;
            }
        }
        type.finalize();
        // The digest is compared as upper-case hexadecimal text, 32 characters long, not as 16 raw
        // bytes.
        EXPECT_EQ(type.getTypeDigest(), QByteArray(c.digest));
    }
}

TEST(VTypeRegistryTest, RegistersByNameAndDigestAndRefusesCollisions)
{
    VTypeRegistry* registry = VTypeRegistry::getInstance();
    // The digest feed joins the type name and the first field name without a separator: "Tx" + "y"
    // and "T" + "xy" both give "Txy". The numbers that follow are equal too, so the digests
    // coincide.
    VTypeInfo tx(QStringLiteral("Tx"));
    tx.addField8(QStringLiteral("y"));
    VTypeInfo t(QStringLiteral("T"));
    t.addField8(QStringLiteral("xy"));
    expectThrow([&] { registry->registerType(tx); }, "type not finalized: Tx");
    tx.finalize();
    t.finalize();
    // Different layouts, same digest feed.
    ASSERT_EQ(tx.getTypeDigest(), QByteArray("A90960822327377484FB3E2230190BFC"));
    ASSERT_EQ(t.getTypeDigest(), tx.getTypeDigest());

    registry->registerType(tx);
    // This type clashes by name and by digest; the message shows that the name is reported.
    expectThrow([&] { registry->registerType(tx); }, "type already defined: Tx");
    expectThrow([&] { registry->registerType(t); }, "has the digest A90960822327377484FB3E2230190BFC of the registered type Tx");
    // A refusal over the digest must not leave the name behind half registered.
    EXPECT_FALSE(registry->isTypeRegistered(QStringLiteral("T")));
    EXPECT_EQ(registry->getTypeInfoByDigest(tx.getTypeDigest()).getName(), QStringLiteral("Tx"));
    // Equality compares the fields and not the type's name, so the name is checked separately
    // above.
    EXPECT_TRUE(registry->getTypeInfoByName(QStringLiteral("Tx")) == tx);

    // Removing a type by any key has to clear both lookups, by name and by digest.
    registry->unregisterTypeByTypeInfo(tx);
    EXPECT_FALSE(registry->isTypeRegistered(QStringLiteral("Tx")));
    EXPECT_FALSE(registry->isTypeRegistered(tx.getTypeDigest()));
    expectThrow([&] { registry->getTypeInfoByName(QStringLiteral("Tx")); }, "unrecognized type, named Tx");
    expectThrow([&] { registry->unregisterTypeByDigest("00"); }, "unrecognized type with digest 00");
    // With Tx gone its digest is free again, so the type refused before is now accepted; it is
    // removed at once to leave the shared registry as it was.
    registry->registerType(t);
    registry->unregisterTypeByName(QStringLiteral("T"));
}

VTypeInfo loadOne(const char* xml, const char* name)
{
    QByteArray bytes(xml);
    // QBuffer works on the array it is given, so bytes must live as long as buffer does.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    buffer.seek(bytes.size()); // the loader rewinds
    // The returned type shares its reference-counted record, so it stays valid after the loader
    // and the buffer are gone.
    return VXmlTypeLoader(&buffer).loadTypeByName(QString::fromLatin1(name));
}

TEST(VXmlTypeLoaderTest, LoadsTypesEqualToTypesBuiltInCode)
{
    // The first two elements have the same tag, so only the name attribute can tell them apart.
    // The comment element between the fields must not take an order number, or the digest would
    // change.
    const VTypeInfo loaded = loadOne(R"(<types>
        <Point name="Other"><field name="q" type="FT_8"/></Point>
        <Point name="Point">
          <field name="x" type="FT_32"/>
          <comment>ignored</comment>
          <field name="y" type="FT_32"/>
        </Point>
        <Block name="Block"><field name="raw" type="FT_FIXED_SIZE" size="16"/></Block>
      </types>)", "Point");
    EXPECT_EQ(loaded.getTypeDigest(), QByteArray("258CEC162C4119E4D6961E78446E7DFE"));
    const VTypeInfo block = loadOne(R"(<types><B name="Block"><field name="raw" type="FT_FIXED_SIZE" size="16"/></B></types>)",
                                    "Block");
    EXPECT_EQ(block.getFieldInfo(QStringLiteral("raw")).getSize(), 16u);
    EXPECT_EQ(block.getFieldInfo(QStringLiteral("raw")).getType(), F::FT_FIXED_SIZE);
}

TEST(VXmlTypeLoaderTest, RefusesBrokenDescriptions)
{
    // Every row but the last fails while the document is loaded, before the name T is looked up.
    // 4294967312 is 2^32 + 16 and would turn into a plausible 16 if it were cut to 32 bits. The
    // two large blocks add up to 4294966000, beyond the limit of 2147483647 that each of them
    // meets.
    const struct {
        const char* xml;
        const char* error;
    } cases[] = {
        {"<types><T name=\"T\"><field name=\"a\" type=\"FT_128\"/></T></types>", "Illegal field type FT_128"},
        {"<types><T name=\"T\"><field name=\"a\" type=\"FT_8\"></T></types>", "Can't parse XML document (error: "},
        {"<other/>", "has no \"types\" element"},
        {"<types><T><field name=\"a\" type=\"FT_8\"/></T></types>", "the type on line 1 has no \"name\""},
        {"<types><T name=\"T\"><field type=\"FT_8\"/></T></types>", "type T: the field on line 1 needs a \"name\""},
        {"<types><T name=\"T\"><field name=\"a\" type=\"FT_FIXED_SIZE\"/></T></types>", "the size \"\" is not a byte count"},
        {"<types><T name=\"T\"><field name=\"a\" type=\"FT_FIXED_SIZE\" size=\"0\"/></T></types>", "the size \"0\""},
        {"<types><T name=\"T\"><field name=\"a\" type=\"FT_FIXED_SIZE\" size=\"-1\"/></T></types>", "the size \"-1\""},
        {"<types><T name=\"T\"><field name=\"a\" type=\"FT_FIXED_SIZE\" size=\"4294967312\"/></T></types>", "the size \"4294967312\""},
        // Two blocks that fit one by one but not together.
        {"<types><T name=\"T\"><field name=\"a\" type=\"FT_FIXED_SIZE\" size=\"2147483000\"/>"
         "<field name=\"b\" type=\"FT_FIXED_SIZE\" size=\"2147483000\"/></T></types>", "makes the record larger than"},
        {"<types><T name=\"X\"/></types>", "Type T was not found on a given device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        expectThrow([&] { loadOne(c.xml, "T"); }, c.error);
    }
    // A null device has to be reported like one that cannot rewind, without being called.
    VXmlTypeLoader noDevice(nullptr);
    expectThrow([&] { noDevice.loadAllTypes(); }, "Can't reset an IODevice");
}

} // namespace
