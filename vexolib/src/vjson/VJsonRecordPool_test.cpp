#include "VJsonValue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Values share memory chunks with the other values built by the same
// thread. Values built by one thread and dropped by another, some of them
// outliving the rest of their document, must stay intact until the last one
// goes.
TEST(VJsonRecordPool, ValuesBuiltAndDroppedOnDifferentThreads)
{
    constexpr int DOCUMENTS = 40;
    constexpr int ELEMENTS = 3000; // several chunks per document
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<VJsonValue> queue;

    std::thread builder([&] {
        for (int d = 0; d < DOCUMENTS; ++d) {
            VJsonValue document;
            for (int i = 0; i < ELEMENTS; ++i)
                document.append(d * ELEMENTS + i);
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(document));
            ready.notify_one();
        }
    });

    // A few elements of every document are kept after the document goes,
    // and built on in this thread.
    std::vector<VJsonValue> kept;
    for (int d = 0; d < DOCUMENTS; ++d) {
        VJsonValue document;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] { return !queue.empty(); });
            document = std::move(queue.front());
            queue.pop_front();
        }
        ASSERT_EQ(document.size(), ELEMENTS);
        kept.push_back(document.itemAt(0u));
        kept.push_back(document.itemAt(ELEMENTS - 1u));
        VJsonValue local;
        local[QStringLiteral("from")] = document.itemAt(7u);
        kept.push_back(local);
    }
    builder.join();

    for (int d = 0; d < DOCUMENTS; ++d) {
        EXPECT_EQ(kept[3 * d].asInt(), d * ELEMENTS);
        EXPECT_EQ(kept[3 * d + 1].asInt(), d * ELEMENTS + ELEMENTS - 1);
        EXPECT_EQ(kept[3 * d + 2].itemAt(QStringLiteral("from")).asInt(), d * ELEMENTS + 7);
    }
}

} // namespace
