#pragma once

#include <cstdint>
#include <string_view>

namespace setupaid {

enum class PortUse { Free, InUse, Unknown };

// Whether any TCP socket of the calling process's network namespace uses a
// given local port: listeners and connections of IPv4 and IPv6, in every
// state (TIME-WAIT included). The kernel's socket-diagnostics dump is the
// source; the /proc/net/tcp{,6} tables are read when it is unavailable.
class TcpPortTable
{
public:
    enum class Source { Any, Netlink, ProcFiles };

    static PortUse lookup(std::uint16_t port, Source source = Source::Any);

    // Scans the text of a /proc/net/tcp or /proc/net/tcp6 table for a row
    // whose local port is `port`. Unknown when the text is not such a table.
    static PortUse scanProcTable(std::string_view table, std::uint16_t port);
};

} // namespace setupaid
