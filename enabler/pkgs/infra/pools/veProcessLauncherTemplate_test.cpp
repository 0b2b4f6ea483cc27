// The launcher's use of a pool's template, with a process creator that only
// pretends: the template's state is set by the test, and every process
// ordered from it or started on its own is counted.
#include "veAwaitLauncherTurn.h"
#include "veConfig.h"
#include "veFakeConnectionFactory.h"
#include "veFakeProcessCreator.h"
#include "veManualClock.h"
#include "vePHPProcessPoolImpl.h"
#include "vePHPProcessPoolsMaintainerImpl.h"
#include "vePlatformToolkit.h"
#include "veProcess.h"
#include "veProcessCreator.h"
#include "veProcessLauncher.h"
#include "veProcessPoolCreatorImpl.h"
#include "veProcessPoolDescriptorImpl.h"
#include "veProcessTemplate.h"
#include "veTestLog.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <functional>

namespace {

// The key that ties a test to its pool: the descriptor is registered under it, and findPool,
// getFreeConnection and returnConnection look the pool up by it.
constexpr const char* Php = "application/x-httpd-php";
using veStatus::TemplateState;

// One maintainer with one pool, on the fake creator.
struct Rig
{
    // The default wait of 600000 ms is longer than the 100000 ms one waitFor call can let pass, so
    // launches do not give up on a starting template unless a test passes a shorter wait.
    explicit Rig(int startCount, int extra, bool warmStart = true, uint32_t waitMs = 600000,
                 veTemplateState initial = veTemplateState::Starting)
    {
        // Set before the maintainer starts, since the launcher may ask for a template as soon as
        // its thread runs.
        processes.offersTemplates = true;
        processes.templateState = initial;
        EXPECT_TRUE(dir.isValid());
        auto* descriptor = new veProcessPoolDescriptorImpl();
        descriptor->setMimeType(Php);
        descriptor->setCommandLine("/usr/bin/php-cgi8.2");
        descriptor->setIpcDir(QFile::encodeName(dir.path()));
        descriptor->setStartCount(startCount);
        descriptor->setExtraCount(extra);
        descriptor->setWarmStart(warmStart);
        config.addPoolDescriptor(descriptor);
        EXPECT_TRUE(maintainer.start(config));
        // Possible only now that the launcher exists. The rig's clock moves only in waitFor, so
        // none of the default waits can run out before these replace them.
        maintainer.launcher()->setTemplateTiming(waitMs, 10);
    }
    // Stops the pool's threads while the fakes, the clock and the configuration they use still
    // exist.
    ~Rig() { maintainer.stop(); }

    // Whether `done` comes to hold while the launcher's clock moves on, 1 ms
    // for each turn of the launcher's loop.
    bool waitFor(const std::function<bool()>& done)
    {
        for (int turn = 0; turn < 100000; ++turn) {
            if (done())
                return true;
            // The clock moves before the turn is awaited, so the launcher has acted on the new
            // time when `done` is asked again.
            clock.advanceMs(1);
            veAwaitLauncherTurn(*maintainer.launcher());
        }
        return done();
    }

    int free() { return static_cast<vePHPProcessPoolImpl*>(pool())->freeConnectionCount(); }
    vePHPProcessPool* pool() { return maintainer.findPool(Php); }
    // What the launcher last published, not what the fake was told; it follows a change of the
    // fake's state only after the launcher's thread has polled it, so tests wait for it.
    TemplateState templateState() { return maintainer.launcher()->templateStatus(pool()).second; }

    QTemporaryDir dir;
    veConfig config;
    veFakeProcessCreator processes;
    veManualClock clock;
    veProcessPoolCreatorImpl pools{clock};
    vePlatformToolkit platform{QByteArray()};
    veFakeConnectionFactory connections;
    // Declared last because it borrows the members above: it is built after them and destroyed
    // before them.
    vePHPProcessPoolsMaintainerImpl maintainer{pools, processes, connections, platform.monitorFactory(), clock};
};

// Launches wait for a template that is starting, and are ordered from it
// once it is ready.
TEST(veProcessLauncherTemplateTest, ProcessesWaitForTheTemplateAndAreForkedFromIt)
{
    Rig rig(3, 0);
    // Launches held back for the template already count as starting, although no process has been
    // created yet.
    ASSERT_TRUE(rig.waitFor([&] { return rig.pool()->startingCount() == 3; }));
    EXPECT_EQ(rig.free(), 0);
    EXPECT_EQ(rig.processes.created.load(), 0);
    EXPECT_EQ(rig.templateState(), TemplateState::Starting);

    rig.processes.templateState = veTemplateState::Ready;
    ASSERT_TRUE(rig.waitFor([&] { return rig.free() == 3; }));
    EXPECT_EQ(rig.processes.forked.load(), 3);
    EXPECT_EQ(rig.processes.created.load(), 0);
    EXPECT_EQ(rig.processes.templatesBegun.load(), 1);
    EXPECT_EQ(rig.templateState(), TemplateState::Ready);
    EXPECT_GT(rig.maintainer.launcher()->templateStatus(rig.pool()).first, 0);
}

// Without a usable template the pool's processes start on their own.
TEST(veProcessLauncherTemplateTest, PoolsWithoutUsableTemplateStartEachProcess)
{
    struct Case
    {
        const char* name;
        bool warmStart;
        veTemplateState templateState;
        uint32_t waitMs;
        TemplateState listed;
        int templatesBegun; // at least
    };
    // In the last case the two launches are held until 50 ms have passed on the rig's clock and
    // then start on their own, while the template stays listed as starting. In the third, the
    // retry delay of 10 ms lets a second template begin soon after the first has ended.
    const Case cases[] = {
        {"warm starts off", false, veTemplateState::Ready, 600000, TemplateState::None, 0},
        {"a PHP without the manager", true, veTemplateState::NoManager, 600000, TemplateState::Unsupported, 1},
        {"a template that ends before it is ready", true, veTemplateState::Ended, 600000, TemplateState::Restarting, 2},
        {"a template that never gets ready", true, veTemplateState::Starting, 50, TemplateState::Starting, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(2, 0, c.warmStart, c.waitMs, c.templateState);
        ASSERT_TRUE(rig.waitFor([&] { return rig.free() == 2; }));
        EXPECT_EQ(rig.processes.created.load(), 2);
        EXPECT_EQ(rig.processes.forked.load(), 0);
        // Waited for, because a second template begins only after the retry delay, which may be
        // later than the moment both processes are free.
        EXPECT_TRUE(rig.waitFor([&] { return rig.processes.templatesBegun.load() >= c.templatesBegun; }));
        // The "at least" check above holds for 0 whatever happens, so this case needs an exact
        // one.
        if (c.templatesBegun == 0) {
            EXPECT_EQ(rig.processes.templatesBegun.load(), 0);
        }
        if (c.listed == TemplateState::Unsupported) {
            EXPECT_EQ(rig.processes.templatesBegun.load(), 1) << "no template is tried again";
        }
        EXPECT_TRUE(rig.waitFor([&] { return rig.templateState() == c.listed; }));
    }
}

// A ready template that ends: processes start on their own until another
// template is ready, then are forked from it again.
TEST(veProcessLauncherTemplateTest, TemplateThatEndsIsReplaced)
{
    veTestLog log;
    // With one process at the start, the second and third connections held at once need further
    // processes, for which the extra count leaves room.
    Rig rig(1, 3, true, 600000, veTemplateState::Ready);
    ASSERT_TRUE(rig.waitFor([&] { return rig.free() == 1; }));
    ASSERT_EQ(rig.processes.forked.load(), 1);

    // The fake's state applies to replacements too, so they end as well until the state is set
    // back; a second begun template shows that the end of the first was noticed.
    rig.processes.templateState = veTemplateState::Ended;
    ASSERT_TRUE(rig.waitFor([&] { return rig.processes.templatesBegun.load() >= 2; }));
    veConnectionRef first = rig.maintainer.getFreeConnection(Php, 1000);
    veConnectionRef second = rig.maintainer.getFreeConnection(Php, 5000);
    ASSERT_NE(second, nullptr);
    // One process was forked at the start and one more serves the second connection; only the sum
    // is checked, not how the second was started.
    EXPECT_EQ(rig.processes.created.load() + rig.processes.forked.load(), 2);

    rig.processes.templateState = veTemplateState::Ready;
    ASSERT_TRUE(rig.waitFor([&] { return rig.templateState() == TemplateState::Ready; }));
    // Counted afresh here, so the check below does not depend on how the second process was
    // started.
    const int forkedBefore = rig.processes.forked.load();
    veConnectionRef third = rig.maintainer.getFreeConnection(Php, 5000);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(rig.processes.forked.load(), forkedBefore + 1);
    EXPECT_TRUE(log.text().contains("of the \"application/x-httpd-php\" pool has exited with status -1."))
        << log.text().constData();
    // Held until now so that no request could be served by a process already in use.
    rig.maintainer.returnConnection(Php, first);
    rig.maintainer.returnConnection(Php, second);
    rig.maintainer.returnConnection(Php, third);
}

} // namespace
