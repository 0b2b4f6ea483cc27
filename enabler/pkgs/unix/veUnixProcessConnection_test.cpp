/*
 * Runs connections against real sockets in a temporary directory, with the test itself playing the
 * PHP process by accepting on the binding. Most exchanges follow one order: bind, connect, then
 * accept, which works in a single thread because the listen queue takes the client before anybody
 * accepts. The cases cover the rights and removal of the socket files, time-outs, a peer that
 * closes early, a full queue and a missing listener. The last test needs no peer and checks by a
 * table when a successor process is due.
 */
#include "veUnixProcessConnection.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Owns the temporary directory. The connections are locals of the test bodies, so they remove
// their sockets before the directory itself goes.
class veUnixProcessConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    std::unique_ptr<veUnixProcessConnection> bound(int listenQueue = 4)
    {
        std::unique_ptr<veUnixProcessConnection> connection(
            veUnixProcessConnection::create(false, QByteArray(), ipcDir(), listenQueue));
        // EXPECT, since ASSERT works only in functions that return void.
        EXPECT_NE(connection, nullptr);
        return connection;
    }

    // The PHP process's side: accepts one client on the binding.
    static int acceptOne(veUnixProcessConnection& connection)
    {
        // Blocks until a client is queued, so connect has to come first.
        int fd = ::accept4(connection.bindingHandle(), nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    }

    QByteArray ipcDir() const { return QFile::encodeName(m_dir.path()); }

    template <typename Exception, typename Call>
    static void expectThrown(Call call)
    {
        // The connection throws pointers, so the handler catches the base pointer, checks the type
        // with dynamic_cast and frees the object.
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (veException* e) {
            EXPECT_NE(dynamic_cast<Exception*>(e), nullptr) << "wrong exception type";
            delete e;
        }
    }

    QTemporaryDir m_dir;
};

TEST_F(veUnixProcessConnectionTest, BindingIsAPrivateListeningSocket)
{
    // Two bindings, to show that they share a directory but not a name, and that the directory
    // outlasts the first of them.
    auto first = bound();
    auto second = bound();
    const QByteArray dir = ipcDir() + '/' + QByteArray::number(getpid());
    EXPECT_TRUE(first->name().startsWith(dir + "/vexo_enabler_conn.")) << first->name().constData();
    EXPECT_NE(first->name(), second->name());

    struct stat info;
    ASSERT_EQ(::stat(dir.constData(), &info), 0);
    // 07777 masks the file type away and leaves the permission and special bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(first->name().constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The flag must be set on the server's copy, or each program it starts would inherit the
    // listener.
    EXPECT_EQ(::fcntl(first->bindingHandle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // Destroying the connections removes their files, then the directory.
    const QByteArray path = first->name();
    first.reset();
    EXPECT_NE(::access(path.constData(), F_OK), 0);
    // With the last socket gone, the destructor's rmdir succeeds.
    second.reset();
    EXPECT_NE(::access(dir.constData(), F_OK), 0);
}

TEST_F(veUnixProcessConnectionTest, BindingFailures)
{
    // A socket path beyond what sockaddr_un holds.
    QByteArray deep = ipcDir() + '/' + QByteArray(90, 'd');
    // The 90 letters and the 18 characters of the base name make 108 bytes, already more than the
    // 107 that fit, whatever the temporary path adds.
    ASSERT_EQ(::mkdir(deep.constData(), 0700), 0);
    EXPECT_EQ(veUnixProcessConnection::create(false, QByteArray(), deep, 1), nullptr);

    // A child directory that others may enter is refused.
    QByteArray open = ipcDir() + "/open";
    ASSERT_EQ(::mkdir(open.constData(), 0700), 0);
    QByteArray childDir = open + '/' + QByteArray::number(getpid());
    // Made beforehand, so the binding's mkdir meets EEXIST and the mode check has to refuse it:
    // 0755 & 0077 is not 0.
    ASSERT_EQ(::mkdir(childDir.constData(), 0755), 0);
    EXPECT_EQ(veUnixProcessConnection::create(false, QByteArray(), open, 1), nullptr);

    // An IPC directory that does not exist.
    EXPECT_EQ(veUnixProcessConnection::create(false, QByteArray(), ipcDir() + "/missing", 1), nullptr);
}

TEST_F(veUnixProcessConnectionTest, NamedConnectionCreatesNoSocket)
{
    // Nothing exists under this name, and create still succeeds because it does not connect.
    std::unique_ptr<veUnixProcessConnection> named(
        veUnixProcessConnection::create(true, ipcDir() + "/elsewhere.sock", ipcDir(), 1));
    ASSERT_NE(named, nullptr);
    EXPECT_TRUE(named->isSecure());
    EXPECT_EQ(named->bindingHandle(), veInvalidHandle);
    EXPECT_NE(::access((ipcDir() + "/elsewhere.sock").constData(), F_OK), 0);
    EXPECT_FALSE(named->disconnect()) << "nothing to close";
}

TEST_F(veUnixProcessConnectionTest, RequestRoundTrip)
{
    auto connection = bound();
    ASSERT_TRUE(connection->connect());
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(::fcntl(connection->handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    int peer = acceptOne(*connection);

    const QByteArray request(200000, 'r'); // more than a socket buffer holds
    // The peer needs a thread of its own: write returns only when the whole request has been
    // handed over, which takes a reader at the other end. The thread uses `request` by reference
    // and is joined before that goes out of scope.
    std::thread reader([peer, &request] {
        QByteArray got(request.size(), '\0');
        size_t done = 0;
        // A stream socket delivers the request in pieces of any size, so they are added up until
        // all 200000 bytes are there.
        while (done < static_cast<size_t>(got.size())) {
            ssize_t n = ::recv(peer, got.data() + done, got.size() - done, 0);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        EXPECT_EQ(got, request);
        ::send(peer, "answer!!", 8, MSG_NOSIGNAL);
    });
    size_t written = 0;
    connection->write(request.constData(), request.size(), written, 60000);
    EXPECT_EQ(written, static_cast<size_t>(request.size()));
    char answer[8];
    // The answer is sent after the entire request has been read, so this read also waits for the
    // reader to finish.
    connection->read(answer, sizeof answer, 60000);
    EXPECT_EQ(QByteArray(answer, 8), "answer!!");
    reader.join();

    EXPECT_TRUE(connection->disconnect());
    EXPECT_FALSE(connection->isConnected());
    // The second call finds no open handle and says so.
    EXPECT_FALSE(connection->disconnect());
    ::close(peer);
}

TEST_F(veUnixProcessConnectionTest, TimeOuts)
{
    auto connection = bound();
    ASSERT_TRUE(connection->connect());
    int peer = acceptOne(*connection);
    char buffer[8];

    // A peer that never writes.
    expectThrown<vePCReadUserTimeOutException>([&] { connection->read(buffer, sizeof buffer, 30); });
    // With 0 ms there is one receive and one poll without waiting, then the time-out.
    expectThrown<vePCReadUserTimeOutException>([&] { connection->read(buffer, sizeof buffer, 0); });

    // With the data already there, even a time-out of 0 succeeds.
    ASSERT_EQ(::send(peer, "12345678", 8, 0), 8);
    // The same connection still works after two time-outs, as a time-out does not close it.
    connection->read(buffer, sizeof buffer, 0);

    // A peer that never reads: the socket buffers fill up.
    const QByteArray big(16 * 1024 * 1024, 'w');
    size_t written = 0;
    expectThrown<vePCWriteUserTimeOutException>(
        [&] { connection->write(big.constData(), big.size(), written, 30); });
    ::close(peer);
}

TEST_F(veUnixProcessConnectionTest, PeerClosingEarlyIsAnError)
{
    auto connection = bound();
    ASSERT_TRUE(connection->connect());
    int peer = acceptOne(*connection);
    ASSERT_EQ(::send(peer, "half", 4, 0), 4);
    ::close(peer);
    char buffer[8];
    // Four of the eight bytes arrive, then the stream ends. The long time-out makes sure that the
    // closed peer, not the clock, ends the read.
    expectThrown<vePCReadUnknownException>([&] { connection->read(buffer, sizeof buffer, 60000); });

    size_t written = 0;
    // Sending to the closed peer must come back as an exception and not as a SIGPIPE that ends the
    // test program.
    expectThrown<vePCWriteUnknownException>([&] { connection->write("x", 1, written, 60000); });
    EXPECT_FALSE(connection->isBad()) << "the request decides what a failed exchange means";
}

TEST_F(veUnixProcessConnectionTest, FullListenQueueMarksTheConnectionBad)
{
    // A queue of 1 fills after few clients, and the short wait keeps the refused one from taking
    // the default 5 seconds.
    auto connection = bound(1);
    connection->setBusyWaitMs(100);
    // Nobody accepts: fill the queue with clients until one cannot get in.
    std::vector<std::unique_ptr<veUnixProcessConnection>> clients;
    bool refused = false;
    for (int i = 0; i < 16 && !refused; ++i) {
        // Built directly and given the name, so it is a plain client with no binding of its own.
        auto client = std::make_unique<veUnixProcessConnection>(false, ipcDir(), 1);
        client->setName(connection->name());
        client->setBusyWaitMs(100);
        // False once the wait for room in the queue has run out, which is also what sets the bad
        // mark checked below.
        refused = !client->connect();
        if (refused) {
            EXPECT_TRUE(client->isBad());
            EXPECT_FALSE(client->isConnected());
        }
        clients.push_back(std::move(client));
    }
    EXPECT_TRUE(refused);
}

TEST_F(veUnixProcessConnectionTest, MissingListenerIsRefusedWithoutBadMark)
{
    auto connection = bound();
    // The process died: its socket file stays but nobody listens.
    connection->closeBindingHandle();
    // The file is still there, so the kernel answers ECONNREFUSED; after the unlink below it is
    // ENOENT. Both set nothingListens and, unlike a full queue, leave the connection unmarked.
    EXPECT_FALSE(connection->connect());
    EXPECT_FALSE(connection->isBad());
    EXPECT_TRUE(connection->nothingListens());

    // The socket file is gone.
    ::unlink(connection->name().constData());
    EXPECT_FALSE(connection->connect());
    EXPECT_FALSE(connection->isBad());
    EXPECT_TRUE(connection->nothingListens());
    EXPECT_FALSE(connection->isConnected());
}

} // namespace

// When a request handed a connection orders the successor of its process:
// with the last request at the latest, earlier when the requests left end
// within the lead at the pace the process has kept since its first one.
TEST_F(veUnixProcessConnectionTest, SuccessorIsDueAtTheLastRequestOrWithinTheLead)
{
    // One row: the process's limit, how far it has come and how long that took, and whether the
    // request handed out now should order the successor.
    struct Case {
        const char* what;
        int limit;
        int served;     // before the request handed out now
        uint32_t since; // ms since the first request was handed out
        bool due;
    };
    // The lead is 5 ms. With 494 of 500 served, the present request leaves 5. At 494 ms so far the
    // pace is 1 ms each, so 5 ms are left and the successor is due; at 494000 ms it is 1000 ms
    // each, so 5000 ms are left and it is not. With 489 served, 10 ms are left, still beyond the
    // lead.
    const Case cases[] = {
        {"no limit", 0, 1000, 1, false},
        {"the last request", 500, 499, 100000, true},
        {"past the limit", 10, 12, 100000, true},
        {"a slow process, 5 left", 500, 494, 494000, false},
        {"a fast process, 5 left: 5 ms", 500, 494, 494, true},
        {"a fast process, 10 left: 10 ms", 500, 489, 489, false},
        {"too few requests to tell a pace", 20, 15, 0, false},
        {"a tick that wrapped", 500, 494, 494, true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<veUnixProcessConnection> connection = bound();
        connection->setRequestLimit(c.limit);
        // This start lies 256 ms before the 32-bit tick wraps: 494 ms later it reads 238, and the
        // elapsed time must still come out as 494.
        const uint32_t first = c.what == std::string_view("a tick that wrapped") ? 0xffffff00u : 1000u;
        // The first request starts the pace. It would order a successor only under a limit of 1,
        // which no row has, so false is expected throughout.
        EXPECT_EQ(connection->successorDueAt(first, 5), c.limit > 0 && c.limit <= 1) << c.what;
        for (int i = 0; i < c.served; ++i)
            connection->countRequest();
        // Unsigned addition wraps by definition, which is what the last row relies on.
        EXPECT_EQ(connection->successorDueAt(first + c.since, 5), c.due) << c.what;
    }
}
