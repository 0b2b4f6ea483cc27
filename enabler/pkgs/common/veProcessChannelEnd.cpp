/*
 * Passes request marks from the request's thread to the watching thread and maps the figures page
 * the process shares. requestBegins stores the texts under a lock, then publishes number and start
 * time through atomics, so runningRequest can poll without locking. requestTexts takes the lock
 * and returns the number stored with the texts, which a caller can compare with the one it polled.
 */
#include "veProcessChannelEnd.h"

#include "veProcessChannelProtocol.h"

#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Adds no terminating zero, so the returned length must be kept: a 20-byte method in a 16-byte
// buffer gives 16. A null `from` is fine with length 0.
size_t copyCut(char* to, size_t capacity, const char* from, size_t length)
{
    const size_t copied = length < capacity ? length : capacity;
    if (copied)
        std::memcpy(to, from, copied);
    return copied;
}

} // namespace

// The page is unmapped only here, not in close(), so figures stay readable after the channel has
// closed.
veProcessChannelEnd::~veProcessChannelEnd()
{
    close();
    if (m_page)
        ::munmap(const_cast<veProcessChannel::FiguresPage*>(m_page), veProcessChannel::FiguresPageBytes);
}

void veProcessChannelEnd::adopt(int fd)
{
    close();
    m_fd = fd;
}

void veProcessChannelEnd::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void veProcessChannelEnd::requestBegins(uint64_t number, int64_t nowUs, const char* method, const char* uri,
                                        const QByteArray& script)
{
    const size_t methodLength = method ? std::strlen(method) : 0;
    const size_t uriLength = uri ? std::strlen(uri) : 0;
    {
        std::lock_guard<std::mutex> guard(m_textLock);
        m_methodLength = copyCut(m_method, sizeof m_method, method, methodLength);
        m_uriLength = copyCut(m_uri, sizeof m_uri, uri, uriLength);
        m_scriptLength = copyCut(m_script, sizeof m_script, script.constData(), static_cast<size_t>(script.size()));
        m_textsNumber = number;
    }
    // Must precede the release store of the start time: a reader that acquires that time then sees
    // this number or a later one, never an older one.
    m_number.store(number, std::memory_order_relaxed);
    // A started request is never 0 on the steady clock.
    m_beganUs.store(nowUs ? nowUs : 1, std::memory_order_release);
}

uint64_t veProcessChannelEnd::runningRequest(int64_t& beganUs) const
{
    beganUs = m_beganUs.load(std::memory_order_acquire);
    return beganUs ? m_number.load(std::memory_order_relaxed) : 0;
}

uint64_t veProcessChannelEnd::requestTexts(QByteArray& method, QByteArray& uri, QByteArray& script) const
{
    std::lock_guard<std::mutex> guard(m_textLock);
    method = QByteArray(m_method, static_cast<qsizetype>(m_methodLength));
    uri = QByteArray(m_uri, static_cast<qsizetype>(m_uriLength));
    script = QByteArray(m_script, static_cast<qsizetype>(m_scriptLength));
    return m_textsNumber;
}

bool veProcessChannelEnd::mapFigures(int memfd, QByteArray& why)
{
    // Pointers from figuresPage() may be in use elsewhere, so the first mapping is never replaced.
    if (m_page) {
        why = "the process has shared its figures already";
        return false;
    }
    struct stat info;
    if (::fstat(memfd, &info) != 0 || !S_ISREG(info.st_mode)
        || static_cast<size_t>(info.st_size) < veProcessChannel::FiguresPageBytes) {
        why = "the figures page is not a file of at least " + QByteArray::number(veProcessChannel::FiguresPageBytes)
              + " bytes";
        return false;
    }
    // Shrunk under the mapping, the page would fault the reader.
    const int seals = ::fcntl(memfd, F_GET_SEALS);
    // F_GET_SEALS fails with a negative result on files that don't support seals; these are
    // refused too.
    if (seals < 0 || !(seals & F_SEAL_SHRINK)) {
        why = "the figures page is not sealed against shrinking";
        return false;
    }
    // Shared, so the process's later writes show up here; the mapping outlives the closing of
    // memfd.
    void* mapped = ::mmap(nullptr, veProcessChannel::FiguresPageBytes, PROT_READ, MAP_SHARED, memfd, 0);
    if (mapped == MAP_FAILED) {
        why = "the figures page cannot be mapped: " + QByteArray(std::strerror(errno));
        return false;
    }
    const auto* page = static_cast<const veProcessChannel::FiguresPage*>(mapped);
    if (page->magic.load(std::memory_order_acquire) != veProcessChannel::FiguresPage::PageMagic) {
        ::munmap(mapped, veProcessChannel::FiguresPageBytes);
        why = "the figures page does not carry its magic";
        return false;
    }
    // Set only after every check has passed, so a refused page leaves m_page null and another
    // attempt possible.
    m_page = page;
    return true;
}
