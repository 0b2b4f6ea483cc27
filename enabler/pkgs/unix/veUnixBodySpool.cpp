#include "veUnixBodySpool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class UnixSpoolFile : public veBodySpoolFile
{
public:
    explicit UnixSpoolFile(int fd) : m_fd(fd) {}
    ~UnixSpoolFile() override { ::close(m_fd); }
    UnixSpoolFile(const UnixSpoolFile&) = delete;
    UnixSpoolFile& operator=(const UnixSpoolFile&) = delete;

    bool append(const char* bytes, size_t length) override
    {
        while (length > 0) {
            const ssize_t written = ::write(m_fd, bytes, length);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return failed("write");
            bytes += written;
            length -= static_cast<size_t>(written);
        }
        return true;
    }

    bool read(uint64_t offset, char* buffer, size_t length) override
    {
        while (length > 0) {
            const ssize_t got = ::pread(m_fd, buffer, length, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return failed("read");
            if (got == 0) {
                m_error = "the spool file ended early";
                return false;
            }
            buffer += got;
            length -= static_cast<size_t>(got);
            offset += static_cast<uint64_t>(got);
        }
        return true;
    }

    QByteArray errorText() const override { return m_error; }

private:
    bool failed(const char* what)
    {
        m_error = QByteArray("spool file ") + what + ": " + std::strerror(errno);
        return false;
    }

    int m_fd;
    QByteArray m_error;
};

} // namespace

veUnixBodySpool::veUnixBodySpool(const QByteArray& directory) : m_directory(directory) {}

std::unique_ptr<veBodySpoolFile> veUnixBodySpool::create(QByteArray& error) const
{
    int fd = ::open(m_directory.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files here: a named one, gone from the directory before
        // anything is written to it.
        QByteArray path = m_directory + "/vexo-body.XXXXXX";
        fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(path.constData());
    }
    if (fd < 0) {
        error = "cannot make a spool file in " + m_directory + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<UnixSpoolFile>(fd);
}
