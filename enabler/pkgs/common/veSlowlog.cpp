/*
 * Formats one slow request as a text entry and writes entries to the log. The formatter builds the
 * whole entry in memory, escaping the request's texts, so that write() can hand it over in one
 * call; write() opens, follows or reopens the file under its lock.
 */
#include "veSlowlog.h"

#include "veLoggerService.h"

#include <QLocale>

#include <cstdio>

#include <unistd.h>

namespace {

void appendShown(QByteArray& out, const QByteArray& text)
{
    static const char Hex[] = "0123456789abcdef";
    for (char c : text) {
        // The cast keeps bytes from 0x80 up out of the control range where char is signed; they
        // pass unchanged, while a newline becomes \x0a.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += Hex[byte >> 4];
            out += Hex[byte & 0xf];
        } else {
            out += c;
        }
    }
}

} // namespace

QByteArray veFormatSlowRequest(const QDateTime& when, const veSlowRequest& request, const QByteArray& stack,
                               const QByteArray& noStackReason)
{
    char elapsed[32];
    // Microseconds to seconds: 2,340,000 gives "2.3".
    std::snprintf(elapsed, sizeof elapsed, "%.1f", static_cast<double>(request.elapsedUs) / 1e6);
    QByteArray entry;
    entry.reserve(256 + stack.size());
    entry += '[';
    entry += QLocale::c().toString(when, QLocale::ShortFormat).toLatin1();
    entry += "] pool \"";
    appendShown(entry, request.pool);
    entry += "\" pid " + QByteArray::number(request.pid) + ", request " + QByteArray::number(request.number)
             + " running for " + elapsed + " s: ";
    appendShown(entry, request.method);
    entry += ' ';
    appendShown(entry, request.uri);
    entry += "\nscript_filename = ";
    appendShown(entry, request.script);
    entry += '\n';
    bool anyFrame = false;
    // Split into lines first, since appendShown would turn the newlines between frames into \x0a.
    for (const QByteArray& line : stack.split('\n')) {
        if (line.isEmpty())
            continue;
        appendShown(entry, line);
        entry += '\n';
        anyFrame = true;
    }
    if (!anyFrame) {
        entry += "no stack: ";
        appendShown(entry, noStackReason.isEmpty() ? QByteArray("the process sent none") : noStackReason);
        entry += '\n';
    }
    entry += '\n';
    return entry;
}

bool veSlowlog::write(const QByteArray& entry)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_path.isEmpty()) {
        ssize_t ignored = ::write(STDERR_FILENO, entry.constData(), static_cast<size_t>(entry.size()));
        (void)ignored;
        return true;
    }
    // Renamed away (by logrotate, say): the entry goes to a new file.
    if (m_file.isOpen() && m_file.isReplacedAt(m_path))
        m_file.close();
    if ((m_file.isOpen() || m_file.open(m_path)) && m_file.write(entry)) {
        // A success re-arms the message, so each new run of failures is logged once.
        m_failureLogged = false;
        return true;
    }
    if (!m_failureLogged) {
        m_failureLogged = true;
        VE_LOG(VE_LOG_ERROR, "Can not write to the slow log \"%s\": %s.", m_path.constData(),
               veLogFile::errorText(m_file.lastError()).constData());
    }
    // Closed after the message has used lastError(); the next entry then tries to open the path
    // afresh.
    m_file.close();
    return false;
}
