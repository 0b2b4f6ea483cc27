// A small FastCGI responder that behaves, towards the enabler, as php-cgi
// does: it accepts connections on its standard input, answers a management
// record with an empty FCGI_GET_VALUES_RESULT, answers every request with
// "pid=<its pid>", keeps a connection open when asked to, and exits with 0
// after PHP_FCGI_MAX_REQUESTS requests (never, when it is unset or 0).
//
// It starts in a millisecond, so tests can replace processes thousands of
// times where php-cgi would take minutes.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint8_t BeginRequest = 1;
constexpr uint8_t EndRequest = 3;
constexpr uint8_t Params = 4;
constexpr uint8_t Stdin = 5;
constexpr uint8_t Stdout = 6;
constexpr uint8_t GetValues = 9;
constexpr uint8_t GetValuesResult = 10;
constexpr uint8_t KeepConnection = 1;

bool readAll(int fd, void* buffer, size_t length)
{
    auto* bytes = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t got = ::read(fd, bytes, length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

std::string record(uint8_t type, uint16_t id, const std::string& content)
{
    std::string bytes(8, '\0');
    bytes[0] = 1;
    bytes[1] = static_cast<char>(type);
    bytes[2] = static_cast<char>(id >> 8);
    bytes[3] = static_cast<char>(id & 0xFF);
    bytes[4] = static_cast<char>(content.size() >> 8);
    bytes[5] = static_cast<char>(content.size() & 0xFF);
    return bytes + content;
}

// Serves one connection until its peer closes it or a request without the
// keep flag ends. Counts the requests it answered.
void serve(int fd, long& served, long limit)
{
    uint16_t id = 0;
    bool keep = false;
    for (;;) {
        unsigned char header[8];
        if (!readAll(fd, header, sizeof header))
            return;
        const uint8_t type = header[1];
        const uint16_t recordId = static_cast<uint16_t>((header[2] << 8) | header[3]);
        const size_t length = static_cast<size_t>((header[4] << 8) | header[5]) + header[6];
        std::string content(length, '\0');
        if (length > 0 && !readAll(fd, content.data(), length))
            return;
        if (type == GetValues) {
            if (!writeAll(fd, record(GetValuesResult, 0, std::string())))
                return;
            continue;
        }
        if (type == BeginRequest && content.size() >= 3) {
            id = recordId;
            keep = (static_cast<uint8_t>(content[2]) & KeepConnection) != 0;
            continue;
        }
        if (type == Params)
            continue;
        if (type != Stdin || header[4] != 0 || header[5] != 0)
            continue; // body bytes, or a record nobody needs here
        const std::string answer = "Content-Type: text/plain\r\n\r\npid=" + std::to_string(::getpid()) + "\n";
        const std::string end(8, '\0');
        if (!writeAll(fd, record(Stdout, id, answer) + record(Stdout, id, std::string()) + record(EndRequest, id, end)))
            return;
        ++served;
        if (!keep || (limit > 0 && served >= limit))
            return;
    }
}

} // namespace

int main()
{
    const char* limitText = std::getenv("PHP_FCGI_MAX_REQUESTS");
    const long limit = limitText ? std::strtol(limitText, nullptr, 10) : 0;
    long served = 0;
    while (limit <= 0 || served < limit) {
        const int fd = ::accept(0, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return 1;
        }
        serve(fd, served, limit);
        ::close(fd);
    }
    return 0;
}
