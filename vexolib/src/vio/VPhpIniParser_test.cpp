/*
 * Checks the INI parser against results written out by hand. Text reaches it in two ways: as real
 * files through addFile and addDirectory, where decoding, logging and file errors matter, or from
 * memory through a subclass that opens up the protected stream reader. Stored results are mostly
 * compared as the whole list of declarations, so an extra, missing or misplaced one fails the
 * test. The standard error log level is shared by the whole process, so the helper that raises it
 * puts it back afterwards.
 */
#include "VPhpIniParser.h"

#include "VDebug.h"
#include "VException.h"
#include "VexoTestSupport.h"
#include "vexoTestPrint.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using vexotest::TempDir;

namespace {

using Entries = QList<QPair<QString, QString>>;

// Decodes as UTF-8, so a literal such as "caf\xc3\xa9" becomes four characters.
QString s(const char* text)
{
    return QString::fromUtf8(text);
}

// Builds the expected list in the order given, because the lists are compared element by element
// and order counts.
Entries entries(std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    Entries result;
    for (const auto& p : pairs)
        result.append(qMakePair(s(p.first), s(p.second)));
    return result;
}

// Exposes the stream reader with its only-key.
class TextParser : public VPhpIniParser
{
public:
    using VPhpIniParser::VPhpIniParser;
    void parse(const QByteArray& text, const QString& onlyKey = QString())
    {
        // QBuffer needs a non-const array and does not own it. The copy is declared before the
        // buffer and the buffer before the stream, so each outlives what reads from it.
        QByteArray copy = text;
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        QTextStream stream(&buffer);
        // The stream argument selects the protected overload of read. No file is involved, so the
        // tests that use this helper have no path to set up.
        read(stream, onlyKey);
    }
};

using vexotest::writeFile;

// Reads `text` as the file "case.ini" of `dir` with NOTICE lines on standard
// error enabled; answers what was logged.
std::string addFileLogged(VPhpIniParser& parser, const TempDir& dir, const QByteArray& text)
{
    const QString path = dir.file(s("case.ini"));
    writeFile(path, text);
    // The old level is kept so that later tests run with the one they expect. Without NOTICE
    // enabled here, a skipped line would look the same as a silently accepted one.
    const int level = VDebug::getDebugLevel(VDebug::STDERR);
    VDebug::setDebugLevel(VDebug::STDERR, VDebug::NOTICE);
    // Capture starts after the file is written and ends right after addFile, so the returned text
    // belongs to the parse alone.
    testing::internal::CaptureStderr();
    parser.addFile(path);
    const std::string err = testing::internal::GetCapturedStderr();
    VDebug::setDebugLevel(VDebug::STDERR, level);
    return err;
}

TEST(VPhpIniParser, LineGrammar)
{
    struct Case
    {
        const char* line;
        const char* key;   // null: nothing stored
        const char* value;
        // Matched as a part of the log text, so a case may give only a fragment such as "missing
        // closing quote.".
        const char* logged; // expected log text, or null for silence
        const char* key2 = nullptr; // a second declaration, if any
        const char* value2 = nullptr;
    };
    // The same character can count differently by position: "a = x;y" gives "x", because ';'
    // starts a comment after some value text, while "a = ;x ; y" keeps ";x ; y" whole, because the
    // value begins with ';'. In the Latin-1 case the single byte E9 becomes U+00E9, which the
    // expected value spells as the UTF-8 bytes C3 A9. Texts such as "a = 1" have no line end, so a
    // last line must parse without one.
    const Case cases[] = {
        {"a = 1", "a", "1", nullptr},
        {"  a\t=\t 1 2  ", "a", "1 2", nullptr},
        {"a =", "a", "", nullptr},
        {"a = b=c", "a", "b=c", nullptr},
        {"a = \"x;y\" ; comment", "a", "x;y", nullptr},
        {"a = \"\"", "a", "", nullptr},
        {"a = \" padded \"", "a", " padded ", nullptr},
        {"a = x ; comment", "a", "x", nullptr},
        {"a = x;y", "a", "x", nullptr},
        {"a = ;x", "a", ";x", nullptr},
        {"a = ;x ; y", "a", ";x ; y", nullptr},
        {"a = x \"q\" y", "a", "x \"q\" y", nullptr},
        {"a = \"q\\\"", "a", "q\\", nullptr},                       // no escapes
        {"a = ${HOME}", "a", "${HOME}", nullptr},                    // nothing expanded
        {"a = On", "a", "On", nullptr},
        {"#a = 1", "#a", "1", nullptr},
        {"a.b_c = caf\xc3\xa9", "a.b_c", "caf\xc3\xa9", nullptr},
        {"a = \"abc", nullptr, nullptr, "VPhpIniParser: couldn't parse ' a = \"abc '. missing closing quote."},
        {"a = \"abc\" def", nullptr, nullptr, "VPhpIniParser: couldn't parse ' a = \"abc\" def '. missing closing quote."},
        {"a = \"", nullptr, nullptr, "missing closing quote."},
        {"= 1", nullptr, nullptr, "VPhpIniParser: couldn't parse ' = 1 '"},
        {"no equals sign", nullptr, nullptr, "VPhpIniParser: couldn't parse ' no equals sign '"},
        {"; a = 1", nullptr, nullptr, nullptr},
        {"[section]", nullptr, nullptr, nullptr},
        {"[a = 1]", nullptr, nullptr, nullptr},
        {"   ", nullptr, nullptr, nullptr},
        // Line ends: a lone CR ends a line as LF and CR LF do.
        {"a = 1\rb = 2\r", "a", "1", nullptr, "b", "2"},
        {"a = \"x\"\r\n\r\nb = 2", "a", "x", nullptr, "b", "2"},
        // Bytes that are not UTF-8 are Latin-1 characters, not U+FFFD.
        {"a = caf\xe9", "a", "caf\xc3\xa9", "case.ini is not valid UTF-8; read as Latin-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        // A new parser for each case, since declarations accumulate and would otherwise carry over
        // into the next comparison.
        VPhpIniParser parser;
        const std::string err = addFileLogged(parser, dir, c.line);
        // Tested first, because a case with a second declaration also has a first one and would
        // match the next branch too.
        if (c.key2) {
            EXPECT_EQ(parser.entriesByDeclarationOrder(), entries({{c.key, c.value}, {c.key2, c.value2}}));
        } else if (c.key) {
            EXPECT_EQ(parser.entriesByDeclarationOrder(), entries({{c.key, c.value}}));
        } else {
            EXPECT_TRUE(parser.entriesByDeclarationOrder().isEmpty());
        }
        if (c.logged) {
            EXPECT_NE(err.find(c.logged), std::string::npos) << err;
            EXPECT_NE(err.find("NOTICE"), std::string::npos) << err;
        } else {
            // Comments, section headers and blank lines must be skipped without a word; only
            // malformed lines are logged.
            EXPECT_EQ(err, "");
        }
    }
}

TEST(VPhpIniParser, DeclarationsAccumulateAndSetReplaces)
{
    TextParser parser;
    // Mixes CR LF and LF, and declares "a" both before any section and inside [two]. Both land
    // under the one global key, with "b" between them.
    parser.parse("a = 1\r\n[one]\r\nb = x\r\n[two]\na = 2\n");
    EXPECT_EQ(parser.stringValue(s("a")), s("2"));
    EXPECT_EQ(parser.values(s("a")), QList<QString>({s("1"), s("2")}));
    EXPECT_EQ(parser.longValues(s("a")), QList<long>({1, 2}));
    EXPECT_EQ(parser.entriesByDeclarationOrder(), entries({{"a", "1"}, {"b", "x"}, {"a", "2"}}));

    // The declarations were a=1, b=x, a=2. Setting "a" drops both of its entries and puts 3 where
    // the first stood, so the order becomes a=3, b=x.
    parser.setLong(s("a"), 3);
    EXPECT_EQ(parser.values(s("a")), QList<QString>({s("3")}));
    EXPECT_EQ(parser.entriesByDeclarationOrder(), entries({{"a", "3"}, {"b", "x"}}));

    parser.addString(s("b"), s("y"));
    parser.addLong(s("c"), -7);
    // Setting a key that does not exist yet adds it at the end, like a first declaration.
    parser.setString(s("d"), s("new"));
    EXPECT_EQ(parser.entriesByDeclarationOrder(),
              entries({{"a", "3"}, {"b", "x"}, {"b", "y"}, {"c", "-7"}, {"d", "new"}}));
    const QHash<QString, QList<QString>> byKey = parser.entriesOrderedByKey();
    // Five declarations but four keys, since "b" holds two values.
    EXPECT_EQ(byKey.size(), 4);
    EXPECT_EQ(byKey.value(s("b")), QList<QString>({s("x"), s("y")}));

    EXPECT_TRUE(parser.contains(s("c")));
    EXPECT_FALSE(parser.contains(s("e")));
    EXPECT_EQ(parser.value(s("e")), QString());
    EXPECT_TRUE(parser.stringValues(s("e")).isEmpty());
    EXPECT_EQ(parser.longValue(s("c")), -7);
    EXPECT_EQ(parser.longValue(s("e")), 0);
}

TEST(VPhpIniParser, LongConversion)
{
    TextParser parser;
    parser.parse("n = 42\nempty =\nword = 12abc\n");
    EXPECT_EQ(parser.longValue(s("n")), 42);
    EXPECT_EQ(parser.longValue(s("empty")), 0);
    // This number does not fit in 32 bits, so the conversion must use the full width of a 64-bit
    // long.
    EXPECT_EQ(VPhpIniParser::toLongValue(s("-9000000000"), s("k")), -9000000000L);
    try {
        parser.longValue(s("word"));
        // FAIL records the failure and returns from the test; it does not throw, so the handler
        // below sees only the parser's exception.
        FAIL() << "no exception";
    } catch (const VException& e) {
        EXPECT_STREQ(e.what(), "can't convert value 12abc to long (the key is word)");
    }
    // Differs from longValue, which turned the same empty value into 0 above: the list form
    // converts each value strictly.
    EXPECT_THROW(parser.longValues(s("empty")), VException) << "an empty value is no number";
}

TEST(VPhpIniParser, PrefixesOnlyKeyAndHandler)
{
    const QByteArray text = "vem.a = 1\nvexo.b = 2\nother = 3\nvem.c = veto\n";

    // An empty prefix list accepts no key at all, unlike the default constructor, which accepts
    // every key.
    TextParser none{QStringList()};
    none.parse(text);
    EXPECT_TRUE(none.entriesByDeclarationOrder().isEmpty());

    TextParser some{QStringList{s("vem."), s("vexo.")}};
    some.parse(text);
    EXPECT_EQ(some.entriesByDeclarationOrder(),
              entries({{"vem.a", "1"}, {"vexo.b", "2"}, {"vem.c", "veto"}}));

    TextParser only;
    // The blanks around the key are deliberate: it is trimmed before it is compared.
    only.parse(text, s("  vexo.b "));
    EXPECT_EQ(only.entriesByDeclarationOrder(), entries({{"vexo.b", "2"}}));

    struct Veto : VPhpIniParserHandler
    {
        bool handleEntry(const QString& key, const QString& value) override
        {
            // Recorded before the verdict, so a vetoed key shows up here although the parser does
            // not store it.
            seen.append(key);
            return value != QLatin1String("veto");
        }
        QStringList seen;
    } handler;
    // The parser only borrows the handler, which is declared first and therefore outlives it.
    TextParser vetoed{QStringList{s("vem.")}, &handler};
    vetoed.parse(text);
    EXPECT_EQ(handler.seen, QStringList({s("vem.a"), s("vem.c")})) << "only keys that passed the prefixes";
    EXPECT_EQ(vetoed.entriesByDeclarationOrder(), entries({{"vem.a", "1"}}));
}

TEST(VPhpIniParser, FilesAndDirectories)
{
    TempDir dir;
    const QString conf = dir.file(s("conf.d"));
    // Each file sets "k" to a value naming its source, so the values of "k" later spell out the
    // order of reading. The text file and the directory named sub.ini must leave no trace.
    ASSERT_TRUE(QDir().mkdir(conf));
    // Byte order of names: "C.ini" < "a.ini" < "b.INI" < "z.ini".
    writeFile(conf + s("/z.ini"), "k = z\n");
    writeFile(conf + s("/a.ini"), "k = a\nonly.a = 1\n");
    writeFile(conf + s("/b.INI"), "k = b\n");
    writeFile(conf + s("/C.ini"), "k = C\n");
    writeFile(conf + s("/c.txt"), "k = txt\n");
    writeFile(conf + s("/.hidden.ini"), "k = hidden\n");
    ASSERT_TRUE(QDir().mkdir(conf + s("/sub.ini")));
    // The three leading bytes are the UTF-8 byte-order mark. The hex escape ends at 'k', which is
    // not a hex digit.
    writeFile(dir.file(s("php.ini")), "\xef\xbb\xbfk = main\n");
    // A name that is not valid UTF-8 ("\xff" sorts after every other).
    {
        // Built as raw bytes and created with open, because a QString cannot be relied on to carry
        // the lone byte FF into a file name.
        const QByteArray odd = QFile::encodeName(conf) + "/\xff.ini";
        const int fd = ::open(odd.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "k = odd\n", 8), 8);
        ::close(fd);
    }

    VPhpIniParser parser;
    parser.addFile(dir.file(s("php.ini")));
    parser.addDirectory(conf);
    // "main" comes first because php.ini was added first. In the directory '.' (2E) sorts before
    // 'C' (43), 'a' (61) and finally FF, so the hidden file leads and the odd name ends the list.
    EXPECT_EQ(parser.values(s("k")),
              QList<QString>({s("main"), s("hidden"), s("C"), s("a"), s("b"), s("z"), s("odd")}))
        << "the byte-order mark is not part of the first key";
    EXPECT_EQ(parser.stringValue(s("k")), s("odd"));
    EXPECT_EQ(parser.path(), QStringList({dir.file(s("php.ini")), conf}));

    struct Case
    {
        const char* label;
        std::function<void()> call;
        QString message;
    };
    const QString missing = dir.file(s("missing.ini"));
    // The calls use the parser filled above, so the checks after the loop can show that failures
    // leave its path and values unchanged.
    const Case cases[] = {
        {"file is a directory", [&] { parser.addFile(conf); },
         QStringLiteral("Error: \"%1\" is not a regular file").arg(conf)},
        {"missing file", [&] { parser.addFile(missing); },
         QStringLiteral("Error: \"%1\" is not a regular file").arg(missing)},
        {"directory is a file", [&] { parser.addDirectory(dir.file(s("php.ini"))); },
         QStringLiteral("Error: \"%1\" is not a directory").arg(dir.file(s("php.ini")))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const VException& e) {
            // Only the end is compared, so text in front of the message does not matter.
            EXPECT_TRUE(QString::fromUtf8(e.what()).endsWith(c.message)) << e.what();
            EXPECT_NE(e.getLine(), 0u);
        }
    }
    EXPECT_EQ(parser.path().size(), 2) << "failed additions are not recorded";
    EXPECT_EQ(parser.values(s("k")).size(), 7) << "what was read stays";
}

TEST(VPhpIniParser, UnreadableFileIsReported)
{
    // Root reads every file: as root, the parser runs in a child that has
    // become "nobody".
    TempDir dir;
    ::chmod(dir.path().toLocal8Bit().constData(), 0755);
    const QString path = dir.file(s("secret.ini"));
    writeFile(path, "k = 1\n");
    // Not even the owner may read the file, so the test also works when run by an ordinary user.
    QFile::setPermissions(path, QFileDevice::WriteOwner);
    const QString expected = QStringLiteral("Error: can't open \"%1\" for parsing").arg(path);

    vexotest::Child child([&] {
        // The group is changed first: once the user id is no longer root, setgid would be refused.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return 10;
        VPhpIniParser parser;
        try {
            parser.addFile(path);
            return 1;
        } catch (const VException& e) {
            // Both the message and the empty path are checked here, since the child can report
            // back only through its exit status.
            return QString::fromUtf8(e.what()).endsWith(expected) && parser.path().isEmpty() ? 0 : 2;
        }
    });
    const int status = child.wait();
    // The exit status is meaningful only after a normal exit, not when a signal ended the child.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no exception, 2: another text, 10: cannot drop root";
}

} // namespace
