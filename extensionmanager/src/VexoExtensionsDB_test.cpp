#include "PhpEngine.h"

#include "ManagerStateScope_test.h"
#include "VexoExtensionManager.h"
#include "VexoExtensionManagerState.h"
#include "VexoExtensionsDB.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// Empty parts are dropped here, so an empty string declares no ids.
QStringList split(const char* ids)
{
    return QString::fromLatin1(ids).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

// Writes each descriptor as id=number, so one comparison checks both the sequence and the numbers,
// including gaps.
QStringList idsInOrder(const VexoExtensionsDB& db)
{
    QStringList ids;
    for (const ExtensionDescriptor* d : db.descriptorsInOrder())
        ids << d->extensionId() + QLatin1Char('=') + QString::number(d->order());
    return ids;
}

// Each case adds the declared ids one at a time, so the order is recomputed after each addition
// and the last pass decides the result. In "a,c,a", a gets 0, c gets 1, a is renumbered to 2 and b
// gets 3, which leaves 0 without a holder.
TEST(VexoExtensionsDBTest, LoadOrders)
{
    const struct
    {
        const char* specified;
        const char* declared;
        const char* expected; // id=order in ascending order
    } cases[] = {
        {"", "a,b,c", "a=0,b=1,c=2"},
        {"c,a", "a,b,c", "c=0,a=1,b=2"},
        {"c,x,a", "a,b,c", "c=0,a=1,b=2"},       // undeclared ids take no number
        {"a,c,a", "a,b,c", "c=1,a=2,b=3"},       // a listed twice: its later position, numbers skip
        {"b", "a,b,c", "b=0,a=1,c=2"},
        {",b", "a,b", "b=0,a=1"},                // an empty line names no declared id
    };
    for (const auto& c : cases) {
        // Kept empty parts: an empty line of the load order file is an entry.
        VexoExtensionsDB db(*c.specified ? QString::fromLatin1(c.specified).split(QLatin1Char(',')) : QStringList());
        for (const QString& id : split(c.declared))
            db.addDescriptor(ExtensionDescriptor(id));
        EXPECT_EQ(idsInOrder(db).join(QLatin1Char(',')), QString::fromLatin1(c.expected))
            << c.specified << " / " << c.declared;
    }
}

// Entry records of two loaded engine extensions.
struct Fixture : testing::Test
{
    // The records are fixture members so that the addresses given to the descriptors and to
    // this_extension stay valid until TearDown() has run.
    zend_extension alpha{};
    zend_extension beta{};
    zend_extension manager{};

    void SetUp() override
    {
        alpha.name = "Alpha";
        alpha.version = "1.0";
        alpha.copyright = "(c) A";
        alpha.author = "Ann";
        beta = alpha;
        beta.name = "Beta";
        beta.version = "2.0";
        // A string literal is fine here: a rebuild frees author_copy, not whatever the author
        // field pointed at before.
        manager.author = "maker";
    }

    // Registry of a (loaded, enabled), b (loaded, disabled) and c (failed),
    // installed as the manager's process-wide registry.
    void install()
    {
        auto* db = new VexoExtensionsDB({QStringLiteral("c")});
        for (const char* id : {"a", "b", "c"})
            db->addDescriptor(ExtensionDescriptor(QString::fromLatin1(id)));
        ExtensionDescriptor* a = db->findById(QStringLiteral("a"));
        a->setExtension(&alpha);
        a->setEnabled();
        a->setLoaded();
        ExtensionDescriptor* b = db->findById(QStringLiteral("b"));
        b->setExtension(&beta);
        b->setLoaded();
        db->findById(QStringLiteral("c"))->setLoadFailure(QStringLiteral("no such dir"));
        state.emplace(db, &manager);
    }

    std::optional<ManagerStateScope> state;
};

using VexoExtensionsDBStateTest = Fixture;

// Covers the three kinds of status line: not loaded, loaded and enabled, loaded and disabled. c
// comes first because of its load order number.
TEST_F(VexoExtensionsDBStateTest, StatusTextInLoadOrder)
{
    install();
    vem::rebuildStatusText();
    const char* expected = "Vexo Server Project\n"
                           "    - without c [not loaded]\n"
                           "    - with Alpha v1.0, (c) A, by Ann [loaded] [enabled]\n"
                           "    - with Beta v2.0, (c) A, by Ann [loaded] [disabled]\n";
    EXPECT_EQ(*vem::version_info, QByteArray(expected));
    EXPECT_STREQ(manager.author, expected);
    // Compares addresses, not text: the record must point at the very copy that the next rebuild
    // will free.
    EXPECT_EQ(manager.author, vem::author_copy);
}

TEST_F(VexoExtensionsDBStateTest, StateFunctions)
{
    install();
    vem::rebuildStatusText();
    // Kept for its address alone; the text behind it is freed by the first successful switch
    // below.
    const char* before = manager.author;

    EXPECT_EQ(is_extension_loaded("Alpha"), 1);
    EXPECT_EQ(is_extension_enabled("Alpha"), 1);
    EXPECT_EQ(is_extension_loaded("Beta"), 1);
    EXPECT_EQ(is_extension_enabled("Beta"), 0);
    // Only loaded descriptors carry an engine-extension name.
    EXPECT_EQ(is_extension_loaded("c"), 0);
    // c's engine name is empty as well, so this would find c if the lookup did not turn empty
    // names away.
    EXPECT_EQ(is_extension_loaded(""), 0);
    // An unknown name is reported as 0, and the status text is not rebuilt.
    EXPECT_EQ(set_extension_enabled("Gamma"), 0);

    EXPECT_EQ(set_extension_disabled("Alpha", "maintenance"), 1);
    EXPECT_EQ(is_extension_enabled("Alpha"), 0);
    // The searched text runs over the line break into Beta's line, which ties the [disabled] mark
    // to Alpha's line and not to Beta's own.
    EXPECT_NE(std::strstr(manager.author, "by Ann [loaded] [disabled]\n    - with Beta"), nullptr);
    // The addresses must differ because the new copy is allocated while the old one still exists.
    EXPECT_NE(manager.author, before); // a new copy; the old one was released
    EXPECT_EQ(vem::extensions_db->findById(QStringLiteral("a"))->enabledErrorMessage(), QStringLiteral("maintenance"));

    EXPECT_EQ(set_extension_enabled("Beta"), 1);
    EXPECT_EQ(is_extension_enabled("Beta"), 1);
    EXPECT_NE(std::strstr(manager.author, "Beta v2.0, (c) A, by Ann [loaded] [enabled]"), nullptr);
    EXPECT_EQ(get_extensions_db(), vem::extensions_db);
}

// Covers name lookup, including a name shared by two descriptors, and the C info record of an
// extension that failed to load.
TEST_F(VexoExtensionsDBStateTest, NameLookupsAndRecords)
{
    install();
    EXPECT_EQ(vem::extensions_db->findByExtensionName(QStringLiteral("Beta")),
              vem::extensions_db->findById(QStringLiteral("b")));
    EXPECT_EQ(vem::extensions_db->findByExtensionName(QString()), nullptr);

    // Two descriptors announcing one name: one of them is found.
    vem::extensions_db->findById(QStringLiteral("b"))->setExtension(&alpha);
    const ExtensionDescriptor* found = vem::extensions_db->findByExtensionName(QStringLiteral("Alpha"));
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->extensionId() == QStringLiteral("a") || found->extensionId() == QStringLiteral("b"));

    vem_extension_info info{};
    ExtensionDescriptor* c = vem::extensions_db->findById(QStringLiteral("c"));
    // The lambda captures nothing, so it converts to the plain function pointer the call takes.
    // Using strdup() means the strings can be released with free() below.
    vem::fillExtensionInfo(info, *c, [](const char* text) { return strdup(text); });
    EXPECT_STREQ(info.extension_id, "c");
    // An unset expected name is replaced by a visible marker, while the other missing texts are
    // copied as empty strings.
    EXPECT_STREQ(info.expected_name, "[NOT SPECIFIED]");
    EXPECT_STREQ(info.extension_name, "");
    EXPECT_STREQ(info.full_path, "");
    EXPECT_STREQ(info.loaded_error_message, "no such dir");
    // This is c's load order number, 0 because it is the one specified id, and not merely a field
    // left at zero.
    EXPECT_EQ(info.order, 0);
    EXPECT_EQ(info.is_loaded, 0);
    // Each text field is its own allocation, empty ones included, so each has to be freed.
    for (char* text : {info.extension_id, info.extension_name, info.version, info.author, info.copyright,
                       info.expected_name, info.full_path, info.loaded_error_message, info.enabled_error_message})
        std::free(text);
}

// Takes one descriptor through its transitions and checks that the last one overrides the earlier
// ones.
TEST(ExtensionDescriptorTest, TransitionsAndText)
{
    ExtensionDescriptor d(QStringLiteral("x"));
    d.setEnabled();
    d.setLoaded();
    d.setDisabled(QStringLiteral("why"));
    d.setLoadFailure(QStringLiteral("gone"));
    EXPECT_FALSE(d.isLoaded());
    EXPECT_FALSE(d.isEnabled());
    // The load failure also cleared the reason "why" given by the earlier disabling.
    EXPECT_EQ(d.enabledErrorMessage(), QStringLiteral(""));
    d.setExpectedName(QStringLiteral("X"));
    d.setOrder(3);
    // The registry stores copies, so the id, expected name, order and messages must survive
    // copying; the text is therefore taken from the copy.
    const ExtensionDescriptor copy(d);
    EXPECT_EQ(copy.toString(),
              QStringLiteral("extensionId: x, expectedName: X, extensionName: , version: , copyright: , author: , "
                             "order: 3, extension: 0x0, fullPath: , isLoaded: 0, loadedErrorMessage: gone, "
                             "isEnabled: 0, enabledErrorMessage: "));
    // A null id ends the process, so the check runs as a death test and matches the message that
    // is printed.
    EXPECT_DEATH(ExtensionDescriptor{QString()}, "extensionId is not supposed to be null string");
}

} // namespace
