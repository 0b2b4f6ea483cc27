#pragma once

#include "veLogger.h"
#include "veMessageQueueTSBlock.h"
#include "veThread.h"

#include <atomic>

// One queued line, copied and cut to veLogger::MaxLineLength characters.
struct veLoggerRequest
{
    QByteArray line;
};

// The logger with its own writer thread. Any thread may call `write`;
// while the writer runs, lines are queued and written in order by it, and
// before it starts or after it stopped they go to standard error.
class veThreadedLogger : public veLogger, public veThread
{
public:
    veThreadedLogger();
    // Stops the writer thread and waits for it.
    ~veThreadedLogger() override;

    void write(const QByteArray& line) override;
    // Opens the file and starts the writer thread if it is in its initial
    // state. With an empty path the writer drops every line.
    bool open() override;
    // Stops the writer, which writes what is queued first; true once it ended.
    bool stopAndWait(unsigned int timeoutMs) override;

    // True from a successful `open` until the writer has ended.
    bool isWriterRunning() const { return m_writerRunning.load(); }

protected:
    void run() override;

private:
    void writeRequest(veLoggerRequest* request);

    veMessageQueueTSBlock<veLoggerRequest*> m_lines;
    std::atomic<bool> m_writerRunning{false};
};
