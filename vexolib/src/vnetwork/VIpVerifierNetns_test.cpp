// A real refusal of non-loopback clients: the server runs in one network
// namespace, the clients in another, joined by a veth pair. The client side
// holds two addresses; the server's mask admits one of them.
#include "VException.h"
#include "VMessage.h"
#include "VMessageHandler.h"
#include "VMessageSimpleServer.h"

#include "VexoTestSupport.h"
#include "vexoTestSupport.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QtEndian>

#include <future>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A fixed number can be used because the server listens inside a new namespace, where no other
// program holds the port.
constexpr unsigned short Port = 5025;

struct Handler : VMessageHandler {
    // The request is left to the caller. askFrom() sends 1, so the reply carries 2, but the test
    // looks only at whether bytes arrive.
    VMessage* handleMessage(VMessage* message) override
    {
        auto* reply = new VMessage;
        reply->setIntData(message->getIntData() + 1);
        return reply;
    }
};

// True only for exit status 0. A missing `ip` tool therefore looks the same as a refused command.
bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Two namespaces joined by veth, removed again at the end.
class Namespaces
{
public:
    Namespaces()
    {
        // The process id keeps parallel runs apart and the link names short enough for Linux,
        // which allows 15 characters.
        const std::string id = std::to_string(::getpid());
        server = "vx25s" + id;
        client = "vx25c" + id;
        const std::string serverLink = "vxs" + id, clientLink = "vxc" + id;
        // The order matters: a link loses its addresses when it changes namespace, so it is moved
        // first, then given addresses and brought up. With the /8 prefix all three addresses share
        // one subnet, so both clients reach the server without a route and only the mask tells
        // them apart.
        ok = run("ip netns add " + server) && run("ip netns add " + client) &&
             run("ip link add " + serverLink + " type veth peer name " + clientLink) &&
             run("ip link set " + serverLink + " netns " + server) &&
             run("ip link set " + clientLink + " netns " + client) &&
             run("ip -n " + server + " addr add 10.1.0.1/8 dev " + serverLink) &&
             run("ip -n " + server + " link set " + serverLink + " up") &&
             run("ip -n " + client + " addr add 10.1.200.3/8 dev " + clientLink) &&
             run("ip -n " + client + " addr add 10.2.0.1/8 dev " + clientLink) &&
             run("ip -n " + client + " link set " + clientLink + " up");
    }
    // Runs after a failed setup too, because the constructor reports failure through `ok` instead
    // of throwing. Deleting a namespace also removes the veth pair inside it.
    ~Namespaces()
    {
        run("ip netns del " + server);
        run("ip netns del " + client);
    }

    std::string server, client;
    bool ok = false;
};

// Moves the calling thread into the named network namespace.
bool enter(const std::string& name)
{
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // setns() changes the calling thread only, which is why server and clients get threads of
    // their own. The thread stays in the namespace after the descriptor is closed.
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

// Connects from `source` to the server, sends one message and answers
// whether a reply came back (false: the server closed the connection).
bool askFrom(const char* source)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(source);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(Port);
    remote.sin_addr.s_addr = inet_addr("10.1.0.1");
    bool replied = false;
    // Binding with port 0 fixes the source address, which the server checks, and leaves the port
    // to the system.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        VMessage request;
        request.setIntData(1);
        const QByteArray frame = VMessageCodec::encode(request);
        // The server may already have closed the connection; MSG_NOSIGNAL turns that into an error
        // return instead of a signal that ends the test program.
        if (::send(fd, frame.constData(), frame.size(), MSG_NOSIGNAL) == frame.size()) {
            pollfd waiting{fd, POLLIN, 0};
            char reply[256];
            // A closed connection also wakes poll(), but recv() then gives 0 or -1, so only real
            // data counts as a reply.
            if (::poll(&waiting, 1, 10000) == 1)
                replied = ::recv(fd, reply, sizeof reply, 0) > 0;
        }
    }
    ::close(fd);
    return replied;
}

TEST(VIpVerifierNetnsTest, RefusesAClientOutsideTheMask)
{
    VEXO_REQUIRE_ROOT("network namespaces need root");
    Namespaces namespaces;
    if (!namespaces.ok) {
        // On a CI machine a failed setup is an error, so the test cannot drop out unnoticed.
        if (qgetenv("CI") == "true")
            FAIL() << "cannot create network namespaces";
        GTEST_SKIP() << "cannot create network namespaces here";
    }

    // Each path of the server thread sets this promise once; a path that did not would leave
    // ready.get() waiting.
    std::promise<bool> listening;
    auto ready = listening.get_future();
    std::atomic<VMessageSimpleServer*> running{nullptr};
    // Threads of the toolkit's own, which free their per-thread data.
    std::unique_ptr<QThread> serverThread(QThread::create([&] {
        // Must come before the server is created, because a socket belongs to the namespace its
        // thread is in at that moment.
        if (!enter(namespaces.server)) {
            listening.set_value(false);
            return;
        }
        std::unique_ptr<VMessageSimpleServer> server;
        try {
            server = std::make_unique<VMessageSimpleServer>(Port, QStringList{QStringLiteral("10.1.*.*")},
                                                            QHostAddress(QStringLiteral("10.1.0.1")));
        } catch (const VException& e) {
            ADD_FAILURE() << e.what();
            listening.set_value(false);
            return;
        }
        server->registerMessageHandler(QStringLiteral("VMessage"), new Handler);
        // Set before the promise, so the test thread finds a valid pointer. It may be used only
        // until start() returns, after which the server is deleted.
        running = server.get();
        listening.set_value(true);
        server->start();
    }));
    serverThread->start();
    if (!ready.get()) {
        // The thread uses local variables of this test by reference, so it has to end before the
        // test returns.
        serverThread->wait();
        FAIL() << "the server could not start in its namespace";
    }

    // Written by the client thread and read only after its wait(). If that thread cannot enter its
    // namespace, both stay false and both checks fail.
    bool admitted = false, refused = false;
    std::unique_ptr<QThread> clientThread(QThread::create([&] {
        if (!enter(namespaces.client))
            return;
        admitted = askFrom("10.1.200.3");
        refused = !askFrom("10.2.0.1");
    }));
    clientThread->start();
    clientThread->wait();
    running.load()->stop();
    serverThread->wait();

    EXPECT_TRUE(admitted) << "10.1.200.3 is inside 10.1.*.*";
    EXPECT_TRUE(refused) << "10.2.0.1 is outside 10.1.*.*";
}

} // namespace
