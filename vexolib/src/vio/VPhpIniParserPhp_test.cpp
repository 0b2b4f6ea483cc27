// Compares the parser with PHP 8.2's own INI readers: parse_ini_string in
// raw mode, and the engine's php.ini view (get_cfg_var) for a file loaded
// with -c and for a scan directory.
#include "VPhpIniParser.h"

#include "VDebug.h"
#include "VexoTestSupport.h"
#include "vexoTestPrint.h"
#include "vexoTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>

#include <optional>
#include <random>

using vexotest::TempDir;

namespace {

const char* const php = "/usr/bin/php8.2";

// What PHP makes of an INI file: its raw-mode parse (null when the whole
// text is refused) and the configuration values of the asked keys (keys
// without a value are left out).
struct PhpView
{
    std::optional<QMap<QString, QString>> raw;
    QMap<QString, QString> config;
    QString errors;
};

const char* const phpScript = R"(
$r = @parse_ini_string(file_get_contents($argv[1]), false, INI_SCANNER_RAW);
if ($r === false) { echo "F\n"; }
else foreach ($r as $k => $v) echo "R ", bin2hex($k), " ", is_string($v) ? bin2hex($v) : "!", "\n";
foreach (array_slice($argv, 2) as $k) {
  $v = get_cfg_var($k);
  if (is_string($v)) echo "C ", bin2hex($k), " ", bin2hex($v), "\n";
}
)";

// Runs PHP with `-c configFile` (or, when `scanDir` is given, an empty
// php.ini and that scan directory); `rawFile` is parsed in raw mode.
PhpView askPhp(const QString& configFile, const QString& rawFile, const QStringList& keys,
               const QString& scanDir = QString())
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("PHP_INI_SCAN_DIR"));
    env.insert(QStringLiteral("HOME"), QStringLiteral("/nonexistent-home"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    QStringList args;
    if (scanDir.isEmpty())
        args << QStringLiteral("-n");
    else
        env.insert(QStringLiteral("PHP_INI_SCAN_DIR"), scanDir);
    args << QStringLiteral("-c") << configFile << QStringLiteral("-r") << QString::fromLatin1(phpScript)
         << QStringLiteral("--") << rawFile << keys;
    process.setProcessEnvironment(env);
    process.start(QString::fromLatin1(php), args);
    PhpView view;
    if (!process.waitForFinished(60000)) {
        view.errors = QStringLiteral("php did not finish");
        return view;
    }
    view.errors = QString::fromUtf8(process.readAllStandardError());
    QMap<QString, QString> raw;
    bool refused = false;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (line == "F")
            refused = true;
        if (parts.size() != 3)
            continue;
        const QString key = QString::fromUtf8(QByteArray::fromHex(parts[1]));
        const QString value = QString::fromUtf8(QByteArray::fromHex(parts[2]));
        if (parts[0] == "R")
            raw.insert(key, value);
        else if (parts[0] == "C")
            view.config.insert(key, value);
    }
    if (!refused)
        view.raw = raw;
    return view;
}

// Our value of every key, last declaration winning.
QMap<QString, QString> ourValues(const VPhpIniParser& parser)
{
    QMap<QString, QString> values;
    for (const auto& entry : parser.entriesByDeclarationOrder())
        values.insert(entry.first, entry.second);
    return values;
}

// Generates INI text from the part of the grammar where this parser and PHP
// agree: keys [A-Za-z][A-Za-z0-9_.]*, values without " $ = { } \ ' ! ~ & |
// ^ ( ) [ ] # and without PHP's boolean words or constant names, no value
// starting with ';', no quote after a quoted value's closing quote, and no
// blank before a section header.
class IniGenerator
{
public:
    explicit IniGenerator(unsigned seed) : _random(seed) {}

    QByteArray file(const QList<QByteArray>& keys)
    {
        QByteArray text;
        const int lines = pick(20, 60);
        for (int i = 0; i < lines; ++i) {
            switch (pick(0, 9)) {
            case 0: text += blanks() + "; " + words(0, 4) + blanks(); break;
            case 1: text += "[" + word() + (chance(3) ? " " + word() : QByteArray()) + "]"; break;
            case 2: text += blanks(); break;
            default: text += declaration(keys.at(pick(0, static_cast<int>(keys.size()) - 1))); break;
            }
            text += chance(4) ? "\r\n" : chance(8) ? "\r" : "\n";
        }
        return text;
    }

    QList<QByteArray> keys(int count)
    {
        static const char first[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        static const char rest[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.";
        QList<QByteArray> result;
        while (result.size() < count) {
            QByteArray key = "vx";
            key += first[pick(0, sizeof first - 2)];
            const int length = pick(0, 8);
            for (int i = 0; i < length; ++i)
                key += rest[pick(0, sizeof rest - 2)];
            if (!result.contains(key))
                result.append(key);
        }
        return result;
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(_random); }
    bool chance(int oneIn) { return pick(1, oneIn) == 1; }

private:
    QByteArray blanks()
    {
        static const char* const options[] = {"", "", " ", "  ", "\t", " \t "};
        return options[pick(0, 5)];
    }

    // A word holding at least one lower-case letter, so that it is never a
    // PHP constant, and never one of the boolean words.
    QByteArray word()
    {
        static const char* const pieces[] = {"a", "b", "x", "k", "Z", "Q", "0", "7", "42", "1.5e3", "0x1F",
                                             "-", "/", ":", ",", "@", "+", "*", "%", "<", ">", "?",
                                             "_", ".", "caf\xc3\xa9", "\xe2\x82\xac"};
        static const QList<QByteArray> reserved = {"true", "false", "on", "off", "yes", "no", "none", "null"};
        QByteArray w;
        const int length = pick(1, 5);
        for (int i = 0; i < length; ++i)
            w += pieces[pick(0, 25)];
        if (reserved.contains(w.toLower()) || w.toLower() == w.toUpper())
            w += "q";
        return w;
    }

    QByteArray words(int low, int high)
    {
        QByteArray text;
        const int count = pick(low, high);
        for (int i = 0; i < count; ++i)
            text += (i ? (chance(3) ? "  \t" : " ") : "") + word();
        return text;
    }

    QByteArray declaration(const QByteArray& key)
    {
        QByteArray line = blanks() + key + blanks() + "=" + blanks();
        switch (pick(0, 5)) {
        case 0: // empty; a comment would make it a value starting with ';'
            return line + blanks();
        case 1: // quoted, may hold ';' and edge blanks
            line += "\"" + (chance(2) ? QByteArray(" ") : QByteArray()) + words(0, 3)
                    + (chance(2) ? QByteArray(" ; ") + word() : QByteArray())
                    + (chance(3) ? QByteArray(" ") : QByteArray()) + "\"";
            break;
        default:
            line += words(1, 4);
            break;
        }
        if (chance(3))
            line += blanks() + ";" + (chance(2) ? " " : "") + words(0, 3);
        return line + blanks();
    }

    std::mt19937 _random;
};

using vexotest::writeFile;

QStringList keysOf(const QMap<QString, QString>& values)
{
    return values.keys();
}

TEST(VPhpIniParserPhp, GeneratedFilesAgreeWithPhp)
{
    VEXO_REQUIRE_PROGRAM(php);
    TempDir dir;
    const QString path = dir.file(QStringLiteral("generated.ini"));
    for (unsigned seed = 1; seed <= 40; ++seed) {
        IniGenerator generator(seed);
        const QList<QByteArray> keys = generator.keys(generator.pick(3, 15));
        const QByteArray text = generator.file(keys);
        writeFile(path, text);
        SCOPED_TRACE("seed " + std::to_string(seed) + ":\n" + text.toStdString());

        VPhpIniParser parser;
        VDebug::setDebugLevel(VDebug::STDERR, VDebug::NOTICE);
        testing::internal::CaptureStderr();
        parser.addFile(path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing is unparsable";
        VDebug::setDebugLevel(VDebug::STDERR, VDebug::WARNING);
        const QMap<QString, QString> ours = ourValues(parser);
        for (auto it = ours.cbegin(); it != ours.cend(); ++it)
            ASSERT_EQ(parser.stringValue(it.key()), it.value());

        QStringList asked = keysOf(ours);
        for (const QByteArray& key : keys)
            if (!asked.contains(QString::fromLatin1(key)))
                asked.append(QString::fromLatin1(key));
        const PhpView view = askPhp(path, path, asked);
        EXPECT_EQ(view.errors, QString());
        ASSERT_TRUE(view.raw.has_value()) << "PHP refused the text";
        EXPECT_EQ(ours, *view.raw);
        EXPECT_EQ(ours, view.config);
    }
}

TEST(VPhpIniParserPhp, ScanDirectoryOrderAgreesWithPhp)
{
    VEXO_REQUIRE_PROGRAM(php);
    TempDir dir;
    const QString scan = dir.file(QStringLiteral("conf.d"));
    ASSERT_TRUE(QDir().mkdir(scan));
    writeFile(dir.file(QStringLiteral("empty.ini")), QByteArray());

    // Names whose byte order differs from case-insensitive and locale order.
    const char* const names[] = {"z", "a", "b", "C", ".h", "_u", "-d", "0", "A1", "a_", "caf\xc3\xa9", "B"};
    IniGenerator generator(7);
    const QList<QByteArray> keys = generator.keys(12);
    for (const char* name : names) {
        QByteArray text;
        for (const QByteArray& key : keys)
            if (generator.chance(2))
                text += key + " = " + name + "\n";
        writeFile(scan + QLatin1Char('/') + QString::fromUtf8(name) + QStringLiteral(".ini"), text);
    }

    // A known difference: the parser also reads names ending in ".INI",
    // PHP only those ending in ".ini".
    writeFile(scan + QStringLiteral("/upper.INI"), "vx_upper = 1\n");

    VPhpIniParser parser;
    parser.addDirectory(scan);
    QMap<QString, QString> ours = ourValues(parser);
    EXPECT_EQ(ours.take(QStringLiteral("vx_upper")), QStringLiteral("1"));
    ASSERT_FALSE(ours.isEmpty());
    QStringList asked{QStringLiteral("vx_upper")};
    for (const QByteArray& key : keys)
        asked.append(QString::fromLatin1(key));
    const PhpView view = askPhp(dir.file(QStringLiteral("empty.ini")), dir.file(QStringLiteral("empty.ini")),
                                asked, scan);
    EXPECT_EQ(view.errors, QString());
    EXPECT_EQ(ours, view.config);
}

// Lines where the parser deliberately differs from PHP. Each column shows the
// values of vx_a and of the following line's vx_after ("k=v|k=v", absent
// keys left out); "<refused>" is a text that parse_ini_string refuses whole.
TEST(VPhpIniParserPhp, KnownDifferencesFromPhp)
{
    VEXO_REQUIRE_PROGRAM(php);
    const struct
    {
        const char* line;
        const char* ours;
        const char* phpRaw;
        const char* phpConfig;
    } cases[] = {
        // A leading ';' is kept; PHP takes it as a comment.
        {"vx_a = ;x", "vx_a=;x|vx_after=1", "vx_a=|vx_after=1", "vx_a=|vx_after=1"},
        // An unclosed quote drops the line; raw PHP keeps it, the engine drops
        // the rest of the file.
        {"vx_a = \"abc", "vx_after=1", "vx_a=\"abc|vx_after=1", ""},
        // Text after a closing quote drops the line; PHP joins the pieces.
        {"vx_a = \"abc\" def", "vx_after=1", "vx_a=\"abc\" def|vx_after=1", "vx_a=abcdef|vx_after=1"},
        // A line without a key is skipped; PHP refuses the whole file.
        {"= 1", "vx_after=1", "<refused>", ""},
        // No boolean words, constants, expansions or expressions.
        {"vx_a = On", "vx_a=On|vx_after=1", "vx_a=On|vx_after=1", "vx_a=1|vx_after=1"},
        {"vx_a = none", "vx_a=none|vx_after=1", "vx_a=none|vx_after=1", "vx_a=|vx_after=1"},
        {"vx_a = E_ALL", "vx_a=E_ALL|vx_after=1", "vx_a=E_ALL|vx_after=1", "vx_a=32767|vx_after=1"},
        {"vx_a = ${HOME}", "vx_a=${HOME}|vx_after=1", "vx_a=${HOME}|vx_after=1",
         "vx_a=/nonexistent-home|vx_after=1"},
        {"vx_a = x \"q\" y", "vx_a=x \"q\" y|vx_after=1", "vx_a=x \"q\" y|vx_after=1", "vx_a=xqy|vx_after=1"},
        {"vx_a = b=c", "vx_a=b=c|vx_after=1", "vx_a=b=c|vx_after=1", "vx_a=b"},
        // A section header after a blank is ignored; PHP refuses the file.
        {" [section]", "vx_after=1", "<refused>", ""},
        // A comment after a quoted value; raw PHP strips only the outer quotes.
        {"vx_a = \"x\" ; \"y\"", "vx_a=x|vx_after=1", "vx_a=x\" ; \"y|vx_after=1", "vx_a=x|vx_after=1"},
    };

    auto describe = [](const QMap<QString, QString>& values) {
        QStringList parts;
        for (const char* key : {"vx_a", "vx_after"})
            if (values.contains(QLatin1String(key)))
                parts << QLatin1String(key) + QLatin1Char('=') + values.value(QLatin1String(key));
        return parts.join(QLatin1Char('|'));
    };

    TempDir dir;
    const QString path = dir.file(QStringLiteral("case.ini"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        writeFile(path, QByteArray(c.line) + "\nvx_after = 1\n");
        VPhpIniParser parser;
        testing::internal::CaptureStderr();
        parser.addFile(path);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(describe(ourValues(parser)), QString::fromUtf8(c.ours));

        const PhpView view = askPhp(path, path, {QStringLiteral("vx_a"), QStringLiteral("vx_after")});
        EXPECT_EQ(view.raw ? describe(*view.raw) : QStringLiteral("<refused>"), QString::fromUtf8(c.phpRaw));
        EXPECT_EQ(describe(view.config), QString::fromUtf8(c.phpConfig));
    }
}

} // namespace
