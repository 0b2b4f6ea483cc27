// The process channel inside real php-cgi processes: the stack of a running
// script, read while it sleeps, waits or computes, also where no process may
// trace another; and the figures of each request.
#include "UtilsPhpTestFixture.h"

#include "ChannelPacket.h"
#include "veProcessChannelProtocol.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef NO_TRACING_EXEC
#error "NO_TRACING_EXEC must name the test's seccomp wrapper"
#endif

namespace {

using namespace utilstest;
using namespace veProcessChannel;

// The enabler's end of one process's channel.
class EnablerEnd
{
public:
    EnablerEnd()
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0) {
            _enabler = ends[0];
            _process = ends[1];
        }
    }
    ~EnablerEnd()
    {
        ::close(_enabler);
        closeProcessEnd();
    }
    int processEnd() const { return _process; }
    // Once the process has its copy.
    void closeProcessEnd()
    {
        if (_process >= 0)
            ::close(_process);
        _process = -1;
    }

    ChannelPacket receive(int timeoutMs) { return receiveChannelPacket(_enabler, timeoutMs); }

    ChannelPacket askStack(uint32_t sequence)
    {
        const Header ask = makeHeader(MessageType::StackRequest, sequence);
        if (::send(_enabler, &ask, sizeof ask, MSG_NOSIGNAL) != ssize_t(sizeof ask))
            return {};
        ChannelPacket answer = receive(10000);
        EXPECT_TRUE(answer.received) << "no answer to stack request " << sequence;
        EXPECT_EQ(answer.header.type, uint32_t(MessageType::Stack));
        EXPECT_EQ(answer.header.sequence, sequence);
        EXPECT_EQ(answer.header.length, uint32_t(answer.text.size()));
        return answer;
    }

private:
    int _enabler = -1;
    int _process = -1;
};

// The figures page as the enabler reads it, under its sequence.
struct Figures
{
    uint64_t requests = 0;
    int64_t cpuUs = 0;
    int64_t peakMemoryBytes = 0;
};

Figures readFigures(const FiguresPage& page)
{
    for (;;) {
        const uint32_t before = page.sequence.load(std::memory_order_acquire);
        Figures figures{page.requests.load(std::memory_order_relaxed),
                        page.userCpuUs.load(std::memory_order_relaxed) + page.systemCpuUs.load(std::memory_order_relaxed),
                        page.peakMemoryBytes.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!(before & 1) && page.sequence.load(std::memory_order_relaxed) == before)
            return figures;
    }
}

class ChannelInPhpCgiTest : public UtilsInPhpCgiTest
{
protected:
    // Starts php-cgi with the channel and waits for its Figures message;
    // answers the page's descriptor.
    std::unique_ptr<FastCgiTestProcess> start(EnablerEnd& channel, bool noTracing, int* figuresDescriptor)
    {
        FastCgiTestProcess::Options options;
        options.channel = channel.processEnd();
        if (noTracing)
            options.wrapper = {NO_TRACING_EXEC};
        auto php = std::make_unique<FastCgiTestProcess>(QString::fromLatin1(phpCgi), writeIni({}), dir.path(), options);
        channel.closeProcessEnd();
        const ChannelPacket figures = channel.receive(20000);
        EXPECT_TRUE(figures.received) << php->standardError().toStdString() << utilsLog().toStdString();
        EXPECT_EQ(figures.header.magic, Magic);
        EXPECT_EQ(figures.header.type, uint32_t(MessageType::Figures));
        *figuresDescriptor = figures.descriptor;
        return php;
    }
};

// Each script prints what shows that its wait was not cut short.
TEST_F(ChannelInPhpCgiTest, StackOfARunningScriptWhileItSleepsWaitsOrComputes)
{
    const QString d = dir.path();
    const QString lib = script("nested_lib.php", R"(<?php
class Worker {
    public static function inner() {
        return sleep(2);
    }
    public function middle() {
        return self::inner();
    }
}
function outer() {
    return (new Worker)->middle();
}
return outer();
)");
    const QString nested = script("nested.php", "<?php\n$slept = require __DIR__ . '/nested_lib.php';\necho \"slept:$slept\";\n");
    const QString spin = script("spin.php", R"(<?php
function spin($seconds) {
    $end = hrtime(true) + $seconds * 1e9;
    $n = 0;
    do {
        for ($i = 0; $i < 100000; $i++) {
            $n += $i;
        }
    } while (hrtime(true) < $end);
    return $n;
}
echo "spun:", spin(1.5) > 0 ? "yes" : "no";
)");
    const QString nap = script("nap.php", R"(<?php
function nap() {
    $start = hrtime(true);
    usleep(1500000);
    return intdiv(hrtime(true) - $start, 1000);
}
echo "napped:", nap();
)");

    const struct
    {
        QString script;
        const char* waitFor; // in the stack once the script is where it waits
        QString stack;       // a pattern of the whole text
        QString body;        // a pattern
    } cases[] = {
        {nested, "sleep()",
         "sleep\\(\\) " + lib + ":4\nWorker::inner\\(\\) " + lib + ":4\nWorker->middle\\(\\) " + lib + ":7\nouter\\(\\) " +
             lib + ":11\nrequire\\(\\) " + lib + ":13\n\\{main\\} " + nested + ":2\n",
         QStringLiteral("slept:0")},
        // A tight loop saves the line it runs only now and then.
        {spin, "spin()", "(hrtime\\(\\) " + spin + ":9\n)?spin\\(\\) " + spin + ":([2-9]|10)\n\\{main\\} " + spin + ":12\n",
         QStringLiteral("spun:yes")},
        {nap, "usleep()", "usleep\\(\\) " + nap + ":4\nnap\\(\\) " + nap + ":4\n\\{main\\} " + nap + ":7\n",
         QStringLiteral("napped:(1[5-9]|[2-9])\\d{5}")},
    };

    for (const bool noTracing : {false, true}) {
        SCOPED_TRACE(noTracing ? "under a seccomp filter that refuses tracing" : "unrestricted");
        EnablerEnd channel;
        int figures = -1;
        std::unique_ptr<FastCgiTestProcess> php = start(channel, noTracing, &figures);
        ::close(figures);
        ASSERT_TRUE(php->started());
        uint32_t sequence = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.script.toStdString());
            std::future<FastCgiTestProcess::Response> response =
                std::async(std::launch::async, [&] { return php->run(c.script); });
            // Asked until the script is where it waits, or has ended.
            ChannelPacket stack;
            vexotest::waitFor(
                [&] {
                    stack = channel.askStack(++sequence);
                    return stack.text.contains(c.waitFor) ||
                           response.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                },
                20000);
            const QString text = QString::fromUtf8(stack.text);
            EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(c.stack)).match(text).hasMatch())
                << text.toStdString();
            EXPECT_EQ(stack.header.value, int32_t(text.count(QLatin1Char('\n')))) << text.toStdString();

            const FastCgiTestProcess::Response answer = response.get();
            ASSERT_TRUE(answer.ended) << php->standardError().toStdString();
            EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(c.body))
                            .match(QString::fromUtf8(body(answer)))
                            .hasMatch())
                << answer.out.toStdString();

            // Between requests no script runs.
            const ChannelPacket idle = channel.askStack(++sequence);
            EXPECT_EQ(idle.header.value, 0);
            EXPECT_TRUE(idle.text.isEmpty()) << idle.text.toStdString();
        }
    }
}

// The page's figures are those of the request that has just ended once its
// answer has ended; programs the script runs do not get the channel.
TEST_F(ChannelInPhpCgiTest, FiguresOfTheRequestThatEnded)
{
    const QString page = script("work.php", R"(<?php
$block = str_repeat('x', 16 << 20);
$cpu = fn() => (getrusage()['ru_utime.tv_sec'] + getrusage()['ru_stime.tv_sec']) * 1000000
              + getrusage()['ru_utime.tv_usec'] + getrusage()['ru_stime.tv_usec'];
$start = $cpu();
do { $h = md5($block[mt_rand(0, 1000)] . mt_rand()); } while ($cpu() - $start < 50000);
echo strlen($block), " ", readlink('/proc/self/fd/4'), " ", trim(shell_exec('readlink /proc/self/fd/4 2>/dev/null') ?? '');
)");
    EnablerEnd channel;
    int figuresDescriptor = -1;
    std::unique_ptr<FastCgiTestProcess> php = start(channel, false, &figuresDescriptor);
    ASSERT_GE(figuresDescriptor, 0);
    void* mapped = ::mmap(nullptr, FiguresPageBytes, PROT_READ, MAP_SHARED, figuresDescriptor, 0);
    ::close(figuresDescriptor);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto& figuresPage = *static_cast<const FiguresPage*>(mapped);
    EXPECT_EQ(figuresPage.magic.load(), FiguresPage::PageMagic);
    EXPECT_EQ(readFigures(figuresPage).requests, 0u);

    for (uint64_t request = 1; request <= 2; ++request) {
        const FastCgiTestProcess::Response answer = php->run(page);
        ASSERT_TRUE(answer.ended) << php->standardError().toStdString();
        // The allocated size, the channel as php-cgi holds it, and what a
        // program the script runs holds as descriptor 4.
        const QList<QByteArray> words = body(answer).split(' ');
        ASSERT_EQ(words.size(), 3) << answer.out.toStdString();
        EXPECT_EQ(words[0], QByteArray::number(16 << 20));
        EXPECT_TRUE(words[1].startsWith("socket:")) << answer.out.toStdString();
        EXPECT_NE(words[2], words[1]) << "the channel reached a program the script ran";

        const Figures figures = readFigures(figuresPage);
        EXPECT_EQ(figures.requests, request);
        EXPECT_GE(figures.peakMemoryBytes, 16 << 20);
        EXPECT_GT(figures.cpuUs, 0);
    }
    ::munmap(mapped, FiguresPageBytes);
}

// A process the script forks lets go of the channel, so that it cannot
// keep the enabler's end open after its php-cgi has ended.
TEST_F(ChannelInPhpCgiTest, AProcessTheScriptForksLetsGoOfTheChannel)
{
    const QString page = script("fork.php", R"(<?php
$child = pcntl_fork();
if ($child === 0) {
    sleep(30);
    exit(0);
}
echo $child, " ", readlink('/proc/self/fd/4');
)");
    EnablerEnd channel;
    int figuresDescriptor = -1;
    std::unique_ptr<FastCgiTestProcess> php = start(channel, false, &figuresDescriptor);
    ::close(figuresDescriptor);
    const FastCgiTestProcess::Response answer = php->run(page);
    ASSERT_TRUE(answer.ended) << php->standardError().toStdString();
    const QList<QByteArray> words = body(answer).split(' ');
    ASSERT_EQ(words.size(), 2) << answer.out.toStdString();
    const pid_t child = words[0].toInt();
    ASSERT_GT(child, 0) << answer.out.toStdString();
    ASSERT_TRUE(words[1].startsWith("socket:")) << answer.out.toStdString();
    const QByteArray childChannel = "/proc/" + QByteArray::number(child) + "/fd/4";
    const auto childHolds = [&] {
        char target[256];
        const ssize_t n = ::readlink(childChannel.constData(), target, sizeof target);
        return n > 0 && QByteArray(target, n) == words[1];
    };
    // The child lets go once it runs after the fork.
    EXPECT_TRUE(vexotest::waitFor([&] { return !childHolds(); }, 20000))
        << "the script's child still holds " << words[1].toStdString();
    ::kill(child, SIGKILL);
    // The channel still serves its own process.
    EXPECT_TRUE(channel.askStack(1).received);
}

TEST_F(ChannelInPhpCgiTest, AWrongChannelIsAWarningAndTheProcessServes)
{
    const QString page = script("hello.php", "<?php echo 'hello';");
    FastCgiTestProcess php(QString::fromLatin1(phpCgi), writeIni({}), dir.path(),
                           QList<QByteArray>{"_FCGI_PROCESS_CHANNEL_=9"});
    const FastCgiTestProcess::Response answer = php.run(page);
    ASSERT_TRUE(answer.ended) << php.standardError().toStdString();
    EXPECT_EQ(body(answer), "hello");
    EXPECT_TRUE(utilsLog().contains("_FCGI_PROCESS_CHANNEL_ ignored: descriptor 9 is not open"))
        << utilsLog().toStdString();
}

} // namespace
