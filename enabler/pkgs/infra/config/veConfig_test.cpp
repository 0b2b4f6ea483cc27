/*
 * Checks the number conversions against tables of inputs, then the copying and clamping of pool
 * descriptors, then what veConfig owns and replaces. The tests share no state and read no
 * configuration file. Each builds its objects directly and looks at them through their public
 * methods.
 */
#include "veAsyncSettings.h"
#include "veConfig.h"
#include "veConfigNumbers.h"
#include "veProcessEnv.h"
#include "veProcessPoolDescriptorImpl.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Pins three edges: the rest after a number is dropped ("2x" is 2), a leading 0 or "0x" selects no
// other base ("010" is 10, "0x10" is 0), and values past either end of int are clamped.
TEST(veConfigNumbersTest, Atoi)
{
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"42", 42}, {"010", 10}, {"2x", 2}, {"x2", 0}, {"", 0}, {"  7", 7}, {"+5", 5}, {"-3", -3},
        {"0x10", 0}, {"2147483647", INT_MAX}, {"2147483648", INT_MAX}, {"-2147483649", INT_MIN},
        {"99999999999999999999", INT_MAX}, {"-", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(veAtoi(c.text), c.value) << '"' << c.text << '"';
}

// Results can differ from veAtoi: "010" is octal 8 here, and "08" is 0 because 8 is no octal
// digit. The value 0xFFFFFFFF alone does not tell an overflow, since "-1" and "4294967295" give it
// too; hence the flag in each case.
TEST(veConfigNumbersTest, Strtoul)
{
    const struct {
        const char* text;
        std::uint32_t value;
        bool overflow;
    } cases[] = {
        {"16", 16, false},
        {"0x10", 16, false},
        {"0XfF", 255, false},
        {"010", 8, false},
        {"08", 0, false},
        {"0", 0, false},
        {"2x", 2, false},
        {"x", 0, false},
        {"0x", 0, false},
        {"0xg", 0, false},
        {"", 0, false},
        {" \t12", 12, false},
        {"+7", 7, false},
        {"-1", 0xFFFFFFFFu, false},
        {"-0x10", 0xFFFFFFF0u, false},
        {"4294967295", 0xFFFFFFFFu, false},
        {"4294967296", 0xFFFFFFFFu, true},
        {"0x100000000", 0xFFFFFFFFu, true},
        {"99999999999999999999999", 0xFFFFFFFFu, true},
        {"-4294967296", 1u, true},
    };
    for (const auto& c : cases) {
        const veUnsignedValue result = veStrtoul(c.text);
        EXPECT_EQ(result.value, c.value) << '"' << c.text << '"';
        EXPECT_EQ(result.overflow, c.overflow) << '"' << c.text << '"';
    }
}

// Each setting given below differs from its default, and the numbers differ from one another, so a
// setting that the copy drops or mixes up with another shows.
TEST(veProcessPoolDescriptorTest, CopyIsDeep)
{
    veProcessPoolDescriptorImpl original;
    EXPECT_EQ(original.environment(), nullptr);
    original.clearEnvironment();
    EXPECT_EQ(original.environment(), nullptr) << "clearing creates no list";

    original.setMimeType("application/x-httpd-php");
    original.setCommandLine("/usr/bin/php-cgi8.2");
    original.setIpcDir("/run/vexo");
    original.setWorkingDir("/srv");
    original.setListenQueue(8);
    original.setImpersonation(true);
    original.setStartCount(2);
    original.setExtraCount(3);
    original.setIdleTimeout(7);
    original.setWarmStart(false);
    original.setConnectionTimeout(5);
    original.setRequestTimeout(50);
    original.setUser("u");
    original.setGroup("g");
    original.setChroot("/jail");
    original.setProcessPriority(4);
    original.addEnvironmentVariable("A", "1");
    original.addEnvironmentVariable("B", "");

    veProcessPoolDescriptorImpl copy(original);
    EXPECT_EQ(copy.mimeType(), "application/x-httpd-php");
    EXPECT_EQ(copy.commandLine(), "/usr/bin/php-cgi8.2");
    EXPECT_EQ(copy.ipcDir(), "/run/vexo");
    EXPECT_EQ(copy.workingDir(), "/srv");
    EXPECT_EQ(copy.listenQueue(), 8);
    EXPECT_TRUE(copy.impersonation());
    EXPECT_EQ(copy.startCount(), 2);
    EXPECT_EQ(copy.extraCount(), 3);
    EXPECT_EQ(copy.idleTimeout(), 7);
    EXPECT_FALSE(copy.warmStart());
    EXPECT_EQ(copy.connectionTimeout(), 5);
    EXPECT_EQ(copy.requestTimeout(), 50);
    EXPECT_EQ(copy.user(), "u");
    EXPECT_EQ(copy.group(), "g");
    EXPECT_EQ(copy.chroot(), "/jail");
    EXPECT_EQ(copy.processPriority(), 4);
    // ASSERT, because the lines below dereference the list.
    ASSERT_NE(copy.environment(), nullptr);
    ASSERT_NE(copy.environment(), original.environment());
    ASSERT_EQ(copy.environment()->size(), 2);
    EXPECT_EQ(copy.environment()->at(1).name, "B");

    // Changing the copy's list is what proves the separation; comparing contents alone would also
    // pass for a shared list.
    copy.clearEnvironment();
    copy.addEnvironmentVariable("C", "3");
    EXPECT_EQ(original.environment()->size(), 2) << "the original keeps its own list";
    EXPECT_EQ(original.environment()->at(0).name, "A");
    EXPECT_EQ(copy.environment()->size(), 1);
}

TEST(veProcessPoolDescriptorTest, ListenQueueIsAtLeastOne)
{
    veProcessPoolDescriptorImpl pool;
    // The setter accepts zero and negative values; the getter turns them into 1.
    for (int value : {0, -1, INT_MIN}) {
        pool.setListenQueue(value);
        EXPECT_EQ(pool.listenQueue(), 1) << value;
    }
}

TEST(veConfigTest, OwnsAndReplaces)
{
    veConfig config;
    auto* first = new veProcessPoolDescriptorImpl;
    first->setMimeType("text/x-php");
    first->setStartCount(1);
    config.addPoolDescriptor(first);
    config.addPoolDescriptor(first); // the same object again is kept, not freed

    auto* second = new veProcessPoolDescriptorImpl;
    second->setMimeType("text/x-php");
    second->setStartCount(2);
    config.addPoolDescriptor(second); // replaces and destroys the first

    auto* other = new veProcessPoolDescriptorImpl;
    other->setMimeType("application/x-a");
    config.addPoolDescriptor(other);

    // Three distinct objects were added under two MIME types, so two remain. `first` is a dangling
    // pointer by now and must not be used.
    EXPECT_EQ(config.poolDescriptors().size(), 2);
    EXPECT_EQ(config.poolDescriptor("text/x-php"), second);
    EXPECT_EQ(config.mimeTypes(), (QList<QByteArray>{"application/x-a", "text/x-php"}));

    EXPECT_FALSE(config.isAsynchronous());
    config.setAsyncSettings(new veAsyncSettings(4));
    // Destroys the settings with 4 threads; the 8 read below comes from this object.
    config.setAsyncSettings(new veAsyncSettings(8));
    ASSERT_TRUE(config.isAsynchronous());
    EXPECT_EQ(config.asyncSettings()->workerThreadCount(), 8);
    // Null is a valid argument and returns the configuration to synchronous mode.
    config.setAsyncSettings(nullptr);
    EXPECT_FALSE(config.isAsynchronous());
}

} // namespace
