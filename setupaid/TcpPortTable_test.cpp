/*
 * Checks the port lookup on two levels. Fixed table text goes through the parser first, so each
 * outcome can be forced without touching the network. The other tests open real sockets through a
 * small owning wrapper, let the kernel choose the ports, and ask `ss` as an independent witness
 * before they compare the lookup's answer for every source in turn. That order matters: once `ss`
 * has confirmed the state of the port, a mismatch points at the lookup and not at the setup.
 */
#include "TcpPortTable.h"

#include "vexoTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using setupaid::PortUse;
using setupaid::TcpPortTable;

// A readable table answers Free or InUse, depending on whether a row has the port as its local
// one. Text without the header line, or with a row whose local address cannot be parsed, must
// answer Unknown, so that damaged input never passes for a free port.
TEST(TcpPortTable, ScansProcTables)
{
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // Ports are hexadecimal: 1F90 is 8080 and A2C4 is 41668. The column after the two addresses is
    // the state, 0A for LISTEN and 06 for TIME-WAIT.
    const std::string v4Rows =
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0100007F:A2C4 0100007F:1F90 06 00000000:00000000 03:00000F6E 00000000     0        0 0 3\n";
    // The IPv6 table has the same columns with 32-digit addresses, so the port has to be found by
    // its colon and not by a fixed offset. 0050 is port 80.
    const std::string v6Row = "   0: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A "
                              "00000000:00000000 00:00000000 00000000     0        0 2 1\n";

    const struct
    {
        std::string table;
        std::uint16_t port;
        PortUse use;
    } cases[] = {
        {header, 80, PortUse::Free},
        {header + v4Rows, 8080, PortUse::InUse},
        {header + v4Rows, 41668, PortUse::InUse}, // a TIME-WAIT row
        {header + v4Rows, 80, PortUse::Free},     // 80 is only a remote port there
        {header + v6Row, 80, PortUse::InUse},
        {header + v6Row.substr(0, v6Row.size() - 1), 80, PortUse::InUse}, // no final newline
        {"", 80, PortUse::Unknown},
        {"not a socket table\n", 80, PortUse::Unknown},
        {header + "   0: 0100007F:1G90 00000000:0000 0A\n", 80, PortUse::Unknown},
        {header + "   0: 0100007F\n", 80, PortUse::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TcpPortTable::scanProcTable(c.table, c.port), c.use) << c.table << "port " << c.port;
}

// A socket closed when the test ends.
class Socket
{
public:
    // A failed socket() is not reported here: the descriptor stays negative and bind() then
    // answers false, which lets a test handle a missing address family in one place.
    explicit Socket(int family) : _fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)), _family(family) {}
    ~Socket()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    // Not copyable, since two owners would close the same descriptor twice.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return _fd; }
    void close()
    {
        ::close(_fd);
        // Marks the descriptor as gone, so the destructor does not close a number that may belong
        // to another file by then.
        _fd = -1;
    }
    // Binds to `address` with a port the kernel picks; false when the
    // address family is not available here.
    bool bind(const char* address, bool v6Only = true)
    {
        if (_fd < 0)
            return false;
        // Zeroed, so the port field stays 0, which asks the kernel to pick a free one.
        sockaddr_storage storage{};
        socklen_t length;
        if (_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, address, &a->sin_addr);
            length = sizeof *a;
        } else {
            int only = v6Only ? 1 : 0;
            // Set explicitly and before bind, because the system-wide default can be either and
            // the option cannot change once the socket is bound.
            setsockopt(_fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &a->sin6_addr);
            length = sizeof *a;
        }
        return ::bind(_fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    }
    // The local port in host byte order. It is meaningful only after a successful bind(), when the
    // kernel has assigned one.
    std::uint16_t port() const
    {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        getsockname(_fd, reinterpret_cast<sockaddr*>(&storage), &length);
        return ntohs(_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }

private:
    int _fd;
    int _family;
};

// What `ss` lists for a local port, every state (empty: nothing uses it).
std::string ssRows(std::uint16_t port, const char* state = "all")
{
    // -H drops the heading, so that no output means no matching socket; -n keeps ports numeric,
    // and the filter compares the local port only.
    std::string command = "/bin/ss -Htan state " + std::string(state) + " 'sport = :" + std::to_string(port) + "'";
    std::string rows;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[512];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            rows.append(chunk, n);
        ::pclose(pipe);
    }
    return rows;
}

// Each live test repeats its expectation for all of these, so the two ways of reading the table
// are held to the same answers as the default choice.
const TcpPortTable::Source sources[] = {TcpPortTable::Source::Any, TcpPortTable::Source::Netlink,
                                        TcpPortTable::Source::ProcFiles};

TEST(TcpPortTable, ListenersOfBothFamiliesAreInUse)
{
    VEXO_REQUIRE_PROGRAM("/bin/ss");
    const struct
    {
        int family;
        const char* address;
        bool v6Only;
    } listeners[] = {
        {AF_INET, "127.0.0.1", true},
        {AF_INET6, "::1", true},
        // A dual-stack listener (what "Listen 80" gives) has an IPv6 row only.
        {AF_INET6, "::", false},
    };
    for (const auto& l : listeners) {
        Socket listener(l.family);
        if (!listener.bind(l.address, l.v6Only)) {
            // A missing IPv6 is tolerated only on a developer's machine. In CI it fails the test,
            // as does an IPv4 address that cannot be bound anywhere.
            if (l.family == AF_INET6 && !vexoRunningInCi())
                continue; // no IPv6 on this machine
            FAIL() << "cannot bind " << l.address;
        }
        // Listening puts the socket into the LISTEN state, one of those the tables show.
        ASSERT_EQ(::listen(listener.fd(), 1), 0);
        const std::uint16_t port = listener.port();
        ASSERT_FALSE(ssRows(port).empty()) << "ss does not list " << l.address << " port " << port;
        for (auto source : sources)
            EXPECT_EQ(TcpPortTable::lookup(port, source), PortUse::InUse)
                << l.address << " port " << port << " source " << static_cast<int>(source);
    }
}

TEST(TcpPortTable, TimeWaitPortIsInUse)
{
    VEXO_REQUIRE_PROGRAM("/bin/ss");
    Socket listener(AF_INET);
    ASSERT_TRUE(listener.bind("127.0.0.1"));
    ASSERT_EQ(::listen(listener.fd(), 1), 0);

    Socket client(AF_INET);
    // Bound before connecting so that the port is known while the socket is still open; after
    // close() it could no longer be asked for.
    ASSERT_TRUE(client.bind("127.0.0.1"));
    const std::uint16_t clientPort = client.port();
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(listener.port());
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    // One thread is enough here: the kernel completes the handshake into the listener's backlog,
    // so connect returns before accept is called.
    ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    int accepted = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    // The client closes first, so its port ends in TIME-WAIT once the
    // server side has closed too.
    client.close();
    ::close(accepted);
    listener.close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The closing handshake finishes in the kernel after close() has returned, so the state is
    // polled. Linux keeps TIME-WAIT for about a minute, which leaves time for the lookups below.
    while (ssRows(clientPort, "time-wait").empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "port " << clientPort << " never reached TIME-WAIT";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto source : sources)
        EXPECT_EQ(TcpPortTable::lookup(clientPort, source), PortUse::InUse)
            << "port " << clientPort << " source " << static_cast<int>(source);
}

TEST(TcpPortTable, UnusedPortIsFree)
{
    VEXO_REQUIRE_PROGRAM("/bin/ss");
    // A port the kernel just handed out and that was never connected leaves
    // nothing behind once closed; ss confirms it, in case another process
    // took it meanwhile.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::uint16_t port;
        {
            // The inner scope closes the probe before `ss` is asked, otherwise the test's own
            // socket could count as a user of the port.
            Socket probe(AF_INET);
            ASSERT_TRUE(probe.bind("127.0.0.1"));
            port = probe.port();
        }
        if (!ssRows(port).empty())
            continue;
        for (auto source : sources)
            EXPECT_EQ(TcpPortTable::lookup(port, source), PortUse::Free)
                << "port " << port << " source " << static_cast<int>(source) << "; ss: " << ssRows(port);
        // One confirmed port is enough; the other attempts serve only when another process took
        // the port in between.
        return;
    }
    FAIL() << "found no free port";
}

} // namespace
