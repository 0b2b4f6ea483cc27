/*
 * Checks lookup by name and id, the refusal of malformed XML, and the one-time setup of the shared
 * instance. The parsing tests work on formatters of their own, while the other two concern the
 * process-wide instance, which nothing here resets once it is set.
 */
#include "VMessageFormatter.h"

#include "VException.h"

#include <gtest/gtest.h>

namespace {

// Id 2 and the name "bye" occur twice, in different groups and different case, so one lookup shows
// both the overwriting and the lower-casing.
const QString kXml = QStringLiteral(
    "<formats>"
    "  <group><message id='1' name='Hello' format='hello %1'/>"
    "         <message id='2' name='bye' format='bye'/></group>"
    "  <other><item id='2' name='BYE' format='see you'/>"
    "         <item name='noid' format='no id here'/>"
    "         <item id='x7' name='badid' format='bad id'/></other>"
    "</formats>");

TEST(VMessageFormatter, ResolvesByNameAndIdLaterEntriesWin)
{
    VMessageFormatter formatter;
    formatter.loadFromXml(kXml);
    struct Case
    {
        QString name;
        QString expected;
    };
    for (const Case& c : {Case{QStringLiteral("hello"), QStringLiteral("hello %1")},
                          Case{QStringLiteral("HELLO"), QStringLiteral("hello %1")},
                          Case{QStringLiteral("bye"), QStringLiteral("see you")},
                          Case{QStringLiteral("noid"), QStringLiteral("no id here")},
                          Case{QStringLiteral("Missing"), QStringLiteral("Unsupported message name: Missing")}})
        EXPECT_EQ(formatter.resolveMessageFormat(c.name), c.expected) << c.name.toStdString();
    EXPECT_EQ(formatter.resolveMessageFormat(1u), QStringLiteral("hello %1"));
    EXPECT_EQ(formatter.resolveMessageFormat(2u), QStringLiteral("see you"));
    // Entries without a valid id are not filed under id 0.
    EXPECT_EQ(formatter.resolveMessageFormat(0u), QStringLiteral("Unsupported message Id: 0"));
}

TEST(VMessageFormatter, MalformedXmlIsRefusedWithItsPosition)
{
    VMessageFormatter formatter;
    try {
        // Both elements are still open where the text ends, on its second line, and that is the
        // line the message must give.
        formatter.loadFromXml(QStringLiteral("<formats>\n<group>"));
        FAIL() << "no exception";
    } catch (const VException& e) {
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
}

TEST(VMessageFormatterDeathTest, InstanceBeforeInitEndsTheProcess)
{
    // This style runs the binary afresh for the child process, so the child starts without an
    // instance whatever ran before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(VMessageFormatter::getInstance(),
                 "\\(_messageFormatter != 0\\) \n.*VMessageFormatter::getInstance\\(\\): called before init");
}

TEST(VMessageFormatter, FirstInitWins)
{
    VMessageFormatter::initFromXml(kXml);
    // Had this call replaced the table, id 1 would give "other".
    VMessageFormatter::initFromXml(QStringLiteral("<f><g><m id='1' name='hello' format='other'/></g></f>"));
    EXPECT_EQ(VMessageFormatter::getInstance()->resolveMessageFormat(1u), QStringLiteral("hello %1"));
}

} // namespace
