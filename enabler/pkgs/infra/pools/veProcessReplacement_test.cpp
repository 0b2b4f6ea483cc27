// Processes replaced while many requests come and go: every request is
// served, whatever thread sees a process end, and nothing is used after it
// was destroyed. The processes are a small FastCGI responder that exits
// after a few requests, so that thousands of replacements fit in seconds;
// under the sanitizers this is where a process or connection used by one
// thread while another destroys it shows.
#include "veConfig.h"
#include "vePHPProcessPoolImpl.h"
#include "vePHPProcessPoolsMaintainerImpl.h"
#include "vePlatformToolkit.h"
#include "veProcessCreator.h"
#include "veProcessPoolCreatorImpl.h"
#include "veProcessPoolDescriptorImpl.h"
#include "veRecordingResponseHandler.h"
#include "veRequestSynch.h"
#include "veTestEnvironment.h"
#include "veTestLog.h"

#include "vexoTestPrint.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <map>
#include <ostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr const char* Pool = "application/x-httpd-php";

struct Load
{
    int clients;
    int requestsPerClient;
    int start;
    int extra;
    int requestsPerProcess;
};

void PrintTo(const Load& load, std::ostream* out)
{
    *out << load.clients << " clients x " << load.requestsPerClient << " requests, pool " << load.start << "+"
         << load.extra << ", " << load.requestsPerProcess << " per process";
}

class veProcessReplacementTest : public ::testing::TestWithParam<Load>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        const Load load = GetParam();
        auto* descriptor = new veProcessPoolDescriptorImpl();
        descriptor->setMimeType(Pool);
        descriptor->setCommandLine(VE_FASTCGI_RESPONDER);
        descriptor->setIpcDir(QFile::encodeName(m_dir.path()));
        descriptor->setStartCount(load.start);
        descriptor->setExtraCount(load.extra);
        descriptor->setConnectionTimeout(30);
        descriptor->setRequestTimeout(30);
        descriptor->addEnvironmentVariable("PHP_FCGI_MAX_REQUESTS", QByteArray::number(load.requestsPerProcess));
        m_config.addPoolDescriptor(descriptor);
    }

    // One request through the whole flow; the pid that answered, or 0 with
    // the failure in `failure`.
    int serve(veLoadBalancer& balancer, int requestId, QByteArray& failure)
    {
        veTestEnvironment environment({"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET",
                                       "SCRIPT_FILENAME=/hello.php", "SCRIPT_NAME=/hello.php"});
        veRecordingResponseHandler handler;
        auto data = std::make_unique<veRequestDataApache>();
        data->setEnvironment(environment.entries());
        data->setRequestId(requestId);
        data->setScriptPath("/hello.php");
        const uint32_t now = veSystemClock::shared().tickMs();
        veRequestSynch request(std::move(data), balancer, handler, now + 30000, now + 30000, Pool);
        const int status = request.execute();
        if (status != 0 || !handler.body.startsWith("pid=")) {
            failure = "status " + QByteArray::number(status) + ", body \"" + handler.body + "\"";
            return 0;
        }
        return handler.body.mid(4).trimmed().toInt();
    }

    QTemporaryDir m_dir;
    veConfig m_config;
    veProcessPoolCreatorImpl m_pools;
};

TEST_P(veProcessReplacementTest, EveryRequestIsServedWhileProcessesAreReplaced)
{
    veTestLog log;
    const Load load = GetParam();
    vePlatformToolkit platform{QByteArray()};
    vePHPProcessPoolsMaintainerImpl maintainer(m_pools, veProcessCreator::instance(), platform.connectionFactory(),
                                               platform.monitorFactory(), platform.clock());
    ASSERT_TRUE(maintainer.start(m_config));

    std::mutex lock;
    std::map<int, int> servedBy; // pid -> requests
    std::vector<QByteArray> failures;
    std::atomic<int> nextId{1};
    std::vector<std::thread> clients;
    for (int c = 0; c < load.clients; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < load.requestsPerClient; ++i) {
                QByteArray failure;
                const int pid = serve(maintainer, nextId++ % 60000 + 1, failure);
                std::lock_guard<std::mutex> guard(lock);
                if (pid > 0)
                    ++servedBy[pid];
                else
                    failures.push_back(failure);
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    maintainer.stop();

    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front().constData() << "\n"
                                  << log.text().right(4000).constData();
    // Every process served at most its limit, and the load went through
    // many generations of processes.
    const int total = load.clients * load.requestsPerClient;
    EXPECT_GE(static_cast<int>(servedBy.size()), total / load.requestsPerProcess);
    for (const auto& [pid, count] : servedBy)
        EXPECT_LE(count, load.requestsPerProcess) << "pid " << pid;
}

// Many clients on a small pool that replaces a process every few requests,
// as a busy site with a low per-process limit does; and a pool where every
// process serves a single request.
INSTANTIATE_TEST_SUITE_P(Loads, veProcessReplacementTest,
                         ::testing::Values(Load{32, 300, 4, 4, 20}, Load{8, 100, 2, 2, 1}),
                         [](const ::testing::TestParamInfo<Load>& info) {
                             return "Clients" + std::to_string(info.param.clients) + "Limit" +
                                    std::to_string(info.param.requestsPerProcess);
                         });

} // namespace
