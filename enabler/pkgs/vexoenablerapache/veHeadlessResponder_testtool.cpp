// A FastCGI responder that stands in for php-cgi and answers every request
// with header lines but never the blank line that ends them. It accepts
// connections on its standard input, as php-cgi does, and serves any
// number of requests on each.
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace {

bool readAll(int fd, unsigned char* buffer, size_t length)
{
    size_t have = 0;
    while (have < length) {
        const ssize_t got = ::read(fd, buffer + have, length - have);
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string record(uint8_t type, uint16_t id, const std::string& content)
{
    std::string out(8, '\0');
    out[0] = 1;
    out[1] = static_cast<char>(type);
    out[2] = static_cast<char>(id >> 8);
    out[3] = static_cast<char>(id & 0xFF);
    out[4] = static_cast<char>(content.size() >> 8);
    out[5] = static_cast<char>(content.size() & 0xFF);
    return out + content;
}

// Serves the requests of one connection until the web server closes it.
void serve(int fd)
{
    unsigned char header[8];
    std::string content;
    while (readAll(fd, header, sizeof header)) {
        const size_t length = (size_t(header[4]) << 8) | header[5];
        content.resize(length + header[6]);
        if (!readAll(fd, reinterpret_cast<unsigned char*>(content.data()), content.size()))
            return;
        // The server's readiness probe (GET_VALUES) gets an empty result.
        if (header[1] == 9) {
            if (!writeAll(fd, record(10, 0, "")))
                return;
            continue;
        }
        // The empty STDIN record ends a request.
        if (header[1] != 5 || length != 0)
            continue;
        const uint16_t id = static_cast<uint16_t>((header[2] << 8) | header[3]);
        const std::string answer = record(6, id, "X-Responder: headless\r\nContent-Type: text/plain\r\n") +
                                   record(6, id, "") + record(3, id, std::string(8, '\0'));
        if (!writeAll(fd, answer))
            return;
    }
}

} // namespace

int main()
{
    for (;;) {
        const int fd = ::accept(0, nullptr, nullptr);
        if (fd < 0)
            return 1;
        serve(fd);
        ::close(fd);
    }
}
