#include "veThreadedLogger.h"

namespace {
constexpr unsigned int PollIntervalMs = 100;
}

veThreadedLogger::veThreadedLogger() = default;

veThreadedLogger::~veThreadedLogger()
{
    if (getState() != NotStarted)
        stopAndWait(veConcurrencyCreator::Infinite);
    veLoggerRequest* request = nullptr;
    while (m_lines.popFront(request, 0))
        delete request;
}

void veThreadedLogger::write(const QByteArray& line)
{
    if (!isEnabled())
        return;
    if (m_writerRunning.load()) {
        m_lines.pushBack(new veLoggerRequest{line.left(MaxLineLength)});
        return;
    }
    writeToStandardError(line);
}

bool veThreadedLogger::open()
{
    if (!openFile()) {
        if (getState() == Running)
            stop();
        return false;
    }
    if (getState() == NotStarted) {
        // Lines written from now on are queued for the new writer.
        m_writerRunning = true;
        if (!start()) {
            m_writerRunning = false;
            return false;
        }
    }
    return true;
}

bool veThreadedLogger::stopAndWait(unsigned int timeoutMs)
{
    // An empty request wakes the writer from its wait for lines, so that it
    // sees the stop at once.
    if (getState() != NotStarted) {
        stop();
        m_lines.pushBack(nullptr);
    }
    return stopThreadAndWait(timeoutMs);
}

void veThreadedLogger::run()
{
    veLoggerRequest* request = nullptr;
    while (!isStopRequested()) {
        if (m_lines.popFront(request, PollIntervalMs) && request)
            writeRequest(request);
    }
    // From here `write` goes to standard error; what was queued before is
    // still written to the file.
    m_writerRunning = false;
    while (m_lines.popFront(request, 0))
        if (request)
            writeRequest(request);
}

void veThreadedLogger::writeRequest(veLoggerRequest* request)
{
    if (takePathChange())
        open();
    if (isEnabled())
        writeLine(request->line);
    delete request;
}
