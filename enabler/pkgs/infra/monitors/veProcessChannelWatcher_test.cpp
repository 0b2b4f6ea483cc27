// The enabler's side of a process channel against a fake process on the
// other end of a socketpair, on a clock the test moves.
#include "veDescriptorPassing.h"
#include "veFakeConnection.h"
#include "veManualClock.h"
#include "veProcessChannelProtocol.h"
#include "veProcessChannelWatcher.h"
#include "veStatusTable.h"
#include "veTestLog.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using veProcessChannel::Header;
using veProcessChannel::MessageType;

// The watcher only prints this number, so no such process has to exist.
constexpr int Pid = 4321;
constexpr int64_t Second = 1'000'000;

// The slow log's entries all carry one time of day: the monotonic clock
// moves alone.
class FakeClock : public veManualClock
{
public:
    FakeClock() : veManualClock(100 * Second / 1000, QDateTime(QDate(2027, 1, 3), QTime(10, 15, 42))) {}
    void pass(int64_t us) { setUs(monotonicUs() + us); }
};

// The connection holds one end of a socketpair and the test plays the PHP process on the other,
// m_peer. A typical test calls begin(), moves the clock, calls check(), reads the request with
// asks(), replies with answer() and lets receive() take the reply in. No step waits for real time.
class veProcessChannelWatcherTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so one recv() returns one whole message; asks()
        // and answer() depend on that.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
        m_connection.channel().adopt(pair[0]);
        m_peer = pair[1];
        m_slot = std::make_unique<veStatus::PoolSlot>();
        auto target = std::make_shared<veSlowlogTarget>();
        target->pool = "application/x-httpd-php";
        target->timeoutUs = 1 * Second;
        target->log = std::make_shared<veSlowlog>(logPath());
        // A plain pointer: the slot must live for as long as entries may be written.
        target->statusSlot = m_slot.get();
        m_connection.channel().setTarget(target);
    }
    void TearDown() override
    {
        // A test that closes the peer itself sets m_peer to -1, so that it is not closed twice.
        if (m_peer >= 0)
            ::close(m_peer);
    }

    QByteArray logPath() const { return QFile::encodeName(m_dir.filePath("slow.log")); }
    QByteArray slowLog() const
    {
        QFile file(QFile::decodeName(logPath()));
        // A file that does not exist yet reads as empty, the same as a log without entries.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A request begins now, as the request's thread marks it.
    void begin(uint64_t number, const char* uri = "/slow.php?x=1")
    {
        m_connection.channel().requestBegins(number, m_clock.monotonicUs(), "GET", uri, "/srv/www/slow.php");
    }

    // The stack requests the fake process has received, by sequence.
    std::vector<uint32_t> asks()
    {
        std::vector<uint32_t> sequences;
        Header header;
        // MSG_DONTWAIT ends the loop once the queue is empty. Each call drains it, so the next
        // call returns only newer asks.
        while (::recv(m_peer, &header, sizeof header, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof header)) {
            EXPECT_EQ(header.magic, veProcessChannel::Magic);
            EXPECT_EQ(header.type, static_cast<uint32_t>(MessageType::StackRequest));
            sequences.push_back(header.sequence);
        }
        return sequences;
    }

    // Plays the process's reply. A positive value comes with a stack, 0 means no script was
    // running, and a negative value is a negated errno. Header and text go out in one send, as one
    // message.
    void answer(uint32_t sequence, int32_t value, const QByteArray& text)
    {
        const Header header =
            veProcessChannel::makeHeader(MessageType::Stack, sequence, value, static_cast<uint32_t>(text.size()));
        QByteArray packet(reinterpret_cast<const char*>(&header), sizeof header);
        packet += text;
        ASSERT_EQ(::send(m_peer, packet.constData(), static_cast<size_t>(packet.size()), 0), packet.size());
    }

    // Sends a Figures message carrying `fd`.
    void shareFigures(int fd)
    {
        const Header header = veProcessChannel::makeHeader(MessageType::Figures, 0);
        ASSERT_EQ(veDescriptorPassing::sendWithDescriptor(m_peer, &header, sizeof header, fd, 0),
                  static_cast<ssize_t>(sizeof header));
    }

    QTemporaryDir m_dir;
    FakeClock m_clock;
    // Declared after m_clock because the watcher keeps a reference to the clock and must be
    // destroyed before it.
    veProcessChannelWatcher m_watcher{m_clock};
    veFakeConnection m_connection;
    std::unique_ptr<veStatus::PoolSlot> m_slot;
    int m_peer = -1;
};

// The first two lines of the entry for request 17. The 1.0 s is the running time when the ask was
// made, not when the entry was written.
const char Head[] = "[3 Jan 2027 10:15:42] pool \"application/x-httpd-php\" pid 4321, request 17 running for 1.0 s: GET "
                    "/slow.php?x=1\nscript_filename = /srv/www/slow.php\n";

// Follows one request from just under the timeout to its entry, then checks that the next request
// gets an ask of its own.
TEST_F(veProcessChannelWatcherTest, AsksOncePerSlowRequestAndLogsTheMatchingAnswer)
{
    begin(17);
    m_clock.pass(Second - 1);
    m_watcher.check(m_connection, Pid);
    EXPECT_TRUE(asks().empty()) << "not slow yet";

    // This brings the running time to exactly 1,000,000 us, and reaching the timeout already
    // counts as slow.
    m_clock.pass(1);
    m_watcher.check(m_connection, Pid);
    const std::vector<uint32_t> sent = asks();
    ASSERT_EQ(sent.size(), 1u);
    m_clock.pass(Second / 2);
    m_watcher.check(m_connection, Pid);
    EXPECT_TRUE(asks().empty()) << "one ask per request";

    // The first reply carries a sequence that was not asked for and must be dropped without using
    // up the open ask; the second one matches. A single receive() takes in both.
    answer(sent[0] + 7, 1, "stale() /x.php:1\n");
    answer(sent[0], 3, "sleep() /srv/www/slow.php:3\ninner() /srv/www/slow.php:7\nouter() /srv/www/slow.php:11");
    EXPECT_TRUE(m_watcher.receive(m_connection, Pid));
    // The clock stands at 1.5 s by now, yet the entry says 1.0 s, because the elapsed time was
    // fixed at the ask.
    EXPECT_EQ(slowLog(), QByteArray(Head) + "sleep() /srv/www/slow.php:3\ninner() /srv/www/slow.php:7\n"
                                             "outer() /srv/www/slow.php:11\n\n");
    // One entry, one count: the stale reply added nothing.
    EXPECT_EQ(m_slot->slowRequests.load(), 1u);

    // The same request goes on: nothing more. The next one is asked about
    // on its own, once it too is slow.
    m_clock.pass(5 * Second);
    m_watcher.check(m_connection, Pid);
    EXPECT_TRUE(asks().empty());
    m_connection.channel().requestEnds();
    m_watcher.check(m_connection, Pid);
    begin(18);
    m_clock.pass(2 * Second);
    m_watcher.check(m_connection, Pid);
    const std::vector<uint32_t> next = asks();
    ASSERT_EQ(next.size(), 1u);
    // A fresh sequence keeps a late answer to the first request from being taken for the second
    // one's.
    EXPECT_NE(next[0], sent[0]);
}

// Each case opens an ask and then ends it in another way. All of them share one connection, so a
// case must leave no ask open for the next.
TEST_F(veProcessChannelWatcherTest, EntriesWithoutAStackSayWhy)
{
    struct Case {
        const char* name;
        // Plays the event that ends the ask; the number is the sequence of the request the process
        // received.
        std::function<void(veProcessChannelWatcherTest&, uint32_t)> happen;
        const char* reason;
    };
    const Case cases[] = {
        {"no answer in time",
         [](veProcessChannelWatcherTest& t, uint32_t sequence) {
             t.m_clock.pass(veSlowRequestWatch::AnswerWaitUs);
             t.m_watcher.check(t.m_connection, Pid);
             // Late, the answer is dropped.
             t.answer(sequence, 1, "late() /x.php:1");
             // Still true: dropping a late answer does not close the channel.
             EXPECT_TRUE(t.m_watcher.receive(t.m_connection, Pid));
         },
         "no stack: the process did not answer within 2 s; is the utilities extension loaded in its PHP?\n"},
        {"no script running",
         [](veProcessChannelWatcherTest& t, uint32_t sequence) {
             t.answer(sequence, 0, "");
             EXPECT_TRUE(t.m_watcher.receive(t.m_connection, Pid));
         },
         "no stack: no script was running when the stack was taken\n"},
        {"unreadable stack",
         [](veProcessChannelWatcherTest& t, uint32_t sequence) {
             // EFAULT is sent negated; the watcher negates it back and prints its strerror() text,
             // "Bad address".
             t.answer(sequence, -EFAULT, "");
             EXPECT_TRUE(t.m_watcher.receive(t.m_connection, Pid));
         },
         "no stack: the process could not read it: Bad address\n"},
        {"process ended",
         [](veProcessChannelWatcherTest& t, uint32_t) { t.m_watcher.processEnded(t.m_connection, Pid); },
         "no stack: the process ended before it answered\n"},
    };
    uint64_t number = 17;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the log between cases. In the first case there is no file yet and resize()
        // fails, which the second condition allows.
        ASSERT_TRUE(QFile::resize(QFile::decodeName(logPath()), 0) || !QFile::exists(QFile::decodeName(logPath())));
        begin(number);
        m_clock.pass(Second);
        m_watcher.check(m_connection, Pid);
        const std::vector<uint32_t> sent = asks();
        ASSERT_EQ(sent.size(), 1u);
        c.happen(*this, sent[0]);
        // Head names request 17, so the number is replaced for the later cases, 18 to 20.
        QByteArray head = Head;
        head.replace("request 17", "request " + QByteArray::number(number));
        EXPECT_EQ(slowLog(), head + c.reason + "\n");
        m_connection.channel().requestEnds();
        ++number;
    }
    // Four cases make four counts; the late answer in the first case did not add a fifth.
    EXPECT_EQ(m_slot->slowRequests.load(), std::size(cases));
}

TEST_F(veProcessChannelWatcherTest, ChannelGoneOrPoolWithoutSlowLog)
{
    // A pool with slowlogTimeout 0 never asks.
    auto off = std::make_shared<veSlowlogTarget>(*m_connection.channel().target());
    // The request below runs for 1000 s and still no ask may go out.
    off->timeoutUs = 0;
    m_connection.channel().setTarget(off);
    begin(1);
    m_clock.pass(1000 * Second);
    m_watcher.check(m_connection, Pid);
    EXPECT_TRUE(asks().empty());

    // The process closes its end: the watcher closes its own and says so;
    // a slow request of that process is logged without asking.
    ::close(m_peer);
    m_peer = -1;
    // The closed peer makes recvmsg() return 0, on which the watcher closes its own end.
    EXPECT_FALSE(m_watcher.receive(m_connection, Pid));
    EXPECT_EQ(m_connection.channel().fd(), -1);
    auto on = std::make_shared<veSlowlogTarget>(*off);
    on->timeoutUs = Second;
    m_connection.channel().setTarget(on);
    // Request 1 is still marked as running and is now far beyond the new timeout of 1 s, so this
    // check tries to ask and finds no channel.
    m_watcher.check(m_connection, Pid);
    EXPECT_TRUE(slowLog().endsWith("no stack: the process has no channel to ask it on\n\n")) << slowLog().constData();
}

// The URI is 5001 bytes long and must be cut to MaxUriBytes; the reply holds an escape character
// that must not reach the log raw.
TEST_F(veProcessChannelWatcherTest, RequestTextsAreCutAndShownOnOneLine)
{
    const QByteArray longUri = "/" + QByteArray(5000, 'a');
    begin(17, (longUri).constData());
    m_clock.pass(Second);
    m_watcher.check(m_connection, Pid);
    const std::vector<uint32_t> sent = asks();
    ASSERT_EQ(sent.size(), 1u);
    answer(sent[0], 1, "f\x1b[2J() /x.php:1");
    ASSERT_TRUE(m_watcher.receive(m_connection, Pid));
    const QList<QByteArray> lines = slowLog().split('\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith(": GET " + longUri.left(veProcessChannelEnd::MaxUriBytes)));
    // The single escape byte is written out as the four visible characters \x1b.
    EXPECT_EQ(lines[2], "f\\x1b[2J() /x.php:1") << "a control character cannot reach a terminal";
}

// The figures page: a sealed memfd of the page's size with the magic is
// mapped and published; anything else is refused with a warning.
TEST_F(veProcessChannelWatcherTest, FiguresPageIsCheckedBeforeItIsPublished)
{
    veTestLog log;
    struct Case {
        const char* name;
        size_t size;
        bool seal;
        uint32_t magic;
        const char* refusal; // null: accepted
    };
    // Each of the first three cases breaks one rule and keeps the others, so the refusal can be
    // pinned to that rule. The order matters: the last case needs the page accepted just before
    // it.
    const Case cases[] = {
        {"too small", 64, true, veProcessChannel::FiguresPage::PageMagic, "is not a file of at least 4096 bytes"},
        {"not sealed", veProcessChannel::FiguresPageBytes, false, veProcessChannel::FiguresPage::PageMagic,
         "is not sealed against shrinking"},
        {"no magic", veProcessChannel::FiguresPageBytes, true, 0, "does not carry its magic"},
        {"a page", veProcessChannel::FiguresPageBytes, true, veProcessChannel::FiguresPage::PageMagic, nullptr},
        {"a second page", veProcessChannel::FiguresPageBytes, true, veProcessChannel::FiguresPage::PageMagic,
         "has shared its figures already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int memfd = ::memfd_create("figures", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(memfd, 0);
        ASSERT_EQ(::ftruncate(memfd, static_cast<off_t>(c.size)), 0);
        void* page = ::mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        ASSERT_NE(page, MAP_FAILED);
        static_cast<veProcessChannel::FiguresPage*>(page)->magic.store(c.magic);
        if (c.seal) {
            // These seals fix the size but not the contents, so the mapping made above can still
            // be written through.
            ASSERT_EQ(::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
        }
        // A refusal must leave this as it was: null in the first three cases, the accepted page in
        // the last.
        const veProcessChannel::FiguresPage* before = m_connection.figuresPage();
        shareFigures(memfd);
        ::close(memfd);
        // True for refused pages as well: a bad page costs a warning, not the channel.
        EXPECT_TRUE(m_watcher.receive(m_connection, Pid));
        if (c.refusal) {
            EXPECT_EQ(m_connection.figuresPage(), before);
            EXPECT_TRUE(log.text().contains(QByteArray("PHP process 4321 shared no usable figures page: the ") +
                                            (std::strcmp(c.name, "a second page") ? "figures page " : "process ") +
                                            c.refusal))
                << log.text().constData();
        } else {
            ASSERT_NE(m_connection.figuresPage(), nullptr);
            // Written through the test's mapping and read through the watcher's. The memfd is
            // closed by now, so the mappings alone keep the page shared.
            static_cast<veProcessChannel::FiguresPage*>(page)->requests.store(5);
            EXPECT_EQ(m_connection.figuresPage()->requests.load(), 5u) << "the process's own page, shared";
        }
        ::munmap(page, c.size);
    }
}

// Shared by the server's processes and rotated from outside: each entry is
// appended whole, and a file renamed away is followed by a new one.
TEST_F(veProcessChannelWatcherTest, SlowLogAppendsAndFollowsRotation)
{
    veSlowlog log(logPath());
    ASSERT_TRUE(log.write("first\n\n"));
    ASSERT_TRUE(QFile::rename(QFile::decodeName(logPath()), QFile::decodeName(logPath() + ".1")));
    // The same log object must not go on writing to the renamed file; this entry has to start a
    // new one at the old path.
    ASSERT_TRUE(log.write("second\n\n"));
    EXPECT_EQ(slowLog(), "second\n\n");
    QFile rotated(QFile::decodeName(logPath() + ".1"));
    ASSERT_TRUE(rotated.open(QIODevice::ReadOnly));
    EXPECT_EQ(rotated.readAll(), "first\n\n");
    struct stat info;
    ASSERT_EQ(::stat(logPath().constData(), &info), 0);
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 the mode stays 0640; with 077 it becomes 0600.
    EXPECT_EQ(info.st_mode & 0777, 0640 & ~mask);
}

// The request's thread marks requests while the watcher looks at them: an
// entry always names the texts of the request it counts.
TEST_F(veProcessChannelWatcherTest, MarksAndChecksOnTwoThreads)
{
    constexpr uint64_t Requests = 3000;
    std::atomic<bool> done{false};
    std::thread requests([&] {
        for (uint64_t number = 1; number <= Requests; ++number) {
            const QByteArray uri = "/r" + QByteArray::number(number);
            // The fixed start time of 1 us keeps this thread away from m_clock, which the other
            // thread moves.
            m_connection.channel().requestBegins(number, 1, "GET", uri.constData(), "/s.php");
            m_connection.channel().requestEnds();
        }
        done = true;
    });
    while (!done) {
        // Every request is long overdue, and every ask is given up at once.
        m_clock.pass(veSlowRequestWatch::AnswerWaitUs);
        m_watcher.check(m_connection, Pid);
        // Filled in by check() on this same thread, so it can be read here without a lock.
        const veSlowRequest& asked = m_connection.channel().asked();
        // The number stays 0 until the first ask has stored its texts.
        if (asked.number) {
            ASSERT_EQ(asked.uri, "/r" + QByteArray::number(asked.number));
        }
        // Takes the sent requests off the socket, which would otherwise fill up, as nobody answers
        // them.
        asks();
    }
    requests.join();
}

} // namespace
