/*
 * Serves the enabler's end of each process channel: receive() drains the socket and passes every
 * message to handleMessage(), check() drives the slow request watch, and processEnded() settles an
 * ask left open. An ask begins in check(), which stores the request's texts in asked() and sends a
 * sequence number. Its entry is written later, by whichever comes first of the matching answer,
 * the give-up and the end of the process. What must outlast a call sits in the connection's
 * channel end; the watcher's own buffer is scratch space for one message.
 */
#include "veProcessChannelWatcher.h"

#include "veDescriptorPassing.h"
#include "veLoggerService.h"
#include "veProcessChannelProtocol.h"
#include "veProcessConnection.h"
#include "veStatusTable.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using veProcessChannel::Header;
using veProcessChannel::MessageType;

// Room for more descriptors than any message carries, so that a surplus is
// received (and closed) rather than left to truncation.
constexpr int MaxDescriptors = 8;

// Copies the text at once, since a later strerror() call may overwrite the buffer it points to.
QByteArray errorText(int error)
{
    return QByteArray(std::strerror(error));
}

} // namespace

veProcessChannelWatcher::veProcessChannelWatcher(const veClock& clock)
    : m_clock(clock), m_buffer(veProcessChannel::MaxMessageBytes)
{
}

bool veProcessChannelWatcher::receive(veProcessConnection& connection, int pid)
{
    veProcessChannelEnd& end = connection.channel();
    while (end.fd() >= 0) {
        iovec part{m_buffer.data(), m_buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(MaxDescriptors * sizeof(int))];
        // Built afresh for each message, because recvmsg() overwrites msg_controllen with the
        // length it received.
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(end.fd(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        // An empty socket is the normal way out of the loop: the channel is still open.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        std::vector<int> fds;
        if (got > 0)
            fds = veDescriptorPassing::received(message);
        if (got <= 0) {
            if (got < 0)
                VE_LOG(VE_LOG_DEBUG, "The channel of PHP process %d failed: %s.", pid, std::strerror(errno));
            end.close();
            return false;
        }
        handleMessage(connection, pid, static_cast<size_t>(got), fds);
        // Closes the descriptors of ignored messages too, so a handler must not keep one. A
        // mapping made from a descriptor outlives its close.
        for (int fd : fds)
            ::close(fd);
    }
    return false;
}

void veProcessChannelWatcher::handleMessage(veProcessConnection& connection, int pid, size_t length,
                                            std::vector<int>& fds)
{
    Header header;
    if (length < sizeof header)
        return;
    std::memcpy(&header, m_buffer.data(), sizeof header);
    if (header.magic != veProcessChannel::Magic)
        return;
    veProcessChannelEnd& end = connection.channel();
    switch (static_cast<MessageType>(header.type)) {
    case MessageType::Figures: {
        QByteArray why = "no memory descriptor came with it";
        if (fds.size() == 1 && end.mapFigures(fds[0], why))
            connection.setFiguresPage(end.figuresPage());
        else
            VE_LOG(VE_LOG_WARNING, "PHP process %d shared no usable figures page: %s.", pid, why.constData());
        break;
    }
    case MessageType::Stack: {
        if (!end.watch().answer(header.sequence))
            break; // an answer to an ask given up, or to none
        // Trusts the stated length only up to what arrived: a header claiming 500 bytes with 120
        // behind it yields 120.
        const size_t text = std::min<size_t>(header.length, length - sizeof header);
        const QByteArray stack(m_buffer.data() + sizeof header, static_cast<qsizetype>(text));
        QByteArray reason;
        if (header.value == 0)
            reason = "no script was running when the stack was taken";
        else if (header.value < 0)
            reason = "the process could not read it: " + errorText(-header.value);
        writeEntry(connection, header.value > 0 ? stack : QByteArray(), reason);
        break;
    }
    default:
        break;
    }
}

void veProcessChannelWatcher::check(veProcessConnection& connection, int pid)
{
    veProcessChannelEnd& end = connection.channel();
    const veSlowlogTarget* target = end.target();
    if (!target)
        return;
    int64_t beganUs = 0;
    const uint64_t number = end.runningRequest(beganUs);
    // With a timeout of 1 s, a request at 999,999 us gives None and at 1,000,000 us gives Ask.
    switch (end.watch().poll(number, beganUs, m_clock.monotonicUs(), target->timeoutUs)) {
    case veSlowRequestWatch::Action::None:
        return;
    case veSlowRequestWatch::Action::GiveUp:
        writeEntry(connection, QByteArray(),
                   "the process did not answer within "
                       + QByteArray::number(veSlowRequestWatch::AnswerWaitUs / 1000000)
                       + " s; is the utilities extension loaded in its PHP?");
        return;
    case veSlowRequestWatch::Action::Ask:
        break;
    }

    veSlowRequest asked;
    // The request's thread may have moved on since runningRequest(), so the texts count only if
    // they carry the same number.
    if (end.requestTexts(asked.method, asked.uri, asked.script) != number) {
        // It ended, and the next began, just now: it was not slow after all.
        end.watch().abandon();
        return;
    }
    asked.pool = target->pool;
    asked.pid = pid;
    asked.number = number;
    asked.elapsedUs = end.watch().elapsedAtAskUs();
    // Stored before anything below can write an entry, since writeEntry() takes the request's
    // details from here.
    end.asked() = std::move(asked);

    if (end.fd() < 0) {
        end.watch().abandon();
        writeEntry(connection, QByteArray(), "the process has no channel to ask it on");
        return;
    }
    const Header request = veProcessChannel::makeHeader(MessageType::StackRequest, end.watch().sequence());
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE.
        sent = ::send(end.fd(), &request, sizeof request, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // A full channel is one the process does not read: the ask then runs
    // out like one that went unanswered.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // Saved first, because the calls that follow may change errno.
        const int error = errno;
        end.watch().abandon();
        writeEntry(connection, QByteArray(), "the stack could not be asked for: " + errorText(error));
    }
}

void veProcessChannelWatcher::processEnded(veProcessConnection& connection, int /*pid*/)
{
    veProcessChannelEnd& end = connection.channel();
    // Without an open ask there is nothing to report, and asked() may still describe an earlier
    // request.
    if (!end.watch().isPending())
        return;
    end.watch().abandon();
    writeEntry(connection, QByteArray(), "the process ended before it answered");
}

void veProcessChannelWatcher::writeEntry(veProcessConnection& connection, const QByteArray& stack,
                                         const QByteArray& noStackReason)
{
    veProcessChannelEnd& end = connection.channel();
    const veSlowlogTarget* target = end.target();
    if (!target)
        return;
    // Counted even when the pool has no log to write to.
    if (target->statusSlot)
        target->statusSlot->slowRequests.fetch_add(1, std::memory_order_relaxed);
    if (target->log)
        target->log->write(veFormatSlowRequest(m_clock.wallNow(), end.asked(), stack, noStackReason));
}
