#pragma once

#include "VDebug.h"
#include "VexoLibExport.h"

#include <QByteArray>
#include <QString>

// The process's crash handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT
// it writes a minidump of the process to "<dump directory>/p<pid>.mdmp",
// reports where it went, optionally stops in an attached debugger, and then
// hands the signal on to the handler installed before it (or the default
// action), so the process still ends by its signal.
//
//   VCrashHandler::Settings settings;
//   settings.report = VCrashHandler::Report::ProcessLine;
//   settings.reportTag = "My Extension";
//   settings.breakIntoDebugger = true;
//   VCrashHandler::install(settings);
//
// There is one handler per process; every install() replaces the settings of
// the one before (the latest registration wins). Everything the handler
// needs is prepared by install(): at crash time it only makes system calls.
//
// The dump directory is private to the effective user: created mode 0700,
// and used only when lstat(2) shows a directory (not a link) owned by the
// effective user that neither group nor others may write. The dump file is
// opened O_NOFOLLOW, mode 0600, and replaces a dump left by an earlier
// process with the same id.
class VEXOLIB_EXPORT VCrashHandler
{
public:
    enum class Report {
        // An ERROR line on a VDebug stream:
        //   "<executable> (pid <pid>) has exited unexpectedly. Minidump is at <path>"
        LogStream,
        // A line on standard error:
        //   "[<tag> <ISO date-time>] Process <pid> has exited unexpectedly. Minidump is at <path>.\r\n"
        ProcessLine,
    };

    struct Settings
    {
        bool writeDump = true;
        // Raises SIGTRAP after the dump, but only while a tracer (a debugger)
        // is attached; otherwise the process would die of SIGTRAP.
        bool breakIntoDebugger = false;
        Report report = Report::LogStream;
        VDebug::StreamId stream = VDebug::STDERR; // for LogStream
        QByteArray reportTag;                     // for ProcessLine
        // Empty: defaultDumpDirectory().
        QString dumpDirectory;
    };

    // Installs the signal handlers on the first call, and prepares the
    // calling thread (prepareCurrentThread()). Later calls only replace the
    // settings.
    static void install(const Settings& settings);

    // Gives the calling thread an alternate signal stack unless it has one
    // (it is freed when the thread ends), and unblocks SIGSEGV, SIGBUS,
    // SIGILL and SIGFPE in it: a fault whose signal is blocked kills the
    // process before the handler can run, as does an overflow of a stack
    // without an alternate one. VThread calls it in every thread it starts;
    // other threads call it once, after any change of their signal mask.
    static void prepareCurrentThread();

    // "<temporary directory>/vexo_dump-<effective uid>".
    static QString defaultDumpDirectory();

    // Creates `directory` mode 0700 unless it exists, then checks it as the
    // handler does; answers 0 or the errno explaining the refusal.
    static int preparePrivateDirectory(const char* directory);

    VCrashHandler() = delete;
};
