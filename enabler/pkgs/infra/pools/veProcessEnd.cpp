#include "veProcessEnd.h"

#include "veLoggerService.h"

#include <csignal>
#include <cstring>

namespace {

constexpr int SignalBase = 128;

QByteArray signalName(int signal)
{
    const char* name = ::sigabbrev_np(signal);
    return name ? QByteArray("SIG") + name : QByteArray::number(signal);
}

// Signals with which someone other than the enabler asks a process to end.
bool isAskingSignal(int signal)
{
    return signal == SIGTERM || signal == SIGINT || signal == SIGHUP;
}

} // namespace

veProcessEnd veDescribeProcessEnd(int exitCode, bool askedToEnd, bool lastRequestServed)
{
    const QByteArray status = QByteArray::number(exitCode);
    if (exitCode > SignalBase && exitCode < SignalBase + NSIG) {
        const int signal = exitCode - SignalBase;
        const QByteArray killed = "was killed by " + signalName(signal);
        if (askedToEnd)
            return {VE_LOG_INFO, killed + " after it was asked to end."};
        if (isAskingSignal(signal))
            return {VE_LOG_WARNING, killed + " from outside the server."};
        // A crash, or a kill from outside (the system's out-of-memory
        // killer among them).
        return {VE_LOG_ERROR, killed + "."};
    }
    // php-cgi's exit status is 255 once any of its scripts ended in a fatal
    // error, however the process itself ends.
    if (askedToEnd)
        return {VE_LOG_INFO, "has exited with status " + status + " after it was asked to end."};
    if (lastRequestServed)
        return {VE_LOG_INFO, "has exited with status " + status + " after its last request."};
    if (exitCode == 0)
        return {VE_LOG_INFO, "has exited with status 0."};
    return {VE_LOG_ERROR, "has exited with status " + status + " by itself."};
}
