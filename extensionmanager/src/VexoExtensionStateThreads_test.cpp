// The exported state functions are called from request threads while
// others switch extensions on and off.
#include "PhpEngine.h"

#include "ManagerStateScope_test.h"
#include "VexoExtensionManager.h"
#include "VexoExtensionManagerState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(VexoExtensionStateThreadsTest, QueriesRaceWithStateChanges)
{
    zend_extension manager{};
    zend_extension entries[2]{};
    entries[0].name = "Alpha";
    entries[1].name = "Beta";
    auto* db = new VexoExtensionsDB({});
    for (int i = 0; i < 2; ++i) {
        const QString id = QString::number(i);
        db->addDescriptor(ExtensionDescriptor(id));
        ExtensionDescriptor* d = db->findById(id);
        d->setExtension(&entries[i]);
        d->setLoaded();
        d->setEnabled();
    }
    const ManagerStateScope state(db, &manager);
    vem::rebuildStatusText();

    std::atomic<bool> stop{false};
    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> threads;
    for (const char* name : {"Alpha", "Beta"}) {
        threads.emplace_back([name, &stop, &wrongAnswers] {
            for (int i = 0; i < 300; ++i) {
                if (!(i % 2 ? set_extension_enabled(name) : set_extension_disabled(name, "busy")))
                    ++wrongAnswers;
            }
            stop = true;
        });
        threads.emplace_back([name, &stop, &wrongAnswers] {
            while (!stop) {
                if (is_extension_loaded(name) != 1)
                    ++wrongAnswers;
                is_extension_enabled(name);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(wrongAnswers, 0);
    // Both writers ended with an enable.
    EXPECT_EQ(is_extension_enabled("Alpha") + is_extension_enabled("Beta"), 2);
    EXPECT_EQ(QByteArray(manager.author), *vem::version_info);
    EXPECT_TRUE(vem::version_info->contains("    - with Alpha v, , by  [loaded] [enabled]\n"));
}

} // namespace
