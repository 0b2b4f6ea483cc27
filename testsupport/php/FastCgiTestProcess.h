#pragma once

// Test aid: one php-cgi serving FastCGI as the enabler runs it, on a
// listening Unix-domain socket given as its standard input, and a small
// FastCGI client that sends it one request at a time. Standard output is
// /dev/null; standard error goes to a file.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <sys/types.h>

class FastCgiTestProcess
{
public:
    struct Response
    {
        bool ended = false; // an END_REQUEST record arrived
        QByteArray out;     // the STDOUT stream: headers and body
        QByteArray err;     // the STDERR stream
    };
    using Params = QList<QPair<QByteArray, QByteArray>>;

    struct Options
    {
        QList<QByteArray> environment; // "NAME=value"
        // As the enabler starts its processes: the read end of a pipe as
        // descriptor 3, named by _FCGI_SHUTDOWN_EVENT_=3.
        bool shutdownPipe = false;
        // Names the socket and the standard error file, so that several
        // processes can share a directory.
        QString name = QStringLiteral("php");
        // The process end of a process channel, given as descriptor 4 and
        // named by _FCGI_PROCESS_CHANNEL_=4; -1 for none. The caller keeps
        // its own copy.
        int channel = -1;
        // A program and its first arguments that run php-cgi (with php-cgi's
        // own arguments after them) instead of starting it directly.
        QList<QByteArray> wrapper = {};
    };

    // Starts `program -n -c ini` in `directory` (where its socket and its
    // standard error file go) with PHP_INI_SCAN_DIR empty, TMPDIR set to
    // `directory` and the variables of `environment` ("NAME=value").
    FastCgiTestProcess(const QString& program, const QString& ini, const QString& directory,
                       const QList<QByteArray>& environment = {});
    FastCgiTestProcess(const QString& program, const QString& ini, const QString& directory, const Options& options);
    // Kills the process if it still runs, and reaps it.
    ~FastCgiTestProcess();
    FastCgiTestProcess(const FastCgiTestProcess&) = delete;
    FastCgiTestProcess& operator=(const FastCgiTestProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Runs `script` with the CGI parameters PHP needs, then `params`.
    Response run(const QString& script, const Params& params = {}, int timeoutMs = 30000);

    // The raw wait status once the process has ended, -1 after `timeoutMs`.
    int wait(int timeoutMs);
    // True while the process has not ended (a zombie has ended).
    bool alive();
    // Closes the write end of the shutdown pipe.
    void closeShutdownPipe();
    void kill(int signal);
    QByteArray standardError() const;

private:
    QByteArray m_socketPath;
    QString m_errorPath;
    int m_shutdownWriteEnd = -1;
    pid_t m_pid = -1;
    int m_status = -1;
};
