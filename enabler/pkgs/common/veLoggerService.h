#pragma once

#include <QByteArray>

#include <atomic>
#include <memory>

class veLogger;

// Message levels; a message is logged when the verbosity is at least its
// level.
enum veLogLevel {
    VE_LOG_SYSTEM = -1,
    VE_LOG_ERROR = 0,
    VE_LOG_WARNING = 1,
    VE_LOG_INFO = 2,
    VE_LOG_DEBUG = 3,
};

// The enabler's one logging entry point. It formats lines and hands them to
// its logger; it filters nothing itself: call sites test the verbosity
// first (VE_LOG does). One instance per process, created on first use.
class veLoggerService
{
public:
    static constexpr int DefaultVerbosity = VE_LOG_INFO;

    static veLoggerService& instance();
    // At child exit, after every thread that logs has ended.
    static void destroyInstance();

    explicit veLoggerService(std::unique_ptr<veLogger> logger);
    virtual ~veLoggerService();

    virtual void setLogFilePath(const QByteArray& path);
    virtual QByteArray logFilePath() const;
    virtual void setVerbosity(int verbosity);
    virtual int verbosity() const { return m_verbosity.load(std::memory_order_relaxed); }
    // A size of 0 or less means the default, with a warning.
    virtual void setMaxFileSize(qint64 bytes);
    virtual qint64 maxFileSize() const;

    // Opens the log file and starts the writer thread.
    bool start();
    // Stops the writer thread, waiting at most timeoutMs.
    bool stop(unsigned int timeoutMs);

    veLogger* logger() const { return m_logger.get(); }

private:
    std::atomic<int> m_verbosity{DefaultVerbosity};
    std::unique_ptr<veLogger> m_logger;
};

// Label of a level inside a line (" Error: "), empty for unknown levels.
const char* veLogLevelLabel(int level);

// Formats one line ("[date time] Label: text", the text cut to 1023
// characters) and gives it to the service's logger. `file` and `line` name
// the call site; they are not part of the output.
void logMessage(veLoggerService* service, int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Logs through `service` when its verbosity admits `level`; the arguments
// are evaluated only then.
#define VE_LOG_TO(service, level, ...)                                                      \
    do {                                                                                    \
        veLoggerService& veLogService_ = (service);                                        \
        if (veLogService_.verbosity() >= (level))                                           \
            logMessage(&veLogService_, (level), __FILE__, __LINE__, __VA_ARGS__);           \
    } while (0)

#define VE_LOG(level, ...) VE_LOG_TO(veLoggerService::instance(), level, __VA_ARGS__)
