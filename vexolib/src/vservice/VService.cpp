/*
 * Runs a derived class's init and main routine on the calling thread while a second thread turns
 * signals into virtual calls. The constructor sorts the arguments, picks the mode and blocks the
 * signals; run() then starts the signal thread, calls serviceInit() and serviceMain(), and stops
 * the thread. Both threads share the object without a lock: the mode and the flags are set in the
 * constructor and just read afterwards. State changes are sent to the service manager through
 * notify() and traced on standard output through svcDebug().
 */
#include "VService.h"

#include "VServiceUnitFile.h"

#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

VService* VService::_instance = nullptr;

VService::VService(const QString& name, int argc, char** argv, bool acceptsStop,
                   bool acceptsPauseContinue, bool handleSigTerm, bool handleSigInt)
    : _name(name),
      _acceptsStop(acceptsStop),
      _acceptsPauseContinue(acceptsPauseContinue),
      _handleSigTerm(handleSigTerm),
      _handleSigInt(handleSigInt),
      _notifier(VSystemdNotifier::fromEnvironment())
{
    _instance = this;

    // Stops at argc or at a null entry, whichever comes first. {"prog", "-E", "x"} selects
    // application mode and leaves _argc = 2 with {"prog", "x", nullptr}.
    for (int i = 0; i < argc && argv && argv[i]; ++i) {
        if (QString::fromLocal8Bit(argv[i]).trimmed().toLower() == QLatin1String("-e"))
            _application = true;
        else
            _argumentStore.emplace_back(argv[i]);
    }
    _argc = static_cast<int>(_argumentStore.size());
    // The pointers lead into the buffers of _argumentStore, which must not change after this. The
    // extra element holds the terminating null, as in main().
    _argv = new char*[_argumentStore.size() + 1];
    for (size_t i = 0; i < _argumentStore.size(); ++i)
        _argv[i] = _argumentStore[i].data();
    _argv[_argumentStore.size()] = nullptr;

    // INVOCATION_ID also covers a unit that gets no notification socket. It counts as set even
    // when its value is empty.
    _underServiceManager = _notifier.isActive() || std::getenv("INVOCATION_ID") != nullptr;

    // As an application, accepting stop does not block SIGTERM: the signal keeps its default
    // action unless handleSigTerm is set. A failed block() is reported and construction goes on.
    const bool stopBySignal = !_application && _acceptsStop;
    if ((stopBySignal || _handleSigTerm) && !_signals.block(SIGTERM))
        std::fputs("can't install signal handler for SIGTERM\n", stderr);
    if (_handleSigInt && !_signals.block(SIGINT))
        std::fputs("can't install signal handler for SIGINT\n", stderr);
    if (_acceptsPauseContinue && (!_signals.block(SIGUSR1) || !_signals.block(SIGUSR2)))
        std::fputs("can't install signal handler for SIGUSR1 and SIGUSR2\n", stderr);
}

VService::~VService()
{
    // Comes before _argv is freed, since operations on the signal thread may still read the
    // arguments.
    _signals.stop();
    delete[] _argv;
    // A service constructed later has taken over the pointer and keeps it.
    if (_instance == this)
        _instance = nullptr;
}

VService* VService::getInstance()
{
    Q_ASSERT_X(_instance, "VService::getInstance", "_instance");
    return _instance;
}

void VService::svcDebug(const QString& message)
{
    const QString name = _instance ? _instance->_name : QString();
    // The two-argument arg() replaces in one pass, so a "%1" inside the name or the message stays
    // as it is. Without a service the line starts with ": ".
    const QByteArray line = QStringLiteral("%1: %2\n").arg(name, message).toLocal8Bit();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    // Standard output is fully buffered when it is a pipe or a file; the flush makes the line
    // appear at once.
    std::fflush(stdout);
}

bool VService::run()
{
    const bool done = _application ? runAsApplication() : runAsService();
    // A control may still be finishing (serviceShutdown wakes the main
    // routine before it returns): wait for it, so that the caller may destroy
    // the service as soon as run() returns. Signals arriving later stay
    // pending.
    _signals.stop();
    return done;
}

bool VService::runAsApplication()
{
    svcDebug(QStringLiteral("service is starting (as application) ..."));
    // Started before serviceInit(), so a control can arrive, and serviceShutdown() run, while
    // initialisation is still going on.
    startSignalThread();
    if (!serviceInit(_argc, _argv))
        return false;
    serviceMain(_argc, _argv);
    return true;
}

bool VService::runAsService()
{
    svcDebug(QStringLiteral("service is staring..."));
    // Checked before the signal thread starts and before serviceInit(), so a refused start has run
    // none of the derived class's code.
    if (!_underServiceManager) {
        svcDebug(QStringLiteral("not started by the service manager (neither NOTIFY_SOCKET nor "
                                "INVOCATION_ID is set); use -e to run as an application"));
        return false;
    }
    startSignalThread();
    notify("STATUS=Initializing");
    svcDebug(QStringLiteral("Initializing service..."));
    if (!serviceInit(_argc, _argv)) {
        svcDebug(QStringLiteral("Initialization failed..."));
        notify("STATUS=Initialization failed");
        return false;
    }
    // Must precede serviceMain(), which returns when the service ends; a manager waiting for
    // readiness would otherwise wait all that time.
    notify("READY=1\nSTATUS=Running");
    svcDebug(QStringLiteral("Running service's main()..."));
    serviceMain(_argc, _argv);
    return true;
}

void VService::startSignalThread()
{
    _signals.start([this](int signal) { handleSignal(signal); });
}

void VService::handleSignal(int signal)
{
    switch (signal) {
    case SIGTERM:
        // Stop wins over the SIGTERM flag when both are set. In application mode the first test
        // fails, so the flag alone decides.
        if (!_application && _acceptsStop)
            control(Control::Stop);
        else if (_handleSigTerm)
            serviceSigTerm();
        break;
    case SIGINT:
        if (_handleSigInt)
            serviceSigInt();
        break;
    // No flag is tested here, because the constructor blocks SIGUSR1 and SIGUSR2 just when pause
    // and continue are accepted.
    case SIGUSR1:
        control(Control::Pause);
        break;
    case SIGUSR2:
        control(Control::Continue);
        break;
    default:
        svcDebug(QStringLiteral("Unrecognized opcode %1").arg(signal));
    }
}

void VService::control(Control code)
{
    switch (code) {
    case Control::Stop:
        // systemd waits for the process to end, so unlike a "stopped"
        // report this comes before the shutdown runs.
        notify("STOPPING=1");
        serviceShutdown();
        svcDebug(QStringLiteral("Service stopped"));
        break;
    case Control::Pause:
        // A false answer means the pause was refused, so the manager keeps showing the former
        // status. The default servicePause() answers false.
        if (servicePause()) {
            notify("STATUS=Paused");
            svcDebug(QStringLiteral("Service paused"));
        }
        break;
    case Control::Continue:
        if (serviceResume()) {
            notify("STATUS=Running");
            svcDebug(QStringLiteral("Service resumed"));
        }
        break;
    }
}

void VService::notify(const QByteArray& state) const
{
    // Called from both the main and the signal thread. A failure is traced and nothing more, so
    // the service runs on without its manager being told.
    const int error = _notifier.notify(state);
    if (error != 0)
        svcDebug(QStringLiteral("notifying the service manager failed (%1)")
                     .arg(QString::fromLocal8Bit(std::strerror(error))));
}

QString VService::defaultUnitDirectory()
{
    return QStringLiteral("/etc/systemd/system");
}

bool VService::install(const QStringList& arguments, const QString& unitDirectory) const
{
    // The link leads to the running binary as an absolute path, whatever argv[0] or the working
    // directory say.
    const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    const QString error = VServiceUnitFile(_name, executable, arguments).install(unitDirectory);
    if (!error.isEmpty()) {
        svcDebug(QStringLiteral("install failed: %1").arg(error));
        return false;
    }
    svcDebug(QStringLiteral("installed %1; run \"systemctl daemon-reload\" to load it")
                 .arg(unitDirectory + QLatin1Char('/') + _name + QStringLiteral(".service")));
    return true;
}

bool VService::uninstall(const QString& unitDirectory) const
{
    // "/" merely satisfies the check for an absolute executable path; removal depends on the name
    // and the directory.
    const QString error = VServiceUnitFile(_name, QStringLiteral("/"), {}).uninstall(unitDirectory);
    if (!error.isEmpty()) {
        svcDebug(QStringLiteral("uninstall failed: %1").arg(error));
        return false;
    }
    svcDebug(QStringLiteral("removed %1").arg(unitDirectory + QLatin1Char('/') + _name
                                                + QStringLiteral(".service")));
    return true;
}

bool VService::serviceInit(int, char**)
{
    return true;
}

void VService::serviceShutdown()
{
    // On the signal thread this ends the process without serviceMain() returning.
    if (_application)
        std::exit(0);
}

bool VService::servicePause()
{
    return false;
}

bool VService::serviceResume()
{
    return false;
}

void VService::serviceSigTerm()
{
    // Without an override SIGTERM, like SIGINT below, ends an application with code 0 and has no
    // effect on a service that keeps the default shutdown.
    serviceShutdown();
}

void VService::serviceSigInt()
{
    serviceShutdown();
}
