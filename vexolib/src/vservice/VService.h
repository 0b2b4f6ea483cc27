#pragma once

#include "VSignalWaiter.h"
#include "VSystemdNotifier.h"
#include "VexoLibExport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// One executable that runs either as a systemd service or as a terminal
// application, with the same initialisation and main routine.
//
//   class Daemon : public VService { ... };
//   int main(int argc, char** argv)
//   {
//       Daemon daemon(argc, argv);     // before any other thread exists
//       return daemon.run() ? 0 : 1;
//   }
//
// An argument "-e" (any case, blanks around it ignored) selects application
// mode and is not passed on. Without it the process must have been started
// by the service manager ($NOTIFY_SOCKET or $INVOCATION_ID set), else run()
// fails. As a service it tells the manager "STATUS=Initializing", then, once
// serviceInit() succeeded, "READY=1" with "STATUS=Running" before the main
// routine runs on the calling thread.
//
// Controls arrive as signals, taken on the "signals" thread (never inside a
// signal handler), where the virtual operations run:
//   SIGTERM  as a service accepting stop: "STOPPING=1", then
//            serviceShutdown(), which must make serviceMain() return;
//            otherwise, with the SIGTERM flag, serviceSigTerm()
//   SIGINT   with the SIGINT flag, serviceSigInt()
//   SIGUSR1  accepting pause and continue: servicePause(), "STATUS=Paused"
//   SIGUSR2  accepting pause and continue: serviceResume(), "STATUS=Running"
// Construct the service on the main thread before any other thread starts:
// the constructor blocks these signals, and threads created before it would
// take them with their default action (see VSignalWaiter, also for child
// processes, which inherit the blocked mask).
//
// The virtual operations run on the signal thread while the main routine
// runs: they must be safe beside it. run() ends the signal thread before it
// returns, so a control still finishing never meets a destroyed service.
//
// One VService per process.
class VEXOLIB_EXPORT VService
{
public:
    VService(const QString& name, int argc, char** argv, bool acceptsStop,
             bool acceptsPauseContinue, bool handleSigTerm, bool handleSigInt);
    VService(const VService&) = delete;
    VService& operator=(const VService&) = delete;
    virtual ~VService();

    // The service constructed last; Q_ASSERT "_instance" when there is none.
    static VService* getInstance();

    // Runs as an application or as a service; false when initialisation
    // failed or the service manager is not there. Returns after the main
    // routine and any control in progress have ended.
    bool run();

    bool isRunningAsService() const { return !_application; }
    bool isRunningAsTerminalApplication() const { return _application; }
    QString getName() const { return _name; }
    // The arguments kept for serviceInit() and serviceMain(), "-e" removed.
    int argumentCount() const { return _argc; }
    char** arguments() const { return _argv; }

    // "<name>: <message>" on standard output.
    static void svcDebug(const QString& message);

    // The directory that install() and uninstall() use by default.
    static QString defaultUnitDirectory();
    // Writes "<unitDirectory>/<name>.service" starting this executable with
    // `arguments`; never replaces an existing file. Run
    // "systemctl daemon-reload" afterwards. Failures are traced; false then.
    bool install(const QStringList& arguments,
                 const QString& unitDirectory = defaultUnitDirectory()) const;
    // Removes the unit file that install() wrote (and no other file).
    bool uninstall(const QString& unitDirectory = defaultUnitDirectory()) const;

    virtual bool serviceInit(int argc, char** argv);
    virtual void serviceMain(int argc, char** argv) = 0;
    // Default: ends the process with exit code 0 as an application, nothing
    // as a service.
    virtual void serviceShutdown();
    virtual bool servicePause();
    virtual bool serviceResume();
    virtual void serviceSigTerm();
    virtual void serviceSigInt();

protected:
    bool runAsApplication();
    bool runAsService();

private:
    enum class Control { Stop, Pause, Continue };
    void handleSignal(int signal);
    void control(Control code);
    void notify(const QByteArray& state) const;
    void startSignalThread();

    static VService* _instance;

    QString _name;
    int _argc = 0;
    char** _argv = nullptr;
    std::vector<QByteArray> _argumentStore;
    bool _acceptsStop;
    bool _acceptsPauseContinue;
    bool _application = false;
    bool _handleSigTerm;
    bool _handleSigInt;
    bool _underServiceManager = false;
    VSystemdNotifier _notifier;
    VSignalWaiter _signals;
};
