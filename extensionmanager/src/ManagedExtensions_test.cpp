/*
 * Checks the INI and file system helpers without an engine. Parsers are filled by hand with
 * addString(), whose order stands for the declaration order, and library searches run on
 * directories made in a temporary folder. Tables of cases hold most of the inputs, with a null
 * pointer marking a case that should find nothing.
 */
#include "ManagedExtensions.h"

#include "VPhpIniParser.h"
#include "VexoTestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace vem;

namespace {

// Flattens the database to its ids, so one comparison checks the order, the number and the absence
// of duplicates.
QStringList idsInOrder(const VexoExtensionsDB& db)
{
    QStringList ids;
    for (const ExtensionDescriptor* d : db.descriptorsInOrder())
        ids << d->extensionId();
    return ids;
}

// Mixes reserved keys, a key without the prefix, and an id declared three times, then checks which
// ids remain and in what order.
TEST(ManagedExtensionsTest, DirectivesDeclareExtensionsOnceInDeclarationOrder)
{
    VPhpIniParser parser;
    parser.addString(QStringLiteral("vexo_extension_manager.log_verbosity_level"), QStringLiteral("3"));
    parser.addString(QStringLiteral("vexo_extension_manager.dir.a"), QStringLiteral("/base/a"));
    parser.addString(QStringLiteral("vexo.conf_dir"), QStringLiteral("/conf"));
    parser.addString(QStringLiteral("vexo_extension_manager.b"), QStringLiteral("/base/b"));
    // The plain form of an id that "dir.a" has already declared; it must neither add a second "a"
    // nor move the first behind "b".
    parser.addString(QStringLiteral("vexo_extension_manager.a"), QStringLiteral("/elsewhere/a"));
    parser.addString(QStringLiteral("vexo_extension_manager.name.b"), QStringLiteral("Bee"));
    parser.addString(QStringLiteral("vexo_extension_manager.load_order_file"), QStringLiteral("order.txt"));
    // Repeats an earlier key exactly, the other way for an id to be declared again.
    parser.addString(QStringLiteral("vexo_extension_manager.dir.a"), QStringLiteral("/again/a"));

    VexoExtensionsDB db({});
    // Both reserved names carry the prefix, so without this list they would become the ids
    // "log_verbosity_level" and "load_order_file".
    init_extensions_directives({QStringLiteral("vexo_extension_manager.log_verbosity_level"),
                                QStringLiteral("vexo_extension_manager.load_order_file")},
                               parser, db);
    // A name key declares an extension of its own, named after the key.
    EXPECT_EQ(idsInOrder(db), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("name.b")}));
    const ExtensionDescriptor* a = db.findById(QStringLiteral("a"));
    // ASSERT ends the test here when the lookup fails, before the pointer is used.
    ASSERT_NE(a, nullptr);
    // Declaring an id does not read its name directive, so a new descriptor has no expected name
    // yet.
    EXPECT_EQ(a->expectedName(), QString());
    EXPECT_FALSE(a->isLoaded());
}

// Spells the keys out in full, so a change to the prefix or to the order of the parts shows up
// here.
TEST(ManagedExtensionsTest, KeysOfAnId)
{
    const ExtensionKeys keys(QStringLiteral("x"));
    EXPECT_EQ(keys.dirKey, QStringLiteral("vexo_extension_manager.dir.x"));
    EXPECT_EQ(keys.altKey, QStringLiteral("vexo_extension_manager.x"));
    EXPECT_EQ(keys.nameKey, QStringLiteral("vexo_extension_manager.name.x"));
    EXPECT_EQ(versionDirectoryPath(QStringLiteral("/opt/x"), QStringLiteral("8.2.x")), QStringLiteral("/opt/x/php-8.2.x"));
}

// Covers each kind of refusal except an unreadable directory, plus two directories where other
// entries must not be counted.
TEST(ManagedExtensionsTest, TheVersionDirectoryMustHoldExactlyOneLibrary)
{
    vexotest::TempDir dir;
    // Creates a directory with empty files in it; an entry ending in "/" becomes a subdirectory.
    // Empty files are enough because the search looks at names and file attributes, not at
    // content.
    const auto make = [&](const QString& name, const QStringList& files) {
        const QString path = dir.file(name);
        QDir().mkpath(path);
        for (const QString& file : files) {
            if (file.endsWith(QLatin1Char('/'))) {
                QDir().mkpath(path + QLatin1Char('/') + file);
                continue;
            }
            QFile f(path + QLatin1Char('/') + file);
            // EXPECT, not ASSERT: a failing ASSERT returns without a value, which a lambda
            // returning a QString does not allow.
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        }
        return path;
    };
    // An ordinary file, used below as a path that exists but is no directory.
    QFile plain(dir.file(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();

    const QString prefix = QStringLiteral("Will not load extension 'x' from path '");
    // Filling this table also creates the directories, since make() runs in the initialisers. In
    // "one", three files leave one match, because "readme.txt" and "x.so.1" fit no pattern. In
    // "two", "x.so" and "x.DLL" fit different patterns and count as 2. In "upper", "X.SO" counts
    // as 0, so the list between the quotes is empty.
    const struct
    {
        QString path;
        const char* fileName; // the library found, or null
        QString failure;      // the message's end after the path
    } cases[] = {
        {make(QStringLiteral("one"), {QStringLiteral("x.so"), QStringLiteral("readme.txt"), QStringLiteral("x.so.1")}),
         "x.so", {}},
        {make(QStringLiteral("dylib"), {QStringLiteral("x.dylib"), QStringLiteral("sub.so/")}), "x.dylib", {}},
        {make(QStringLiteral("two"), {QStringLiteral("x.so"), QStringLiteral("x.DLL")}), nullptr,
         QStringLiteral("': the dir should have only one file with sharedlib/dll extension (*.dll, *.DLL, *.so, "
                        "*.dylib), found 2: '")},
        {make(QStringLiteral("upper"), {QStringLiteral("X.SO")}), nullptr,
         QStringLiteral("': the dir should have only one file with sharedlib/dll extension (*.dll, *.DLL, *.so, "
                        "*.dylib), found 0: ''")},
        {dir.file(QStringLiteral("missing")), nullptr, QStringLiteral("': the dir does not exist")},
        {dir.file(QStringLiteral("plain")), nullptr, QStringLiteral("': the path is not a directory")},
    };
    for (const auto& c : cases) {
        const LibrarySearch found = findLibrary(QStringLiteral("x"), c.path);
        if (c.fileName) {
            EXPECT_EQ(found.fileName, QString::fromLatin1(c.fileName)) << c.path.toStdString();
            EXPECT_TRUE(found.failure.isEmpty()) << found.failure.toStdString();
        } else {
            EXPECT_TRUE(found.fileName.isEmpty()) << c.path.toStdString();
            // Compares only the start, as the case "two" stops at the quote before the file names,
            // whose order is not fixed.
            EXPECT_TRUE(found.failure.startsWith(prefix + c.path + c.failure)) << found.failure.toStdString();
        }
    }
    // Both names of a directory with two libraries are listed.
    const QString two = findLibrary(QStringLiteral("x"), dir.file(QStringLiteral("two"))).failure;
    // Looks for each name separately, so the test passes in whichever order the file system lists
    // them.
    EXPECT_TRUE(two.contains(QStringLiteral("x.so")) && two.contains(QStringLiteral("x.DLL"))) << two.toStdString();
}

// Checks which keys count as loading a library and how their values are compared with a bare file
// name.
TEST(ManagedExtensionsTest, LinesThatLoadALibraryOfTheSameFileNameCollide)
{
    VPhpIniParser parser;
    parser.addString(QStringLiteral("vexo.other"), QStringLiteral("/x/b.so"));
    parser.addString(QStringLiteral("extension"), QStringLiteral("/usr/lib/a.so"));
    parser.addString(QStringLiteral("zend_extension"), QStringLiteral("/opt/opcache.so"));
    // A manager directive counts too, because its key starts with "vexo_extension".
    parser.addString(QStringLiteral("vexo_extension_manager.dir.q"), QStringLiteral("/base/q.so"));
    // A second match for "a.so", there to show that the search stops at the first.
    parser.addString(QStringLiteral("extension"), QStringLiteral("/second/a.so"));

    const struct
    {
        const char* fileName;
        const char* collision; // null for none
    } cases[] = {
        {"a.so", "/usr/lib/a.so"}, // the first in declaration order
        {"opcache.so", "/opt/opcache.so"},
        {"q.so", "/base/q.so"},
        {"b.so", nullptr},         // not a line that loads anything
        {"A.so", nullptr},         // file names compare case-sensitively
    };
    for (const auto& c : cases) {
        const std::optional<QString> found = collidingDirectiveValue(parser, QString::fromLatin1(c.fileName));
        // value_or() turns a missing result into an empty string, so the case fails with a
        // readable difference.
        if (c.collision)
            EXPECT_EQ(found.value_or(QString()), QString::fromLatin1(c.collision)) << c.fileName;
        else
            EXPECT_FALSE(found.has_value()) << c.fileName;
    }
}

} // namespace
