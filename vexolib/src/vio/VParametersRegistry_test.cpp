/*
 * Checks parameter descriptors, INI-file values and the registry that joins them. Small helpers
 * assemble descriptor XML from string pieces, and thrownMessage() turns an expected exception into
 * text that can be compared. The parsing tests go through the static readDescriptor(), which
 * leaves no registry behind, and the INI tests build their managers over files in a temporary
 * directory. The last test creates the process-wide registry and then attaches a values manager.
 * Its steps depend on their order, because the registry can be initialized only once per process.
 */
#include "VIniFileValuesManager.h"
#include "VOperatingSystemNames.h"
#include "VParametersRegistry.h"

#include "VException.h"
#include "VexoTestSupport.h"
#include "vexoTestPrint.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

using vexotest::TempDir;

namespace {

QString s(const char* text)
{
    return QString::fromUtf8(text);
}

// `parameters` is inserted as raw XML, so an empty string gives a well-formed descriptor that
// declares nothing.
QString descriptor(const QString& parameters)
{
    return s("<?xml version=\"1.0\"?>\n<deploymentDescriptor>\n<parameters>\n") + parameters +
           s("</parameters>\n</deploymentDescriptor>\n");
}

QString parameter(const char* name, const char* type, const QString& inside)
{
    // The three-argument arg() substitutes in a single pass, so a "%1" inside `inside` would stay
    // as it is. Nothing is escaped: `inside` may hold elements, but a "<" or "&" in a name or type
    // would break the XML.
    return QStringLiteral("<parameter name=\"%1\" type=\"%2\">%3</parameter>\n").arg(s(name), s(type), inside);
}

QString fixedDefault(const char* value)
{
    return QStringLiteral("<defaultValues><defaultValue><fixed>%1</fixed></defaultValue></defaultValues>").arg(s(value));
}

// The message of the VException that `body` throws, without its source
// location; empty when it throws none.
QString thrownMessage(const std::function<void()>& body)
{
    try {
        body();
    } catch (const VException& e) {
        const QString what = QString::fromUtf8(e.what());
        // Drops everything up to and including the first space, which relies on the location
        // itself holding none. Without any space indexOf() gives -1, so mid(0) keeps the whole
        // text.
        return what.mid(what.indexOf(QLatin1Char(' ')) + 1);
    }
    return QString();
}

using vexotest::writeFile;

TEST(VParametersRegistry, OperatingSystemRestrictions)
{
    QString parameters;
    // Numbers the names here0, here1 and so on. The result is keyed by name, so equal names would
    // collapse into one entry and spoil the count below.
    int index = 0;
    for (const QString& os : VOperatingSystemNames::names())
        parameters += parameter(QStringLiteral("here%1").arg(index++).toUtf8().constData(), "int",
                                QStringLiteral("<restriction os=\"%1\"/>").arg(os) + fixedDefault("1"));
    // All four share one name, so a single wrongly accepted restriction is enough to register
    // "elsewhere". The lower-case "linux" shows that matching is case-sensitive, and "" that an
    // empty os attribute is not the same as a missing one.
    for (const char* os : {"Windows_2003", "WindowsAll", "linux", ""})
        parameters += parameter("elsewhere", "int", QStringLiteral("<restriction os=\"%1\"/>").arg(s(os)) + fixedDefault("1"));
    // A restriction element without an os attribute restricts nothing.
    parameters += parameter("unrestricted", "int", s("<restriction/>") + fixedDefault("2"));
    // Another system's parameter is skipped before its type is looked at.
    parameters += parameter("foreign", "decimal", s("<restriction os=\"Windows_XP\"/>"));

    const auto registered = VParametersRegistry::readDescriptor(descriptor(parameters));
    // One entry for each matching system name, plus "unrestricted".
    EXPECT_EQ(registered.size(), VOperatingSystemNames::names().size() + 1);
    EXPECT_TRUE(registered.contains(s("here0")));
    EXPECT_TRUE(registered.contains(s("unrestricted")));
    EXPECT_FALSE(registered.contains(s("elsewhere")));
    // "foreign" has no defaultValues either, so skipping it must also come before the check for a
    // missing default.
    EXPECT_FALSE(registered.contains(s("foreign")));
    EXPECT_EQ(VOperatingSystemNames::names().first(), s("All"));
    EXPECT_TRUE(VOperatingSystemNames::matches(s("Linux")));
}

TEST(VParametersRegistry, TypesAndDefaultValues)
{
    // For "chosen", the first default belongs to another system, and the second applies but has
    // neither fixed nor fromParam, so the search goes on. The third supplies "5", and the fourth
    // is ignored because a value has been found.
    const QString text = descriptor(
        parameter("text", "string", fixedDefault("hello")) + parameter("flag", "boolean", fixedDefault("true")) +
        parameter("count", "int", fixedDefault("")) + parameter("ratio", "double", s("<defaultValues><defaultValue><fromParam/></defaultValue></defaultValues>")) +
        parameter("chosen", "uint",
                  s("<defaultValues>"
                    "<defaultValue><restriction os=\"Windows_2008_Server\"/><fixed>4</fixed></defaultValue>"
                    "<defaultValue><restriction os=\"All\"/></defaultValue>"
                    "<defaultValue><fixed>5</fixed></defaultValue>"
                    "<defaultValue><fixed>6</fixed></defaultValue>"
                    "</defaultValues>")) +
        parameter("text", "QByteArray", fixedDefault("later one wins")));
    const auto registered = VParametersRegistry::readDescriptor(text);
    // Six elements but five names: the second "text" replaces the first, type as well as value.
    ASSERT_EQ(registered.size(), 5);

    struct Expected
    {
        const char* name;
        QMetaType::Type type;
        const char* defaultValue; // nullptr: from elsewhere
    };
    const Expected expected[] = {
        {"text", QMetaType::QByteArray, "later one wins"},
        {"flag", QMetaType::Bool, "true"},
        {"count", QMetaType::Int, ""},
        {"ratio", QMetaType::Double, nullptr},
        {"chosen", QMetaType::UInt, "5"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        // value() answers a default-constructed descriptor for a missing name; its empty name then
        // fails the next check.
        const VParameterDescriptor d = registered.value(s(e.name));
        EXPECT_EQ(d.getName(), s(e.name));
        EXPECT_EQ(d.getType(), e.type);
        // Null and empty must be told apart with isNull(), since QString's == treats them as
        // equal. "count" has an empty fixed element and so a real, empty default, while "ratio"
        // has fromParam and so a null one.
        if (e.defaultValue) {
            EXPECT_FALSE(d.getDefaultValue().isNull());
            EXPECT_EQ(d.getDefaultValue(), s(e.defaultValue));
        } else {
            EXPECT_TRUE(d.getDefaultValue().isNull());
        }
    }
    EXPECT_EQ(registered.value(s("flag")).toString(),
              s("instance of VParameterDescriptor: type=bool, name=flag, defaultValue=true"));
    EXPECT_EQ(registered.value(s("ratio")).toString(),
              s("instance of VParameterDescriptor: type=double, name=ratio, defaultValue=[not specified]"));
}

TEST(VParametersRegistry, MalformedDescriptorsThrowNamingTheFault)
{
    struct Case
    {
        QString text;
        // Only the start is compared, because the XML parser's own error text follows in the first
        // case. No entry is empty, so a descriptor that throws nothing fails the check.
        const char* message; // the start of the message
    };
    const Case cases[] = {
        {s("<deploymentDescriptor><parameters>"), "Can't parse XML document (error: "},
        {s("<other/>"), "(!root.isNull())"},
        {descriptor(parameter("p", "decimal", fixedDefault("1"))), "Unsupported parameter type: decimal"},
        {descriptor(parameter("p", "", fixedDefault("1"))), "Unsupported parameter type: "},
        {descriptor(parameter("p", "int", QString())),
         "Only one single element (<defaultValues>) is expected to be declared (found 0)"},
        {descriptor(parameter("p", "int", fixedDefault("1") + fixedDefault("2"))),
         "Only one single element (<defaultValues>) is expected to be declared (found 2)"},
        {descriptor(parameter("p", "int", s("<defaultValues><defaultValue/></defaultValues>"))),
         "neither <fixed>, no <fromParam> were not found to specify a defaultValue of p"},
        {descriptor(parameter("p", "int",
                              s("<defaultValues><defaultValue><restriction os=\"Windows_XP\"/><fixed>1</fixed>"
                                "</defaultValue></defaultValues>"))),
         "neither <fixed>, no <fromParam> were not found to specify a defaultValue of p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QString message = thrownMessage([&] { VParametersRegistry::readDescriptor(c.text); });
        EXPECT_TRUE(message.startsWith(s(c.message))) << message.toStdString();
    }
    EXPECT_TRUE(thrownMessage([] { VParametersRegistry::readDescriptor(s("<a>\n<b></a>")); })
                    .contains(s(", line: 2, columd: ")));
}

TEST(VIniFileValuesManager, ValuesFromFilesAndDefaults)
{
    TempDir dir;
    ASSERT_TRUE(QDir().mkdir(dir.file(s("conf.d"))));
    writeFile(dir.file(s("conf.d/b.txt")), "from_txt = yes\nshared = b\n");
    writeFile(dir.file(s("conf.d/a.ini")), "shared = a\nonly_a = 1\n");
    writeFile(dir.file(s("conf.d/B.ini")), "shared = B\n");
    writeFile(dir.file(s("main.ini")), "first = 1\nfirst = 2\nshared = main\n");

    // The three parameters cover a default overridden by a file, a default that is used, and a
    // null default that must not become a value.
    QHash<QString, VParameterDescriptor> parameters;
    parameters.insert(s("first"), VParameterDescriptor(QMetaType::Int, s("first"), s("0")));
    parameters.insert(s("defaulted"), VParameterDescriptor(QMetaType::QString, s("defaulted"), s("dflt")));
    parameters.insert(s("external"), VParameterDescriptor(QMetaType::QString, s("external"), QString()));

    // The order of the paths matters: conf.d comes after main.ini, so its "shared" wins over
    // "main".
    VIniFileValuesManager values(QStringList{dir.file(s("main.ini")), dir.file(s("conf.d"))}, parameters);
    EXPECT_EQ(values.getValue(s("first")), s("2"));      // INI value over the default
    EXPECT_EQ(values.getValue(s("defaulted")), s("dflt")); // default without an INI value
    EXPECT_EQ(values.getValue(s("from_txt")), s("yes"));   // every file of a directory
    // Files of a directory in byte order (B.ini, a.ini, b.txt): the last wins.
    EXPECT_EQ(values.getValue(s("shared")), s("b"));
    EXPECT_FALSE(values.containsValue(s("external")));

    const QString missing = thrownMessage([&] { values.getValue(s("external")); });
    // The message lists files in the order they were added, with the directory expanded in place.
    // Upper-case "B" sorts before "a" in byte order.
    EXPECT_EQ(missing, s("The parameter 'external' is not defined in any of the INI file(s): ") + dir.file(s("main.ini")) +
                           s(", ") + dir.file(s("conf.d/B.ini")) + s(", ") + dir.file(s("conf.d/a.ini")) + s(", ") +
                           dir.file(s("conf.d/b.txt")));

    // setValue changes the supplying parser, in memory only.
    values.setValue(s("shared"), s("changed"));
    // No file or default supplies "external", so here setValue() has to create the entry rather
    // than change one.
    values.setValue(s("external"), s("set in code"));
    EXPECT_EQ(values.getValue(s("shared")), s("changed"));
    EXPECT_EQ(values.getValue(s("external")), s("set in code"));
    EXPECT_EQ(values.getValue(s("only_a")), s("1"));
    EXPECT_EQ(vexotest::readFile(dir.file(s("conf.d/b.txt"))), QByteArray("from_txt = yes\nshared = b\n"));

    // A file added later answers the names it declares.
    writeFile(dir.file(s("late.ini")), "only_a = late\n");
    // Moves "only_a" from a.ini to the new file.
    values.addIniFile(dir.file(s("late.ini")));
    EXPECT_EQ(values.getValue(s("only_a")), s("late"));

    const auto list = values.getValuesList();
    // The six names are defaulted, external, first, from_txt, only_a and shared. Names declared in
    // several files are listed once, with the winning value.
    ASSERT_EQ(list.size(), 6);
    EXPECT_EQ(list.first(), qMakePair(QByteArray("defaulted"), QByteArray("dflt")));
    EXPECT_EQ(list.last(), qMakePair(QByteArray("shared"), QByteArray("changed")));
}

TEST(VIniFileValuesManager, UnreadablePathsThrow)
{
    TempDir dir;
    writeFile(dir.file(s("f.ini")), "a = 1\n");
    const QHash<QString, VParameterDescriptor> none;
    EXPECT_EQ(thrownMessage([&] { VIniFileValuesManager(QStringList{dir.file(s("nothing"))}, none); }),
              s("Error to access the ") + dir.file(s("nothing")) +
                  s(" file (is not a regular file/directory or it does not exists)"));

    // Starts with no files, so that each add function can be given the wrong kind of path: a
    // directory to addIniFile(), then a file to addIniDir().
    VIniFileValuesManager values(QStringList{}, none);
    EXPECT_EQ(thrownMessage([&] { values.addIniFile(dir.path()); }),
              s("Error to access the ") + dir.path() +
                  s(" file (is not a regular file, does not exists, wrong permissions or is not readable)"));
    EXPECT_EQ(thrownMessage([&] { values.addIniDir(dir.file(s("f.ini"))); }),
              s("Error to access the ") + dir.file(s("f.ini")) +
                  s(" file (is not a directory file, does not exists, wrong permissions or is not readable)"));
    // f.ini does declare "a", so this shows that the rejected call read nothing from it. The list
    // of files after the colon is empty too.
    EXPECT_EQ(thrownMessage([&] { values.getValue(s("a")); }),
              s("The parameter 'a' is not defined in any of the INI file(s): "));
}

// The one registry of this test process.
TEST(VParametersRegistry, SingletonLifecycle)
{
    // In this style the child process runs the test again from its start up to the death
    // statement, so the setup before each EXPECT_DEATH is repeated there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Holds because the other tests here never call init().
    ASSERT_EQ(VParametersRegistry::getInstance(), nullptr);
    // A descriptor that fails leaves no registry behind.
    EXPECT_THROW(VParametersRegistry::init(s("<bad")), VException);
    // The failed attempt must not count as the first initialization, or the init() below would end
    // the process.
    ASSERT_EQ(VParametersRegistry::getInstance(), nullptr);

    VParametersRegistry::init(descriptor(parameter("port", "int", fixedDefault("80")) +
                                         parameter("host", "string", fixedDefault("localhost"))));
    VParametersRegistry* registry = VParametersRegistry::getInstance();
    ASSERT_NE(registry, nullptr);
    EXPECT_TRUE(registry->isParameterRegistered(s("port")));
    EXPECT_TRUE(registry->contains(QByteArray("host")));
    EXPECT_FALSE(registry->contains(QByteArray("nope")));
    // The type is already known from the descriptor, yet lookups are refused until a values
    // manager has been added.
    EXPECT_DEATH(registry->getType(s("port")), "valueProvider should have been initialized");
    EXPECT_DEATH(VParametersRegistry::init(descriptor(QString())), "Cannot initialize VParametersRegistry twice");

    TempDir dir;
    writeFile(dir.file(s("site.ini")), "port = 8080\n");
    // Taking the registry's own parameters gives "host" its default, as site.ini does not mention
    // it.
    VIniFileValuesManager values(QStringList{dir.file(s("site.ini"))}, registry->getParametersHash());
    registry->addParameterValuesManager(&values);
    // Even adding the same manager again ends the process.
    EXPECT_DEATH(registry->addParameterValuesManager(&values), "does not support multiple adds of valuesManager");

    EXPECT_EQ(registry->getType(s("port")), QMetaType::Int);
    EXPECT_EQ(registry->findParameterDescriptor(s("host")).getDefaultValue(), s("localhost"));
    EXPECT_EQ(thrownMessage([&] { registry->getType(s("nope")); }), s("The parameter nope is not registered"));
    const auto list = registry->getValuesList();
    ASSERT_EQ(list.size(), 2);
    // The pairs come in name order, not declaration order: "host" with its descriptor default,
    // then "port" with 8080 from the file instead of the default 80.
    EXPECT_EQ(list.at(0), qMakePair(QByteArray("host"), QByteArray("localhost")));
    EXPECT_EQ(list.at(1), qMakePair(QByteArray("port"), QByteArray("8080")));
}

} // namespace
