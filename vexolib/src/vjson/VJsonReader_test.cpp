/*
 * Checks the JSON reader through what a caller can observe: the value built, the messages in
 * order, and the counts of errors and warnings. A table feeds many short inputs through one loop,
 * and the tests after it cover what a row cannot express, such as exact number types, line and
 * column positions, message limits, nesting depth and comment placement. Expected values are
 * themselves JSON text, read by the same reader with no flags set, and then compared as values.
 */
#include "VJsonReader.h"
#include "vexoTestPrint.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Decodes the literal as UTF-8, so the bytes \xc3\xbf in a table row become the single character
// U+00FF before the reader sees them.
QString s(const char* text)
{
    return QString::fromUtf8(text);
}

// With the default flags of 0 no tolerance is granted, so expected text that needs one fails here
// instead of passing as a warning.
VJsonValue parsed(const QString& text, int flags = 0)
{
    VJsonReader reader(flags);
    VJsonValue value;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. After a failure the value is still returned and compared.
    EXPECT_EQ(reader.parse(text, &value), 0) << reader.getErrors().join(s("\n")).toStdString();
    return value;
}

// Leaves out STORE_COMMENTS and COMMENTS_AFTER, so table rows that use it count comments as
// warnings but do not check where they are stored.
constexpr int D = VJsonReader::DEFAULT_FLAGS;

// Each case: the input, the reader's flags, the value it must give (strict
// JSON, or null when the value does not matter), the message texts of the
// errors and the number of warnings.
struct Case
{
    const char* input;
    int flags;
    // Read with flags 0, so it must be strict JSON even when the input is not.
    const char* value;
    // Only the text after "line L, col C - ", in the order reported. A row does not fix the
    // position.
    std::vector<const char*> errors;
    int warnings;
};

// Several inputs appear twice, once with D and once with 0, to show one tolerance as a warning and
// then as an error: "[1,2" gives one warning with D and one error with 0, and the value is [1,2]
// both times. Number rows write the expected type into the text: 4294967295 still fits 32 unsigned
// bits, while 4294967296 is expected as 4294967296.0, a double.
const Case readerCases[] = {
    {"[1,2,]", D, "[1,2]", {}, 0},
    {"[1,,2]", D, "[1,2]", {"key or value is missing for JSON value"}, 0},
    {"{\"a\":1,\"a\":2}", D, "{\"a\":2}", {}, 0},
    {"{\"\":1,\"\" : 2}", D, "{\"\":2}", {}, 0}, // empty names
    {"[TRUE, Null, fALSE]", D, "[true,null,false]", {}, 3},
    {"[TRUE]", 0, "[true]", {"the 'true' literal must be lowercase"}, 0},
    {"[tru]", D, "[]", {"Unrecognized literal 'tru' (did you forget quotes?)"}, 0},
    {"[4294967295, -1, 1e3, -2147483649, +7, +1.5, 4294967296]", D,
     "[4294967295, -1, 1000.0, -2147483649.0, 7, 1.5, 4294967296.0]", {}, 0},
    {"[0x10]", D, "[]", {"Value '0x10' is incorrect (did you forget quotes?)"}, 0},
    {"[-inf]", D, "[]", {"Value '-inf' is incorrect (did you forget quotes?)"}, 0},
    {"[1e999]", D, "[]", {"Value '1e999' is incorrect (did you forget quotes?)"}, 0},
    {"[+-1]", D, "[]", {"Value '+-1' is incorrect (did you forget quotes?)"}, 0},
    {"[1.2.3]", D, "[]", {"Value '1.2.3' is incorrect (did you forget quotes?)"}, 0},
    {"[1e-400, 0.1, -0.0]", D, "[0.0, 0.1, -0.0]", {}, 0},
    {"just text", D, nullptr, {"Cannot find a start object/array character"}, 0},
    {"garbage before {\"a\" : [ ] } and after", D, "{\"a\":[]}", {}, 0},
    {"[1,2", D, "[1,2]", {}, 1},
    {"[1,2", 0, "[1,2]", {"']' missing at end of file"}, 0},
    {"{\"a\":1", D, "{\"a\":1}", {}, 1},
    {"[1}", D, "[1]", {}, 1},
    {"{\"a\":1]", 0, "{\"a\":1}", {"Trying to close an object using the ']' (close-array) char"}, 0},
    {"[\"ab\" \"cd\"]", D, "[\"abcd\"]", {}, 1},
    {"[\"ab\" \"cd\"]", 0, "[\"abcd\"]", {"Multiline strings are not allowed by JSON syntax"}, 0},
    {"[1 \"x\"]", D, "[1]", {"String value 'x' cannot follow another value"}, 0},
    {"[1 2]", D, "[1]", {"Value '2' cannot follow a value: ',' or ':' missing?"}, 0},
    {"[\"a\\qb\"]", D, "[\"ab\"]", {"Unknown escaped character '\\q'"}, 0},
    {"[\"\\u12g\"]", D, "[\"g\"]", {"unicode sequence must contain 4 hex digits"}, 0},
    {"[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"]", D, "[\"\\\"\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"]", {}, 0},
    {"[1:2]", D, "[1]", {"':' cannot be used in array's values", "Value '2' cannot follow a value: ',' or ':' missing?"}, 0},
    {"{\"a\"::1}", D, "{\"a\":1}", {"':' not allowed where a 'name' string was already available"}, 0},
    {"{1:2}", D, nullptr,
     {"':' follows a value which is not of type 'string'", "Value '2' cannot follow a value: ',' or ':' missing?",
      "cannot store the value: 'key' is missing for JSON object type"},
     0},
    {"{\"a\":}", D, "{}", {"cannot store the value: 'value' is missing for JSON object type"}, 0},
    {"{[1]}", D, nullptr,
     {"'[' is not allowed here ('name' is missing", "cannot store the value: 'key' is missing for JSON object type"}, 0},
    {"{\"k\":1 {}}", D, nullptr, {"'{' must be a 'value'"}, 0},
    {"{\"k\":1 []}", D, nullptr, {"'[' cannot follow a 'value' text"}, 0},
    {"[1 []]", D, nullptr, {"'[' cannot follow a 'value'"}, 0},
    {"[1 {}]", D, nullptr, {"'{' cannot follow a 'value' in JSON array"}, 0},
    {"// lead\n[1, /* inner */ 2] // trail", D, "[1,2]", {}, 2},
    {"[1 // no\n]", 0, "[1]", {"Comments may be tolerated in JSON text but they are not part of JSON syntax"}, 0},
    {"[1 /x\n, 2]", D, "[1,2]", {"Strange '/' (did you want to insert a comment?)"}, 0},
    // Text outside ASCII is read whole, in strings and names alike.
    {"{\"ключ\":\"é€😀\", \"\xc3\xbf\":[\"\xc4\x80\"]}", 0,
     "{\"\\u043a\\u043b\\u044e\\u0447\":\"\\u00e9\\u20ac\\ud83d\\ude00\", \"\\u00ff\":[\"\\u0100\"]}", {}, 0},
    {"[é]", D, "[]", {"Unrecognized literal 'é' (did you forget quotes?)"}, 0},
    // Raw control characters inside a string are kept.
    {"[\"a\tb\x01\"]", D, "[\"a\\tb\\u0001\"]", {}, 0},
};

TEST(VJsonReader, Cases)
{
    for (const Case& c : readerCases) {
        // Names the row in every failure message of this pass, since all rows share the same
        // assertions.
        SCOPED_TRACE(std::string(c.input) + " / flags " + std::to_string(c.flags));
        VJsonReader reader(c.flags);
        VJsonValue value;
        const int errors = reader.parse(s(c.input), &value);
        // Fatal on purpose: the loop below indexes the reader's messages by the expected count, so
        // a shorter list would be read past its end. A mismatch also ends the test, leaving later
        // rows unchecked.
        ASSERT_EQ(errors, static_cast<int>(c.errors.size())) << reader.getErrors().join(s("\n")).toStdString();
        EXPECT_EQ(reader.getErrorCount(), errors);
        for (size_t i = 0; i < c.errors.size(); ++i) {
            const QString message = reader.getErrors().at(static_cast<int>(i));
            EXPECT_TRUE(message.startsWith(s("Error: line "))) << message.toStdString();
            // Including the separator in the suffix makes the whole message text match, not just
            // its tail.
            EXPECT_TRUE(message.endsWith(s(" - ") + s(c.errors[i]))) << message.toStdString();
        }
        EXPECT_EQ(reader.getWarningCount(), c.warnings) << reader.getWarnings().join(s("\n")).toStdString();
        for (const QString& w : reader.getWarnings())
            EXPECT_TRUE(w.startsWith(s("Warning: line "))) << w.toStdString();
        if (c.value) {
            const VJsonValue expected = parsed(s(c.value));
            EXPECT_TRUE(value.isSameAs(expected)) << value.toString().toStdString();
        }
    }
}

TEST(VJsonReader, NumberKinds)
{
    // The type follows from sign and range: 2147483647 is the largest INT and 2147483648 becomes
    // UINT. An explicit plus gives UINT even for a small number such as +3, and an exponent gives
    // DOUBLE even when the result is whole.
    const VJsonValue v = parsed(s("[4294967295, -1, 1e3, 2147483647, 2147483648, +3]"));
    const VJsonType expected[] = {VJSONTYPE_UINT, VJSONTYPE_INT,  VJSONTYPE_DOUBLE,
                                  VJSONTYPE_INT,  VJSONTYPE_UINT, VJSONTYPE_UINT};
    ASSERT_EQ(v.size(), 6);
    for (unsigned int i = 0; i < 6; ++i)
        EXPECT_EQ(v.itemAt(i).getType(), expected[i]) << i;
    EXPECT_EQ(v.itemAt(4u).asUInt(), 2147483648u);
}

TEST(VJsonReader, MessagesCarryLineAndColumnAndStopAtTheLimit)
{
    VJsonReader reader;
    reader.parse(s("[1,\r 2,\r\n  x]"), nullptr);
    ASSERT_EQ(reader.getErrorCount(), 1);
    EXPECT_EQ(reader.getErrors().at(0), s("Error: line 2, col 4 - Unrecognized literal 'x' (did you forget quotes?)"));

    // 31 errors with the default maximum of 30: 30 messages and the notice.
    const QString many = s("[") + QString(31, QLatin1Char(',')) + s("]");
    // The answer counts the notice as well, so it never exceeds the maximum plus one. Here the 30
    // numbered messages fill indexes 0 to 29 and the notice is last.
    EXPECT_EQ(reader.parse(many, nullptr), 31);
    EXPECT_EQ(reader.getErrors().last(), s("Error: too many error messages - ignoring further errors"));
    EXPECT_TRUE(reader.getErrors().at(29).startsWith(s("Error: line 1")));

    VJsonReader small(VJsonReader::DEFAULT_FLAGS, 2);
    // Four bad literals with a limit of 2 answer 3: two messages and the notice.
    EXPECT_EQ(small.parse(s("[A, B, C, D]"), nullptr), 3);
    small.parse(s("[TRUE, TRUE, TRUE, TRUE]"), nullptr);
    // The notice begins with "Error:" even in the warnings list, yet it adds nothing to the error
    // count checked below.
    EXPECT_EQ(small.getWarnings().last(), s("Error: too many warning messages - ignoring further warnings"));
    EXPECT_EQ(small.getWarningCount(), 3);
    EXPECT_EQ(small.getErrorCount(), 0); // a new parse starts afresh
}

TEST(VJsonReader, DeepNestingIsAnErrorNotACrash)
{
    // nested(3) gives "[[[]]]", so the argument is exactly the number of levels opened.
    const auto nested = [](int depth) { return QString(depth, QLatin1Char('[')) + QString(depth, QLatin1Char(']')); };
    VJsonReader reader;
    VJsonValue value;
    EXPECT_EQ(reader.parse(nested(VJsonReader::MAX_DEPTH), &value), 0);
    EXPECT_EQ(reader.getWarningCount(), 0);

    EXPECT_EQ(reader.parse(nested(VJsonReader::MAX_DEPTH + 1), &value), 1);
    // The 512 is written out in the message, so this line must change together with MAX_DEPTH.
    EXPECT_TRUE(reader.getErrors().at(0).endsWith(s("arrays and objects are nested deeper than 512 levels")));

    // Exactly one error and no flood of follow-ups shows that reading ends at the first level too
    // many. The next line reaches the limit through object members instead of array items.
    EXPECT_EQ(reader.parse(QString(100000, QLatin1Char('[')), &value), 1);
    EXPECT_EQ(reader.parse(s("{\"a\":").repeated(100000), &value), 1);
}

TEST(VJsonReader, StoresCommentsWhereTheyBelong)
{
    const QString text = s("// about the list\n"
                           "[\n"
                           "  1, // one\n"
                           "  /* before two */\n"
                           "  2\n"
                           "  // after two\n"
                           "]");
    {
        VJsonReader reader(VJsonReader::DEFAULT_FLAGS | VJsonReader::STORE_COMMENTS);
        VJsonValue v;
        // The last comment has no value after it.
        EXPECT_EQ(reader.parse(text, &v), 1);
        EXPECT_TRUE(reader.getErrors().at(0).endsWith(s("Cannot find a value for storing the comment (flag BEFORE)")));
        EXPECT_EQ(v.getCommentArray(), QStringList{s("// about the list\n")});
        EXPECT_EQ(v.getCommentPos(), VJSON_COMMENT_BEFORE);
        // A comment on the same line belongs to the value before it, even across the comma. The
        // stored text of a // comment keeps its newline, while a block comment ends at its closing
        // mark.
        EXPECT_EQ(v.itemAt(0u).getCommentArray(), QStringList{s("// one\n")});
        EXPECT_EQ(v.itemAt(0u).getCommentPos(), VJSON_COMMENT_SAME_LINE);
        EXPECT_EQ(v.itemAt(1u).getCommentArray(), QStringList{s("/* before two */")});
        EXPECT_EQ(v.itemAt(1u).getCommentPos(), VJSON_COMMENT_BEFORE);
        EXPECT_EQ(v.itemAt(1u).getLineNo(), 5);
    }
    {
        VJsonReader reader(VJsonReader::DEFAULT_FLAGS | VJsonReader::STORE_COMMENTS | VJsonReader::COMMENTS_AFTER);
        VJsonValue v;
        // The first comment has no value before it.
        EXPECT_EQ(reader.parse(text, &v), 1);
        EXPECT_TRUE(reader.getErrors().at(0).endsWith(s("Cannot find a value for storing the comment (flag AFTER)")));
        // With COMMENTS_AFTER the block comment goes to the 1 before it, joining "// one" in
        // reading order, although it stands directly above the 2.
        EXPECT_EQ(v.itemAt(0u).getCommentArray(), (QStringList{s("// one\n"), s("/* before two */")}));
        EXPECT_EQ(v.itemAt(1u).getCommentArray(), QStringList{s("// after two\n")});
        EXPECT_EQ(v.itemAt(1u).getCommentPos(), VJSON_COMMENT_AFTER);
    }
    {
        VJsonReader reader; // comments dropped
        VJsonValue v;
        EXPECT_EQ(reader.parse(text, &v), 0);
        // One warning for each of the four comments in the text.
        EXPECT_EQ(reader.getWarningCount(), 4);
        EXPECT_EQ(v.itemAt(0u).getCommentCount(), 0);
    }
}

TEST(VJsonReader, ReplacesTheRootAndWorksWithoutOne)
{
    VJsonValue root;
    root.append(5);
    // Copied before the parse, to show that replacing the root leaves an earlier copy with its
    // single item.
    VJsonValue shared = root;
    VJsonReader reader;
    EXPECT_EQ(reader.parse(s("{\"a\":[]}"), &root), 0);
    EXPECT_TRUE(root.isObject());
    EXPECT_EQ(root.itemAt(s("a")).getLineNo(), 1);
    EXPECT_EQ(shared.size(), 1);
    EXPECT_TRUE(shared.isArray());
    // Without a root the text is still read and its errors counted. Only the second comma is an
    // error; the one before the bracket merely trails.
    EXPECT_EQ(reader.parse(s("[1,,]"), nullptr), 1);
}

TEST(VJsonReader, Utf8NumBytes)
{
    // Both 0x00, with no leading one-bit, and 0x80, with one, give 1, so that answer does not tell
    // a plain ASCII byte from a continuation byte. 0xc3 is 11000011 in binary and gives 2.
    const std::pair<unsigned char, int> cases[] = {{0x00, 1}, {0x7f, 1}, {0x80, 1}, {0xc3, 2}, {0xe2, 3},
                                                   {0xf0, 4}, {0xf8, 5}, {0xfc, 6}, {0xfe, -1}, {0xff, -1}};
    for (const auto& [byte, count] : cases)
        EXPECT_EQ(VJsonReader::UTF8NumBytes(static_cast<char>(byte)), count) << int(byte);
}

} // namespace
