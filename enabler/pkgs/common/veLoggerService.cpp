#include "veLoggerService.h"

#include "veLogger.h"
#include "veThreadedLogger.h"

#include <QDateTime>
#include <QLocale>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::atomic<veLoggerService*> g_instance{nullptr};
std::mutex g_instanceLock;
// One byte goes to the terminating null, which leaves 1023 characters of text.
constexpr int FormatBufferSize = 1024;
}

veLoggerService& veLoggerService::instance()
{
    veLoggerService* service = g_instance.load(std::memory_order_acquire);
    if (!service) {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        service = g_instance.load(std::memory_order_relaxed);
        if (!service) {
            service = new veLoggerService(std::make_unique<veThreadedLogger>());
            g_instance.store(service, std::memory_order_release);
        }
    }
    return *service;
}

void veLoggerService::destroyInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    delete g_instance.exchange(nullptr);
}

veLoggerService::veLoggerService(std::unique_ptr<veLogger> logger) : m_logger(std::move(logger)) {}

veLoggerService::~veLoggerService() = default;

void veLoggerService::setLogFilePath(const QByteArray& path)
{
    m_logger->setLogFilePath(path);
}

QByteArray veLoggerService::logFilePath() const
{
    return m_logger->logFilePath();
}

void veLoggerService::setVerbosity(int verbosity)
{
    // No other data is published through the verbosity, so relaxed ordering is enough.
    m_verbosity.store(verbosity, std::memory_order_relaxed);
}

void veLoggerService::setMaxFileSize(qint64 bytes)
{
    if (bytes <= 0)
        VE_LOG_TO(*this, VE_LOG_WARNING, "The maximum log file size %lld is not valid; using the default of %lld bytes",
                  static_cast<long long>(bytes), static_cast<long long>(veLogger::DefaultMaxFileSize));
    m_logger->setMaxFileSize(bytes);
}

qint64 veLoggerService::maxFileSize() const
{
    return m_logger->maxFileSize();
}

bool veLoggerService::start()
{
    return m_logger->open();
}

bool veLoggerService::stop(unsigned int timeoutMs)
{
    return m_logger->stopAndWait(timeoutMs);
}

const char* veLogLevelLabel(int level)
{
    switch (level) {
    case VE_LOG_SYSTEM: return " System: ";
    case VE_LOG_ERROR: return " Error: ";
    case VE_LOG_WARNING: return " Warning: ";
    case VE_LOG_INFO: return " Info: ";
    case VE_LOG_DEBUG: return " Debug: ";
    default: return "";
    }
}

void logMessage(veLoggerService* service, int level, const char* /*file*/, int /*line*/, const char* format, ...)
{
    char text[FormatBufferSize];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // A negative result is a formatting error, after which the buffer cannot be relied on; the
    // line keeps its date and label. A result of 1024 or more only means that the text was cut.
    if (length < 0)
        text[0] = '\0';

    // The C locale keeps the date independent of the server's environment.
    const QString now = QLocale::c().toString(QDateTime::currentDateTime(), QLocale::ShortFormat);
    QByteArray line;
    // The extra room is for the brackets, date and label, so that appending need not reallocate.
    line.reserve(FormatBufferSize + 48);
    line += '[';
    line += now.toLatin1();
    line += ']';
    line += veLogLevelLabel(level);
    line += text;
    service->logger()->write(line);
}
