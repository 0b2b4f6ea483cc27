/*
 * Finds out whether a local TCP port is taken by asking the kernel for its sockets, once for IPv4
 * and once for IPv6. For each family lookup() tries a netlink dump first and falls back to the
 * /proc table if that gives no clear answer. Both sources are read to their end, and whatever
 * cannot be read or parsed becomes Unknown, so that Free is reported only after a complete look at
 * both families.
 */
#include "TcpPortTable.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace setupaid {

namespace {

// Owns one descriptor and closes it on each return path. Copying is disabled because two owners
// would close it twice.
class Fd
{
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// One dump of every TCP socket of `family` through NETLINK_SOCK_DIAG.
PortUse dumpNetlink(int family, std::uint16_t port)
{
    Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (sock.get() < 0)
        return PortUse::Unknown;

    // The request must follow its header directly, as the kernel reads both from one message of
    // nlmsg_len bytes.
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    // Clears padding and the socket id too, so no stack bytes are sent and no stray values reach
    // the kernel.
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for all matching sockets rather than a single one.
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // One bit per TCP state; all bits set leaves no state out.
    message.request.idiag_states = ~0u;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(sock.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message))
        return PortUse::Unknown;

    // Larger than any message of a dump (the kernel fills at most 32 KiB),
    // of 8-byte words to align the netlink headers.
    std::vector<std::uint64_t> words(65536 / sizeof(std::uint64_t));
    char* buffer = reinterpret_cast<char*>(words.data());
    bool found = false;
    // A dump may span several datagrams, so reading goes on until NLMSG_DONE arrives. A match does
    // not end it early, and an error after a match still gives Unknown.
    for (;;) {
        iovec part{buffer, words.size() * sizeof(std::uint64_t)};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        ssize_t received = ::recvmsg(sock.get(), &header, 0);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return PortUse::Unknown;
        }
        // With MSG_TRUNC part of the datagram is lost, and the port could have been in that part.
        if (received == 0 || (header.msg_flags & MSG_TRUNC))
            return PortUse::Unknown;

        int left = static_cast<int>(received);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            // Replies repeat the request's sequence number, 1; others do not belong to this dump.
            if (h->nlmsg_seq != 1)
                continue;
            if (h->nlmsg_type == NLMSG_DONE) {
                // A dump that failed part-way ends with a negative error code.
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int)) && *static_cast<const int*>(NLMSG_DATA(h)) < 0)
                    return PortUse::Unknown;
                return found ? PortUse::InUse : PortUse::Free;
            }
            if (h->nlmsg_type == NLMSG_ERROR)
                return PortUse::Unknown;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY
                || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            auto* row = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The source port is the socket's local one and comes in network byte order.
            if (ntohs(row->id.idiag_sport) == port)
                found = true;
        }
        if (left != 0)
            return PortUse::Unknown; // a truncated message
    }
}

// Reads a whole /proc file; false with errno set when it cannot be read.
bool readProcFile(const char* path, std::string& text)
{
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    char chunk[16384];
    for (;;) {
        // One read may return only part of the table, so chunks are appended until a read returns
        // 0.
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

PortUse scanProcFile(int family, std::uint16_t port)
{
    std::string text;
    // After a failed open the Fd holds -1 and closes nothing, so errno is still the one open()
    // set.
    if (!readProcFile(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", text)) {
        // A kernel without IPv6 has no tcp6 table and no IPv6 sockets.
        if (family == AF_INET6 && errno == ENOENT)
            return PortUse::Free;
        return PortUse::Unknown;
    }
    return TcpPortTable::scanProcTable(text, port);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

PortUse TcpPortTable::scanProcTable(std::string_view table, std::uint16_t port)
{
    // Header line, then one row per socket:
    //   "   0: 0100007F:1F90 00000000:0000 0A ..." (local address:port in hex)
    std::size_t end = table.find('\n');
    // The column title tells a real table from an empty or foreign text, which would otherwise
    // count as having no sockets.
    if (end == std::string_view::npos || table.substr(0, end).find("local_address") == std::string_view::npos)
        return PortUse::Unknown;

    bool found = false;
    // The text's final newline ends the loop without being taken for an empty row.
    while (end + 1 < table.size()) {
        std::size_t begin = end + 1;
        end = table.find('\n', begin);
        if (end == std::string_view::npos)
            end = table.size();
        std::string_view row = table.substr(begin, end - begin);

        // The first colon ends the row number, not the address. In "   0: 0100007F:1F90" it is at
        // 4, the address starts at 6 and the port's colon is at 14.
        std::size_t slot = row.find(':');
        if (slot == std::string_view::npos)
            return PortUse::Unknown;
        std::size_t local = row.find_first_not_of(' ', slot + 1);
        // Stopping at a space as well keeps a first column without a port from borrowing the colon
        // of the remote address.
        std::size_t sep = local == std::string_view::npos ? local : row.find_first_of(": ", local);
        if (sep == std::string_view::npos || row[sep] != ':')
            return PortUse::Unknown;
        std::string_view portHex = row.substr(sep + 1, 4);
        if (portHex.size() != 4)
            return PortUse::Unknown;
        unsigned value = 0;
        for (char c : portHex) {
            int d = hexDigit(c);
            if (d < 0)
                return PortUse::Unknown;
            // For "1F90" value goes 1, 31, 505, 8080.
            value = value * 16 + static_cast<unsigned>(d);
        }
        // The scan continues after a match, so a malformed row further down still makes the result
        // Unknown.
        if (value == port)
            found = true;
    }
    return found ? PortUse::InUse : PortUse::Free;
}

PortUse TcpPortTable::lookup(std::uint16_t port, Source source)
{
    // Stays true only while neither family ends as Unknown.
    bool sawFree = true;
    for (int family : {AF_INET, AF_INET6}) {
        PortUse use = PortUse::Unknown;
        if (source != Source::ProcFiles)
            use = dumpNetlink(family, port);
        // With Source::Any the fallback is decided per family, so IPv4 may come from netlink and
        // IPv6 from /proc.
        if (use == PortUse::Unknown && source != Source::Netlink)
            use = scanProcFile(family, port);
        // One match settles the answer, even if the other family could not be read.
        if (use == PortUse::InUse)
            return PortUse::InUse;
        if (use == PortUse::Unknown)
            sawFree = false;
    }
    // IPv4 Unknown and IPv6 Free gives Unknown, as the port may be in use where nothing could be
    // seen.
    return sawFree ? PortUse::Free : PortUse::Unknown;
}

} // namespace setupaid
