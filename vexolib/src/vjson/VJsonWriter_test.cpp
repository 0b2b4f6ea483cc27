/*
 * Tests the JSON writer by comparing its text with expected layouts and by reading that text back
 * into values. Fixed cases pin down indentation, member order, number and string forms, comments,
 * split strings and refused values. Random documents, generated from a seed, are written in both
 * layouts, read again by a reader that must report neither errors nor warnings, and compared with
 * their source. The last test hands the files to Python's json module and compares what that
 * parser saw, so a mistake shared by writer and reader would still show.
 */
#include "VJsonWriter.h"

#include "VException.h"
#include "VJsonReader.h"
#include "VexoTestSupport.h"
#include "vexoTestPrint.h"
#include "vexoTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

QString s(const char* text)
{
    return QString::fromUtf8(text);
}

// Builds a new writer and an empty string for each call, so nothing carries over from one result
// to the next. The defaults give styled output without base indentation and with three spaces per
// level.
QString written(const VJsonValue& value, int style = VJsonWriter::STYLED, int base = 0, int step = 3)
{
    VJsonWriter writer(style, base, step);
    QString out;
    writer.write(value, out);
    return out;
}

// Uses EXPECT rather than ASSERT because fatal gtest assertions need a function that returns void.
// After a parse error the test is marked as failed and the caller still gets a value to compare.
VJsonValue readStrictly(const QString& text)
{
    VJsonReader reader(0);
    VJsonValue value;
    EXPECT_EQ(reader.parse(text, &value), 0) << reader.getErrors().join(s("\n")).toStdString() << "\n"
                                             << text.toStdString();
    EXPECT_EQ(reader.getWarningCount(), 0);
    return value;
}

// Equal kinds, equal payloads, doubles bit for bit, arrays in order.
bool identical(const VJsonValue& a, const VJsonValue& b)
{
    // The kind counts as well as the value: an INT 5 and a DOUBLE 5.0 differ here, so losing the
    // ".0" in the text would fail a round trip.
    if (a.getType() != b.getType())
        return false;
    switch (a.getType()) {
    case VJSONTYPE_DOUBLE: {
        const double x = a.asDouble(), y = b.asDouble();
        // The operator == would take 0.0 and -0.0 for equal; comparing the bytes notices a lost
        // sign.
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case VJSONTYPE_ARRAY:
        if (a.size() != b.size())
            return false;
        for (unsigned int i = 0; i < static_cast<unsigned int>(a.size()); ++i) {
            if (!identical(a.itemAt(i), b.itemAt(i)))
                return false;
        }
        return true;
    case VJSONTYPE_OBJECT:
        // With equal name lists, each key looked up below exists in both objects.
        if (a.getMemberNames() != b.getMemberNames())
            return false;
        for (const QString& key : a.getMemberNames()) {
            if (!identical(a.itemAt(key), b.itemAt(key)))
                return false;
        }
        return true;
    default:
        return a.isSameAs(b);
    }
}

// Random documents: every kind, text from all over UTF-16 (control
// characters, escapes, surrogate pairs and unpaired surrogates included) and
// doubles drawn from their whole bit range.
class RandomDocuments
{
public:
    // The seed alone decides the documents, so a seed printed by a failing test recreates its
    // document when the same standard library is used.
    explicit RandomDocuments(unsigned int seed)
        : _random(seed)
    {
    }

    VJsonValue document()
    {
        VJsonValue root(pick(2) ? VJSONTYPE_ARRAY : VJSONTYPE_OBJECT);
        fill(root, 0);
        return root;
    }

private:
    // Gives 0 to n - 1, both included. n must be at least 1, because n - 1 wraps around for an
    // unsigned 0.
    unsigned int pick(unsigned int n) { return std::uniform_int_distribution<unsigned int>(0, n - 1)(_random); }

    // Builds a text from 0 to 11 random pieces, so empty texts, and with them empty member names,
    // occur too. A piece is one UTF-16 unit, except in case 4, where it is a surrogate pair of
    // two.
    QString text()
    {
        static const char16_t specials[] = {'"', '\\', '/', '\b', '\f', '\n', '\r', '\t', 0x01, 0x1f, 0x7f, 0};
        QString t;
        const unsigned int length = pick(12);
        for (unsigned int i = 0; i < length; ++i) {
            switch (pick(6)) {
            case 0:
                t += QChar(char16_t(0x20 + pick(0x5f)));
                break;
            case 1:
                t += QChar(specials[pick(std::size(specials))]);
                break;
            case 2:
                t += QChar(char16_t(0x80 + pick(0x180)));
                break;
            case 3:
                t += QChar(char16_t(0x400 + pick(0xd000 - 0x400)));
                break;
            case 4: {
                // The range is 0x10000 to 0x10ffff, the code points that UTF-16 can hold only as a
                // pair.
                const char32_t code = 0x10000 + pick(0x100000);
                t += QString::fromUcs4(&code, 1);
                break;
            }
            default:
                // Covers 0xd800 to 0xdfff, high and low halves alike. Two such pieces in a row can
                // still happen to form a valid pair.
                t += QChar(char16_t(0xd800 + pick(0x800))); // unpaired
                break;
            }
        }
        return t;
    }

    // Fills all 64 bits at random, which spreads the values over all exponents, tiny and huge.
    // Patterns for infinity and NaN are drawn again, since JSON has no form for them. Half of the
    // results are divided by 1 to 1000, which keeps them finite.
    double number()
    {
        for (;;) {
            quint64 bits = (quint64(_random()) << 32) | _random();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (std::isfinite(d))
                return pick(2) ? d : d / (1 + pick(1000));
        }
    }

    // Picks among seven numbers for six kinds of value: 5 and 6 both lead to a text, which makes
    // texts twice as likely as the others.
    VJsonValue scalar()
    {
        switch (pick(7)) {
        case 0:
            return VJsonValue();
        case 1:
            return VJsonValue(pick(2) == 1);
        case 2:
            return VJsonValue(static_cast<int>(_random()));
        case 3: // a UINT that does not fit an INT, or it reads back as one
            // Runs from 2147483648 to 4294967294, so the sum never overflows an unsigned int.
            return VJsonValue(static_cast<unsigned int>(INT_MAX) + 1u + pick(INT_MAX));
        case 4:
            return VJsonValue(number());
        default:
            return VJsonValue(text());
        }
    }

    // Adds up to five children and calls itself for nested containers. In an object a repeated
    // random key overwrites the earlier member, so fewer members than `count` may remain.
    void fill(VJsonValue& container, int depth)
    {
        const unsigned int count = pick(6);
        for (unsigned int i = 0; i < count; ++i) {
            VJsonValue child;
            // Above depth 4, two draws in ten give a nested container. At depth 4 the fixed 9
            // always gives a scalar, which ends the recursion.
            const unsigned int kind = depth < 4 ? pick(10) : 9;
            if (kind < 2) {
                child = VJsonValue(kind == 0 ? VJSONTYPE_ARRAY : VJSONTYPE_OBJECT);
                fill(child, depth + 1);
            } else {
                child = scalar();
            }
            if (container.isArray())
                container.append(child);
            else
                container[text()] = child;
        }
    }

    std::mt19937 _random;
};

// Besides the default layout, checks that without STYLED the line breaks stay but base and step
// have no effect. An empty array still takes two lines.
TEST(VJsonWriter, LayoutOfTheDefaultWriter)
{
    VJsonValue v;
    v[s("a")].append(1);
    v[s("a")].append(2);
    v[s("b")] = true;
    v[s("c")] = VJsonValue(VJSONTYPE_ARRAY);
    EXPECT_EQ(written(v), s("{\n"
                            "   \"a\" : [\n"
                            "      1,\n"
                            "      2\n"
                            "   ],\n"
                            "   \"b\" : true,\n"
                            "   \"c\" : [\n"
                            "   ]\n"
                            "}\n"));
    EXPECT_EQ(written(v, 0, 4, 8), s("{\n\"a\" : [\n1,\n2\n],\n\"b\" : true,\n\"c\" : [\n]\n}\n"));
    EXPECT_EQ(written(v, VJsonWriter::STYLED, 2, 1).split(QLatin1Char('\n')).at(2), s("    1,"));
}

// Keys are ordered by character code, so "Mid" comes before "alpha", and "b" before the longer
// "beta". An EMPTY element of an array is written as null instead of being left out, which keeps
// the positions of the other elements.
TEST(VJsonWriter, MembersInKeyOrderWithoutEmptyOnes)
{
    VJsonValue v;
    for (const char* key : {"zeta", "alpha", "Mid", "beta", "b"})
        v[s(key)] = 1;
    v[s("never set")];         // an EMPTY member, left out
    v[s("list")][2u] = s("x"); // elements 0 and 1 are NULL
    v[s("list")].append(VJsonValue(VJSONTYPE_EMPTY));
    const QString text = written(v, 0);
    EXPECT_EQ(text, s("{\n\"Mid\" : 1,\n\"alpha\" : 1,\n\"b\" : 1,\n\"beta\" : 1,\n"
                      "\"list\" : [\nnull,\nnull,\n\"x\",\nnull\n],\n\"zeta\" : 1\n}\n"));

    VJsonValue onlyEmpty;
    // Access by key alone creates the member and turns the value into an object, hence the braces
    // in the expected text.
    onlyEmpty[s("x")];
    EXPECT_EQ(written(onlyEmpty, 0), s("{\n}\n"));
}

TEST(VJsonWriter, NumbersAndText)
{
    struct Case
    {
        VJsonValue value;
        const char* text;
    };
    // Whole doubles keep a ".0" so that they read back as doubles. The smallest int is spelled as
    // a subtraction because 2147483648 does not fit an int. Of the control characters, 0x1f is
    // escaped but 0x7f is not. The "x" between the two surrogates keeps them from forming a valid
    // pair, so each has to appear as an escape.
    const Case cases[] = {
        {VJsonValue(3.14159265), "3.14159265"},
        {VJsonValue(1234567.5), "1234567.5"},
        {VJsonValue(0.1), "0.1"},
        {VJsonValue(5.0), "5.0"},
        {VJsonValue(-0.0), "-0.0"},
        {VJsonValue(1e300), "1e+300"},
        {VJsonValue(100.0), "100.0"},
        {VJsonValue(9007199254740992.0), "9007199254740992.0"},
        {VJsonValue(1.2345678901234567e19), "1.2345678901234567e+19"},
        {VJsonValue(-1152921504606846976.0), "-1.152921504606847e+18"},
        {VJsonValue(std::numeric_limits<double>::denorm_min()), "5e-324"},
        {VJsonValue(-2147483647 - 1), "-2147483648"},
        {VJsonValue(4294967295u), "4294967295"},
        {VJsonValue(false), "false"},
        {VJsonValue(), "null"},
        {VJsonValue(s("q\" b\\ s/ \b\f\n\r\t \x01\x1f\x7f")), "\"q\\\" b\\\\ s\\/ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f\""},
        {VJsonValue(s("é € 😀 ключ")), "\"é € 😀 ключ\""},
        {VJsonValue(QString(QChar(char16_t(0xd800))) + s("x") + QChar(char16_t(0xdc00))), "\"\\ud800x\\udc00\""},
    };
    for (const Case& c : cases) {
        VJsonValue list;
        list.append(c.value);
        EXPECT_EQ(written(list, 0), s("[\n") + s(c.text) + s("\n]\n"));
    }
    // The text conversion keeps its six digits.
    EXPECT_EQ(VJsonValue(3.14159265).asString(), s("3.14159"));
}

// Digits of a number's text that carry its value: the mantissa without
// sign, point, leading zeros and trailing zeros.
int significantDigits(const QString& number)
{
    QString mantissa = number.section(QLatin1Char('e'), 0, 0);
    mantissa.remove(QLatin1Char('-')).remove(QLatin1Char('.'));
    qsizetype first = 0;
    while (first < mantissa.size() && mantissa.at(first) == QLatin1Char('0'))
        ++first;
    qsizetype last = mantissa.size();
    while (last > first && mantissa.at(last - 1) == QLatin1Char('0'))
        --last;
    return static_cast<int>(last - first);
}

// Takes four values for each binary exponent, from the smallest subnormal numbers up to the
// largest finite ones. The shortest form from std::to_chars is the yardstick. Only digit counts
// are compared, since the two may place the point and exponent differently.
TEST(VJsonWriter, DoublesHaveTheFewestDigitsThatReadBackAtEveryMagnitude)
{
    std::mt19937_64 random(36);
    for (int exponent = -1074; exponent <= 1023; ++exponent) {
        for (int i = 0; i < 4; ++i) {
            // Shifting by 12 leaves 52 random bits, and dividing by 2 to the power 52 maps them to
            // 0 up to but not including 1. The mantissa is therefore at least 1 and below 2.
            const double mantissa = 1.0 + static_cast<double>(random() >> 12) / 4503599627370496.0;
            const double d = std::ldexp(mantissa, exponent) * (i % 2 ? -1 : 1);
            if (!std::isfinite(d) || d == 0)
                continue;
            char shortest[40];
            // to_chars does not end its text with a zero, so the length is taken from the returned
            // end pointer.
            const auto end = std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific).ptr;
            VJsonValue list;
            list.append(d);
            // A list with one element is written as "[", the number and "]" on separate lines;
            // section 1 is the bare number.
            const QString number = written(list, 0).section(QLatin1Char('\n'), 1, 1);
            EXPECT_EQ(significantDigits(number), significantDigits(QString::fromLatin1(shortest, end - shortest)))
                << number.toStdString();
            EXPECT_EQ(readStrictly(s("[") + number + s("]")).itemAt(0u).asDouble(), d) << number.toStdString();
        }
    }
}

// The bad number sits under "zz", behind the valid member "ok", so the writer meets it only after
// a valid part of the document. The output string must keep its old content even then.
TEST(VJsonWriter, RefusesWhatJsonCannotHold)
{
    VJsonWriter writer;
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        VJsonValue v;
        v[s("ok")] = 1;
        v[s("zz")].append(bad);
        QString out = s("kept");
        EXPECT_THROW(writer.write(v, out), VException);
        EXPECT_EQ(out, s("kept"));
    }
    QString out;
    try {
        writer.write(VJsonValue(VJSONTYPE_EMPTY), out);
        ADD_FAILURE() << "an EMPTY value was written";
    } catch (const VException& e) {
        EXPECT_NE(strstr(e.what(), "VJsonWriter::WriteEmpty() cannot be called (not a valid JSON text"), nullptr);
    }
    EXPECT_TRUE(out.isEmpty());
}

// A comment behind a closing bracket, like "three", belongs to the whole array and is written
// beside its opening bracket. With COMMENTS_AFTER each comment gets a line of its own below its
// value.
TEST(VJsonWriter, Comments)
{
    VJsonReader reader(VJsonReader::DEFAULT_FLAGS | VJsonReader::STORE_COMMENTS);
    VJsonValue v;
    ASSERT_EQ(reader.parse(s("// head\n[\n1, // one\n/* two */\n2,\n[3] // three\n]"), &v), 0)
        << reader.getErrors().join(s("\n")).toStdString();
    EXPECT_EQ(written(v, VJsonWriter::STYLED | VJsonWriter::WRITE_COMMENTS),
              s("// head\n"
                "[\n"
                "   1, // one\n"
                "   /* two */\n"
                "   2,\n"
                "   [ // three\n"
                "      3\n"
                "   ]\n"
                "]\n"));
    EXPECT_EQ(written(v, VJsonWriter::STYLED | VJsonWriter::WRITE_COMMENTS | VJsonWriter::COMMENTS_AFTER),
              s("[\n"
                "   1,\n"
                "   // one\n"
                "   2,\n"
                "   /* two */\n"
                "   [\n"
                "      3\n"
                "   ]\n"
                "   // three\n"
                "]\n"
                "// head\n"));
    // The document holds only numbers and arrays, so a slash could come only from a comment.
    EXPECT_FALSE(written(v).contains(QLatin1Char('/')));

    // What the writer writes with comments reads back with them.
    VJsonValue again;
    ASSERT_EQ(reader.parse(written(v, VJsonWriter::STYLED | VJsonWriter::WRITE_COMMENTS), &again), 0);
    EXPECT_EQ(again.itemAt(0u).getCommentArray(), v.itemAt(0u).getCommentArray());
    EXPECT_EQ(again.getCommentArray(), v.getCommentArray());
}

// The text is split behind its line break, and the second piece is indented further. Two adjacent
// strings are not strict JSON, so readStrictly() would fail here on the warning.
TEST(VJsonWriter, SplitStrings)
{
    VJsonValue v;
    v.append(s("a\nb"));
    EXPECT_EQ(written(v, VJsonWriter::STYLED | VJsonWriter::SPLIT_STRINGS), s("[\n   \"a\\n\"\n         \"b\"\n]\n"));
    VJsonReader reader; // joins the pieces again, with a warning
    VJsonValue back;
    EXPECT_EQ(reader.parse(written(v, VJsonWriter::STYLED | VJsonWriter::SPLIT_STRINGS), &back), 0);
    EXPECT_TRUE(back.isSameAs(v));
}

// Writes each document both without style and styled. The ASSERT stops at the first difference and
// prints the seed.
TEST(VJsonWriter, RandomDocumentsReadBackExactly)
{
    for (unsigned int seed = 1; seed <= 300; ++seed) {
        RandomDocuments random(seed);
        const VJsonValue doc = random.document();
        for (int style : {0, int(VJsonWriter::STYLED)}) {
            const QString text = written(doc, style);
            const VJsonValue back = readStrictly(text);
            ASSERT_TRUE(identical(doc, back)) << "seed " << seed << "\n" << text.toStdString();
        }
    }
}

// An outside parser accepts every document the writer produces and sees the
// same values in it.
TEST(VJsonWriter, OutsideParserAgrees)
{
    const char* python = "/usr/bin/python3";
    VEXO_REQUIRE_PROGRAM(python);
    vexotest::TempDir dir;

    QList<VJsonValue> docs;
    for (unsigned int seed = 1000; seed < 1150; ++seed)
        docs.append(RandomDocuments(seed).document());
    VJsonValue fixed;
    fixed[s("text")] = s("\x01 \" \\ / é 😀");
    fixed[s("numbers")].append(5.0);
    fixed[s("numbers")].append(-0.0);
    fixed[s("numbers")].append(1e-300);
    fixed[s("numbers")].append(4294967295u);
    fixed[s("numbers")].append(-2147483647 - 1);
    fixed[s("empty")] = VJsonValue(VJSONTYPE_OBJECT);
    docs.append(fixed);

    // Files are passed to the script in the order of `docs`, so output line i belongs to document
    // i. Even ones are styled, odd ones are not. Each QFile closes at the end of its round, which
    // puts the data on disk before Python starts.
    QStringList files;
    for (int i = 0; i < docs.size(); ++i) {
        const QString path = dir.file(QStringLiteral("%1.json").arg(i));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(written(docs.at(i), i % 2 ? 0 : int(VJsonWriter::STYLED)).toUtf8());
        files.append(path);
    }

    // Strict reading (no NaN or Infinity, valid UTF-8, no raw control
    // characters), then one canonical ASCII line per document.
    const QString script = s("import json, sys\n"
                             "def refuse(name):\n"
                             "    raise ValueError(name)\n"
                             "for name in sys.argv[1:]:\n"
                             "    with open(name, encoding='utf-8', errors='strict') as f:\n"
                             "        value = json.loads(f.read(), parse_constant=refuse)\n"
                             "    print(json.dumps(value, ensure_ascii=True, sort_keys=True))\n");
    QProcess process;
    // The script prints ASCII only, because unpaired surrogates cannot be encoded as UTF-8. It
    // prints no line breaks inside a document, which the count of lines below depends on. A
    // refused document raises an exception, and the exit code is then not 0.
    process.start(s(python), QStringList{s("-c"), script} + files);
    ASSERT_TRUE(process.waitForFinished(120000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), docs.size());
    for (int i = 0; i < docs.size(); ++i)
        EXPECT_TRUE(identical(readStrictly(lines.at(i)), docs.at(i))) << i << "\n" << lines.at(i).toStdString();
}

} // namespace
